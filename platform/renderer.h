// Renderer: shows the screen model on an xterm-like terminal. It remembers
// what the terminal shows and, at each flush, produces only the bytes that
// change it: changed cells, cursor moves, cursor visibility and shape.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/screen.h"
#include "platform/cp437.h"
#include "platform/terminal_modes.h"

namespace torvanel {

class Renderer {
public:
    struct Options {
        bool utf8 = true;  // glyphs as UTF-8; else 20h..7Eh as themselves, '?' otherwise
        // With the first frame, ask the terminal for the shape it has
        // (DECRQSS), followed by a request every terminal answers (DA1), so
        // that a terminal that cannot tell is known as such.
        bool askCursorShape = false;
        // With the first frame, ask whether the terminal speaks the keyboard
        // enhancement protocol.
        bool askKeyboardProtocol = false;
    };
    // The request for the terminal's shape.
    static constexpr std::string_view cursorShapeRequest = "\x1bP$q q\x1b\\\x1b[c";
    explicit Renderer(Options options) : options_(options) {}

    // The terminal's visible size; cells outside it are not drawn.
    void setTerminalSize(int columns, int rows);
    // Forget what the terminal shows: the next frame repaints everything.
    void invalidate();

    // The bytes that bring the terminal from what it shows to the model.
    // Empty when nothing changed. The first frame hides the cursor.
    std::string frame(const Screen& screen);

    // The bytes that hand the terminal back at the end: cursor at the
    // model's cursor, shown, in the shape it had at start, colours reset.
    std::string finish(const Screen& screen);

    // The DECSCUSR parameter that gives the terminal its shape back; 0 unless
    // told otherwise. Sent only where the run changed the shape.
    void setShapeToRestore(int parameter) { restoreShape_ = parameter; }
    // True while the terminal shows a shape of the program's.
    bool shapeChanged() const { return shapeSent_ >= 0; }
    // The display's modes in force, as the frames so far left them: what
    // finish() gives back, and a crash too.
    DisplayModes modes() const { return {shapeSent_ >= 0 ? restoreShape_ : -1, keyboardPushed_}; }

    // The terminal speaks the keyboard enhancement protocol: the next frame
    // pushes these flags, and they stay until finish() pops them.
    void setKeyboardFlags(unsigned flags) { keyboardFlags_ = flags; }
    // How many device-attribute requests have gone out; each is answered
    // after every answer asked for before it.
    int attributeRequests() const { return attributeRequests_; }

private:
    Cell displayed(Cell cell) const;
    void moveTo(std::string& out, int row, int column);
    void writeCell(std::string& out, int row, int column, Cell cell);
    void drawCells(const Screen& screen, std::string& out);
    void sendBell(const Screen& screen, std::string& out);

    Options options_;
    int columns_ = 0, rows_ = 0;
    bool valid_ = false;
    std::vector<Cell> shown_;
    std::vector<std::uint64_t> shownStamps_;  // the model's row stamps at the last compare
    int shownWidth_ = 0, shownHeight_ = 0;
    int termRow_ = 0, termColumn_ = 0;  // the terminal's cursor, 0 when unknown
    bool cursorShown_ = true;           // what the terminal is taken to show at start
    int shapeSent_ = -1;
    int restoreShape_ = 0;
    unsigned keyboardFlags_ = 0;
    bool keyboardPushed_ = false;
    int attributeRequests_ = 0;
    std::uint64_t bellsSent_ = 0;
    bool started_ = false;
    int terminalColumns_ = 0;                   // the terminal's width, for its deferred wrap
    int visibleColumns_ = 0, visibleRows_ = 0;  // the part of the model that fits
    int attributeSent_ = -1;                    // the terminal's current attribute, -1 unknown
    std::uint64_t versionShown_ = 0;
};

}  // namespace torvanel
