// The text screen: a grid of cells with one cursor, the rules that decide
// where every character lands, and redirected output. The model never touches
// the terminal; a renderer shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/types.h"

namespace torvanel {

inline constexpr std::uint8_t defaultAttribute = 7;  // light grey on black

struct Cell {
    std::uint8_t character = ' ';
    std::uint8_t attribute = defaultAttribute;
    friend bool operator==(const Cell&, const Cell&) = default;
};

enum class CursorShape { underline, bar };

// Redirected standard output. A failed write is not reported.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(std::string_view bytes) = 0;
    // Brackets the bytes of one status line: where the reader falls behind,
    // a newer status line may take the place of an older one.
    virtual void statusLine(bool begins) { (void)begins; }
};

// The standard printer device for the printer echo.
class PrinterPort {
public:
    virtual ~PrinterPort() = default;
    virtual bool print(std::uint8_t byte) = 0;  // false: the write failed
};

struct ScreenState {
    int width = 80;   // W, 1..255
    int height = 25;  // H, 1..255
    int windowTop = 1;
    int windowBottom = 24;  // H - 1 (H itself on a one-row screen)
    // Row 1..H and column 1..W+1. Column W+1: the last character went into
    // column W and the wrap to the next row waits for the next character.
    // Kept wider than 8 bits so that W+1 fits when W is 255.
    int cursorRow = 1;
    int cursorColumn = 1;
    std::uint8_t textAttribute = defaultAttribute;
    std::uint8_t fillAttribute = defaultAttribute;
    bool keyLabelLineShown = false;
    bool outputRedirected = false;
    int redirectedColumn = 1;
    bool printerEcho = false;
    // Display of the cursor: hidden except while the line input waits.
    bool cursorShown = false;
    CursorShape cursorShape = CursorShape::underline;
};

class Screen {
public:
    struct Setup {
        int width = 80;
        int height = 25;
        bool outputRedirected = false;
        CursorPosition start{1, 1};  // the console's cursor at start
    };

    Screen(const Setup& setup, ByteSink& redirectedOutput, PrinterPort& printer);

    // Held while the wait loop writes its status line.
    class StatusLine {
    public:
        explicit StatusLine(Screen& screen) : out_(screen.out_) { out_.statusLine(true); }
        ~StatusLine() { out_.statusLine(false); }
        StatusLine(const StatusLine&) = delete;
        StatusLine& operator=(const StatusLine&) = delete;

    private:
        ByteSink& out_;
    };

    // Services of the logic.
    void clearScreen();
    void printText(const Text& text);
    void printLine(const Text& text);
    void moveCursor(int row, int column);  // error 5 outside the bounds
    int cursorRow() const;
    int cursorColumn() const;

    // Internal operations, shared with the line input and the frame.
    // putCharacter writes the byte as its glyph, codes below 32 included, with
    // the deferred wrap: the line input shows typed control characters so.
    void putCharacter(std::uint8_t code);
    void lineAdvance();
    void scrollWindowUp();
    void drawKeyLabelLine();
    void toggleKeyLabelLine();  // switches the flag and draws row H anew

    // printText without the fit check: the prompt of the line input and the
    // frame's reports. Honours redirection and the printer echo.
    void writeWithoutFit(const Text& text);
    // The line end of printLine: CR LF when redirected, else lineAdvance.
    void writeLineEnd();
    // Writes bytes to redirected output, keeping redirectedColumn.
    void writeRedirected(std::string_view bytes);
    // Sends bytes to the printer while the echo is on (13 stands for a line
    // end); error 57 when the printer refuses one.
    void echoToPrinter(std::string_view bytes);
    void togglePrinterEcho();

    // Cursor placement for the line input: any cell of the grid, column
    // 1..W+1, no bounds error, a pending wrap kept as given.
    void placeCursor(int row, int column);
    void showCursor(CursorShape shape);
    void hideCursor();
    void ringBell();

    // End of program: label line off, row H blank, cursor displayed again.
    void endOfProgram();

    const ScreenState& state() const { return state_; }
    const Cell& cell(int row, int column) const {
        return cells_[static_cast<std::size_t>((row - 1) * state_.width + (column - 1))];
    }
    int width() const { return state_.width; }
    int height() const { return state_.height; }
    // Bells rung so far; the renderer sends the ones it has not sent yet.
    std::uint64_t bells() const { return bells_; }
    // True once any screen operation has taken place.
    bool touched() const { return touched_; }
    // Bumped on every change to cells or cursor; lets a renderer skip work.
    std::uint64_t version() const { return version_; }
    // Changes whenever a cell of the row may have changed: a renderer need
    // not look again at a row whose stamp it has seen.
    std::uint64_t rowStamp(int row) const { return rowStamps_[static_cast<std::size_t>(row)]; }

private:
    Cell& at(int row, int column) {
        touchRows(row, row);
        return cells_[static_cast<std::size_t>((row - 1) * state_.width + (column - 1))];
    }
    void touchRows(int first, int last) {
        ++rowClock_;
        for (int row = first; row <= last; ++row)
            rowStamps_[static_cast<std::size_t>(row)] = rowClock_;
    }
    bool hasRowBelowWindow() const { return state_.windowBottom < state_.height; }
    void firstOperation();
    void blankRows(int first, int last, std::uint8_t attribute);
    void writeText(const Text& text, bool fitCheck, bool lineEnd);
    void writeScreenText(const Text& text, bool fitCheck);
    void writeRedirectedText(const Text& text, bool fitCheck, bool lineEnd);
    void controlCode(std::uint8_t code);
    void writeGlyph(std::uint8_t code);
    void advance();
    void scrollUp();
    void drawLabels();
    void clearWindowAndHome();
    void stepCursor(std::uint8_t code);

    ScreenState state_;
    std::vector<Cell> cells_;
    std::vector<std::uint64_t> rowStamps_;  // by row, 1..H
    std::uint64_t rowClock_ = 1;
    ByteSink& out_;
    PrinterPort& printer_;
    bool touched_ = false;
    bool startScrollPending_ = false;
    std::uint64_t bells_ = 0;
    std::uint64_t version_ = 0;
    std::string redirectBuffer_;  // reused, so a status line allocates nothing
};

}  // namespace torvanel
