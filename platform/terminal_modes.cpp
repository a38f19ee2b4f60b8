// Every mode the run puts the terminal into, and how each is given back.
#include "platform/terminal_modes.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

namespace torvanel {

namespace {

// What a crash handler needs, kept where it can read it without locks: two
// copies, so that a crash while one is rewritten finds the other whole.
struct CrashCopy {
    int fd = -1;
    bool raw = false;
    termios saved{};
    char bytes[96]{};
    std::size_t length = 0;
};
CrashCopy crashCopies[2];
volatile sig_atomic_t crashCurrent = -1;

}  // namespace

void appendKeyboardPush(std::string& out, unsigned flags) {
    out += "\x1b[>";
    out += std::to_string(flags);
    out += 'u';
}

void appendDisplayUndo(std::string& out, const DisplayModes& modes, std::string_view move) {
    if (modes.keyboardFlags) out += "\x1b[<u";
    out += "\x1b[0m";
    if (modes.shapeToRestore >= 0) {
        out += "\x1b[";
        out += std::to_string(modes.shapeToRestore);
        out += " q";
    }
    out += move;
    out += showCursorSequence;
}

TerminalModes::TerminalModes(Terminal* terminal, const TerminalAnswers& answers)
    : terminal_(terminal), answers_(answers) {}

TerminalModes::~TerminalModes() { crashCurrent = -1; }

void TerminalModes::take() {
    if (!terminal_) return;
    terminal_->enterRaw();
    publish();
}

void TerminalModes::giveBack() {
    if (!terminal_) return;
    terminal_->restore();
    drawn_ = false;
    shapeChanged_ = false;
    keyboardFlags_ = false;
    publish();
}

void TerminalModes::displayShows(bool drawn, bool shapeChanged, bool keyboardFlags) {
    if (drawn == drawn_ && shapeChanged == shapeChanged_ && keyboardFlags == keyboardFlags_) return;
    drawn_ = drawn;
    shapeChanged_ = shapeChanged;
    keyboardFlags_ = keyboardFlags;
    publish();
}

int TerminalModes::shapeToRestore() const {
    const int told = answers_.cursorShapeReply.load(std::memory_order_acquire);
    return told >= 0 ? terminal_->shapeToRestore(told) : terminal_->defaultShapeForm();
}

void TerminalModes::publish() {
    const int next = crashCurrent == 0 ? 1 : 0;
    CrashCopy& copy = crashCopies[next];
    copy.fd = terminal_->fd();
    copy.raw = terminal_->raw() && terminal_->savedSettings() != nullptr;
    if (copy.raw) copy.saved = *terminal_->savedSettings();
    std::string bytes;
    // Only a terminal that is drawn on had its display modes changed.
    if (copy.raw && terminal_->canDraw() && drawn_) {
        appendDisplayUndo(bytes,
                          DisplayModes{shapeChanged_ ? shapeToRestore() : -1, keyboardFlags_});
        bytes += "\r\n";
    }
    copy.length = std::min(bytes.size(), sizeof copy.bytes);
    std::memcpy(copy.bytes, bytes.data(), copy.length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    crashCurrent = next;
}

void restoreTerminalAfterCrash() {
    const int current = crashCurrent;
    // Only a terminal taken for the run needs anything; one given back (a
    // stop, a background job) already has its settings and its cursor.
    if (current < 0) return;
    const CrashCopy& copy = crashCopies[current];
    if (copy.fd < 0 || !copy.raw) return;
    // The display's modes first, as they were taken last. Non-blocking, as
    // drawing is only done on a descriptor of our own: a terminal that takes
    // nothing must not hold the crash.
    ssize_t ignored = ::write(copy.fd, copy.bytes, copy.length);
    (void)ignored;
    tcsetattr(copy.fd, TCSANOW, &copy.saved);
}

}  // namespace torvanel
