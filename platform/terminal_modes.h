// Every mode the run puts the terminal into and how each is given back. The
// list, in the order start-up takes the modes:
//
//   settings      raw mode (termios)               the settings found at start
//   cursorHidden  DECTCEM off at the first frame   colours reset, cursor shown
//   cursorShape   DECSCUSR while a line is read    the shape the terminal had
//   keyboard      CSI > flags u, where the first   CSI < u
//                 frame's query was answered
//
// Every ending, a stop, a hang-up and a crash give back the modes in force in
// the reverse order. A crash gets them as async-signal-safe bytes built
// whenever a mode changes (platform/crash.h).
#pragma once

#include <string>
#include <string_view>

#include "platform/terminal.h"
#include "platform/terminal_answers.h"

namespace torvanel {

// The display's modes in force: what the bytes that give them back depend on.
struct DisplayModes {
    // The DECSCUSR parameter that gives the terminal its shape back, or -1
    // while the terminal shows its own shape.
    int shapeToRestore = -1;
    // The keyboard enhancement protocol's flags are pushed.
    bool keyboardFlags = false;
    bool operator==(const DisplayModes&) const = default;
};

// Appends the bytes that give the display's modes back, in the order they
// are undone: the keyboard's flags popped, colours reset, the cursor's
// shape, the cursor moved (`move`, may be empty) and then shown.
void appendDisplayUndo(std::string& out, const DisplayModes& modes, std::string_view move = {});

// DECSCUSR: the cursor's shape (0 the terminal's default).
void appendCursorShape(std::string& out, int shape);

inline constexpr std::string_view hideCursorSequence = "\x1b[?25l";
inline constexpr std::string_view showCursorSequence = "\x1b[?25h";
// Whether the terminal speaks the keyboard enhancement protocol, followed by
// the device attributes that every terminal answers, so that one that does
// not speak it is known as such.
inline constexpr std::string_view keyboardQuery = "\x1b[?u\x1b[c";
void appendKeyboardPush(std::string& out, unsigned flags);

class TerminalModes {
public:
    // terminal null: headless, nothing to take.
    TerminalModes(Terminal* terminal, const TerminalAnswers& answers);
    ~TerminalModes();
    TerminalModes(const TerminalModes&) = delete;
    TerminalModes& operator=(const TerminalModes&) = delete;

    // Raw mode; called again while raw, it puts the raw settings back.
    void take();
    // The settings found at start, at once.
    void giveBack();

    // The display's modes as the last frame left them (the renderer's, with
    // the shape the terminal has told by now), for a crash to give back.
    void displayShows(bool drawn, const DisplayModes& modes);
    // The shape to give back: as the terminal told it, else the form that
    // leaves this terminal's default.
    int shapeToRestore() const;

private:
    void publish();

    Terminal* terminal_;
    const TerminalAnswers& answers_;
    bool drawn_ = false;
    DisplayModes modes_;
};

}  // namespace torvanel
