// The terminal's modes and how each is given back, the crash path included.
#include "platform/terminal_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/crash.h"

namespace torvanel {
namespace {

// Checks the bytes that undo the display's modes in two ways. First appendDisplayUndo is compared
// with literal strings; then crashAfter forks a child that takes the modes, reaches one of the
// states in Before and calls restoreTerminalAfterCrash. The parent waits for the child, collects
// what the master side received and reads the line settings, which the last test compares per
// state.
TEST(TerminalModes, TheDisplaysModesGoBackInTheOrderUndone) {
    struct Case {
        const char* name;
        DisplayModes modes;
        std::string move;
        std::string bytes;
    };
    // Order shown by the rows: keyboard flags, attributes, shape, move, cursor visible. A shape of
    // -1 adds no shape sequence, while 0 does: {0} gives "\x1b[0 q".
    const Case cases[] = {
        {"the terminal's own shape", {-1}, "", "\x1b[0m\x1b[?25h"},
        {"a shape the terminal told", {2}, "", "\x1b[0m\x1b[2 q\x1b[?25h"},
        {"the default form", {0}, "\x1b[22H", "\x1b[0m\x1b[0 q\x1b[22H\x1b[?25h"},
        // Pushed last, popped first.
        {"keyboard flags", {2, true}, "", "\x1b[<u\x1b[0m\x1b[2 q\x1b[?25h"},
    };
    for (const Case& c : cases) {
        // Text already in the buffer must survive, as the undo is appended to it.
        std::string out = "frame";
        appendDisplayUndo(out, c.modes, c.move);
        EXPECT_EQ(out, "frame" + c.bytes) << c.name;
    }
}

// A child on a fresh pseudo-terminal takes the modes as a run would, then
// crashes; what the master reads and the settings left are the verdict.
struct CrashResult {
    std::string bytes;
    // Both start false, so a failed fork cannot pass for restored settings.
    bool canonical = false;
    bool echo = false;
};

enum class Before {
    drawnWithShape,
    shapeToldLate,
    drawnOwnShape,
    keyboardFlags,
    givenBack,
    notDrawn
};

CrashResult crashAfter(Before before) {
    CrashResult result;
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        setenv("TERM", "xterm", 1);
        auto terminal = Terminal::open();
        // _exit skips the exit handlers and stdio buffers inherited from the test process; status
        // 2 fails the parent's check.
        if (!terminal) _exit(2);
        TerminalAnswers answers;
        answers.cursorShapeReply = 3;  // told: a blinking underline
        TerminalModes modes(terminal.get(), answers);
        modes.take();
        switch (before) {
            case Before::drawnWithShape:
                modes.displayShows(true, DisplayModes{modes.shapeToRestore(), false});
                break;
            case Before::shapeToldLate:
                // Each frame hands on the shape to give back as it stands.
                answers.cursorShapeReply = TerminalAnswers::cursorShapeUnknown;
                modes.displayShows(true, DisplayModes{modes.shapeToRestore(), false});
                // Changed after modes was built, yet the next shapeToRestore must yield 3, and the
                // later displayShows must replace the unknown shape.
                answers.cursorShapeReply = 3;  // answered after the frame
                modes.displayShows(true, DisplayModes{modes.shapeToRestore(), false});
                break;
            case Before::drawnOwnShape:
                modes.displayShows(true, DisplayModes{-1, false});
                break;
            case Before::keyboardFlags:
                modes.displayShows(true, DisplayModes{modes.shapeToRestore(), true});
                break;
            case Before::givenBack:
                modes.displayShows(true, DisplayModes{modes.shapeToRestore(), true});
                modes.giveBack();
                break;
            case Before::notDrawn:
                break;
        }
        // Called directly, with no signal raised, so the child can still exit with 0 and any other
        // ending counts as a failure.
        restoreTerminalAfterCrash();
        _exit(0);
    }
    if (child < 0) return result;
    int status = 0;
    // Waiting before reading works because the few bytes written fit the terminal's buffer; a
    // child that filled it would block and never exit.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char buffer[256];
    pollfd p{master, POLLIN, 0};
    // Ends after 50 ms of silence, or when read fails because the child's side is closed.
    while (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        result.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    termios after{};
    // On Linux the master reports the settings of the child's side, even after the child has gone.
    tcgetattr(master, &after);
    result.canonical = (after.c_lflag & ICANON) != 0;
    result.echo = (after.c_lflag & ECHO) != 0;
    ::close(master);
    return result;
}

TEST(TerminalModes, ACrashGivesBackEveryModeInForce) {
    struct Case {
        const char* name;
        Before before;
        std::string bytes;
    };
    const Case cases[] = {
        {"a shape of the run's", Before::drawnWithShape, "\x1b[0m\x1b[3 q\x1b[?25h\r\n"},
        {"a shape told after the frame", Before::shapeToldLate, "\x1b[0m\x1b[3 q\x1b[?25h\r\n"},
        {"the terminal's own shape", Before::drawnOwnShape, "\x1b[0m\x1b[?25h\r\n"},
        {"keyboard flags pushed", Before::keyboardFlags, "\x1b[<u\x1b[0m\x1b[3 q\x1b[?25h\r\n"},
        {"already given back", Before::givenBack, ""},
        {"nothing drawn yet", Before::notDrawn, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CrashResult result = crashAfter(c.before);
        EXPECT_EQ(result.bytes, c.bytes);
        // Checked for the rows with no bytes too: settings must be back even if nothing was drawn.
        EXPECT_TRUE(result.canonical);
        EXPECT_TRUE(result.echo);
    }
}

}  // namespace
}  // namespace torvanel
