// The cursor's shape is handed back as the terminal had it, at the end and on
// a stop: as the terminal tells it, or where it cannot tell, in the form that
// leaves its default. A run that never changed the shape sends no shape.
#include <signal.h>

#include <chrono>
#include <string>

#include "harness.h"
#include "usage_screen.h"

namespace {

using namespace e2e;
using SteadyClock = std::chrono::steady_clock;

struct ShapeCase {
    const char* name;
    const char* before;  // the shape the terminal has when the program starts
    bool answers;
    const char* term;
    std::string_view handedBack;  // the last shape sequence the program sends
    bool stop = false;            // stopped and continued at the prompt first
};

// The last cursor shape sequence (CSI n SP q) in the output, or "" for none.
std::string lastShapeSequence(const std::string& raw) {
    const std::size_t last = raw.rfind(" q");
    if (last == std::string::npos) return "";
    const std::size_t start = raw.rfind("\x1b[", last);
    return start == std::string::npos ? "" : raw.substr(start, last + 2 - start);
}

class CursorShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(CursorShape, IsHandedBackAsTheTerminalHadIt) {
    const ShapeCase& c = GetParam();
    RunOptions o = usage();
    o.terminalBefore = c.before;
    o.terminalAnswers = c.answers;
    o.env["TERM"] = c.term;
    const auto started = SteadyClock::now();
    PtySession s(o);
    ASSERT_TRUE(waitForPrompt(s));
    EXPECT_LT(std::chrono::duration<double>(SteadyClock::now() - started).count(), 2.0);
    s.send("ab");
    s.send(key::insert);  // the bar, then back
    s.send("c");
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt("abc"))) << s.describeState();
    if (c.stop) {
        s.kill(SIGTSTP);
        ASSERT_TRUE(s.waitFor([&] { return s.stopped(); })) << s.describeState();
        EXPECT_EQ(lastShapeSequence(s.rawOutput()), c.handedBack) << "on the stop";
        EXPECT_TRUE(s.cursorVisible()) << "on the stop";
        s.kill(SIGCONT);
        ASSERT_TRUE(s.waitForRawMode()) << s.describeState();
        ASSERT_TRUE(s.waitFor([&] { return s.cursorVisible(); })) << s.describeState();
    }
    s.send(key::enter);
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    // Neither the answers nor anything of the request reached the line.
    EXPECT_EQ(s.row(promptRow), withPrompt("abc"));
    const std::string& raw = s.rawOutput();
    EXPECT_EQ(lastShapeSequence(raw), c.handedBack);
    EXPECT_TRUE(s.cursorVisible());
    EXPECT_EQ(s.readBackInput(), "") << "an answer was left for the next reader";
    if (std::string_view(c.term).starts_with("screen")) {
        EXPECT_EQ(raw.find("\x1bP"), std::string::npos) << "screen was asked";
    }
}

INSTANTIATE_TEST_SUITE_P(
    , CursorShape,
    ::testing::Values(
        ShapeCase{"SteadyBlockAsTold", "\x1b[2 q", true, "xterm-256color", "\x1b[2 q"},
        ShapeCase{"BlinkingUnderlineAsTold", "\x1b[3 q", true, "xterm-256color", "\x1b[3 q"},
        ShapeCase{"SteadyBarAsTold", "\x1b[6 q", true, "xterm-256color", "\x1b[6 q"},
        // Told in 8-bit controls (S8C1T): DCS ... ST as C1 bytes.
        ShapeCase{"SteadyBlockToldIn8Bits", "\x1b[2 q\x1b G", true, "xterm-256color", "\x1b[2 q"},
        // A terminal that cannot tell gets the form that means its default.
        ShapeCase{"SilentXterm", "", false, "xterm-256color", "\x1b[0 q"},
        ShapeCase{"SilentRxvt", "", false, "rxvt-unicode-256color", "\x1b[2 q"},
        ShapeCase{"SilentScreen", "", false, "screen", "\x1b[2 q"},
        // GNU screen would hand the request on to the terminal around it, which
        // prints it: screen is never asked.
        ShapeCase{"ScreenIsNotAsked", "\x1b[6 q", true, "screen-256color", "\x1b[2 q"},
        // kitty tells its configured default as 1, which 0 gives back.
        ShapeCase{"KittyDefault", "\x1b[1 q", true, "xterm-kitty", "\x1b[0 q"},
        // A stop hands the terminal back too, with the shape it told.
        ShapeCase{"SteadyBlockOnAStop", "\x1b[2 q", true, "xterm-256color", "\x1b[2 q", true}),
    [](const auto& param) { return std::string(param.param.name); });

// The answer arrives while the prompt waits; the emulator shows the shape it had.
TEST(CursorShapeTold, TheEmulatorEndsWithItsOwnShape) {
    RunOptions o = usage();
    o.terminalBefore = "\x1b[2 q";  // a steady block
    PtySession s(o);
    ASSERT_TRUE(waitForPrompt(s));
    EXPECT_EQ(s.cursorShape(), VTERM_PROP_CURSORSHAPE_UNDERLINE);
    s.send(key::enter);
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.cursorShape(), VTERM_PROP_CURSORSHAPE_BLOCK);
    EXPECT_FALSE(s.cursorBlink());
}

// The wait never shows the cursor in a shape of its own: it sends no shape,
// and asks for the terminal's only with the first frame's questions, before
// that frame clears the screen.
TEST(CursorShapeUntouched, AWaitSendsNoShapeAndAsksOnlyBeforeTheClear) {
    RunOptions o;
    o.args = {"18:00"};
    o.fakeTime = "@2026-12-22 12:00:00";
    PtySession s(o);
    ASSERT_TRUE(s.waitForRawMode());
    ASSERT_TRUE(s.waitFor([&] { return s.row(1).starts_with("Time is now: "); }));
    s.send("\x1b[21~");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    for (char shape = '0'; shape <= '6'; ++shape)
        EXPECT_EQ(s.rawOutput().find(std::string("\x1b[") + shape + " q"), std::string::npos);
    const std::string& raw = s.rawOutput();
    EXPECT_LT(raw.find("\x1bP"), raw.find("\x1b[2J"));
    EXPECT_EQ(raw.find("\x1bP", raw.find("\x1b[2J")), std::string::npos);
}

}  // namespace
