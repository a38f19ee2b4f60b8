// Every mode the run puts the terminal into, and how each is given back.
#include "platform/terminal_modes.h"

#include <string>

#include "platform/crash.h"

namespace torvanel {

void appendKeyboardPush(std::string& out, unsigned flags) {
    out += "\x1b[>";
    out += std::to_string(flags);
    out += 'u';
}

void appendCursorShape(std::string& out, int shape) {
    out += "\x1b[";
    out += std::to_string(shape);
    out += " q";
}

void appendDisplayUndo(std::string& out, const DisplayModes& modes, std::string_view move) {
    if (modes.keyboardFlags) out += "\x1b[<u";
    out += "\x1b[0m";
    if (modes.shapeToRestore >= 0) appendCursorShape(out, modes.shapeToRestore);
    out += move;
    out += showCursorSequence;
}

TerminalModes::TerminalModes(Terminal* terminal, const TerminalAnswers& answers)
    : terminal_(terminal), answers_(answers) {}

TerminalModes::~TerminalModes() { withdrawCrashRestore(); }

void TerminalModes::take() {
    if (!terminal_) return;
    terminal_->enterRaw();
    publish();
}

void TerminalModes::giveBack() {
    if (!terminal_) return;
    terminal_->restore();
    drawn_ = false;
    modes_ = DisplayModes{};
    publish();
}

void TerminalModes::displayShows(bool drawn, const DisplayModes& modes) {
    if (drawn == drawn_ && modes == modes_) return;
    drawn_ = drawn;
    modes_ = modes;
    publish();
}

int TerminalModes::shapeToRestore() const {
    const int told = answers_.cursorShapeReply.load(std::memory_order_acquire);
    return told >= 0 ? terminal_->shapeToRestore(told) : terminal_->defaultShapeForm();
}

void TerminalModes::publish() {
    const termios* saved = terminal_->savedSettings();
    if (!terminal_->raw() || saved == nullptr) return withdrawCrashRestore();
    std::string bytes;
    // Only a terminal that is drawn on had its display modes changed.
    if (terminal_->canDraw() && drawn_) {
        appendDisplayUndo(bytes, modes_);
        bytes += "\r\n";
    }
    publishCrashRestore(terminal_->fd(), *saved, bytes);
}

}  // namespace torvanel
