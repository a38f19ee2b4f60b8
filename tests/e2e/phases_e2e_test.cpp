// Signals that reach the program while it waits for a key rather than for
// the clock: at the usage screen's prompt and at the key prompt after a
// break. Each ends the program by that signal with the terminal given back;
// a stop and a continue leave it editing where it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "harness.h"
#include "usage_screen.h"

namespace {

using namespace e2e;

void expectGivenBack(PtySession& s) {
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    EXPECT_TRUE(s.cursorVisible());
}

// The shape the terminal has before the run, which it tells when asked: a
// steady block, where the prompt shows an underline.
constexpr const char* shapeBefore = "\x1b[2 q";

enum class Phase { usagePrompt, keyPrompt };

struct PhaseCase {
    Phase phase;
    int signal;
    const char* name;
};

class SignalPhases : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(SignalPhases, EndBySignalWithTheTerminalGivenBack) {
    const PhaseCase& c = GetParam();
    RunOptions o = usage();
    o.terminalBefore = shapeBefore;
    PtySession s(o);
    ASSERT_TRUE(waitForPrompt(s));
    // Typed after the terminal answered: drawn, it was read after the answer.
    s.send("ab");
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt("ab")));
    if (c.phase == Phase::keyPrompt) {
        s.send(key::ctrlC);
        ASSERT_TRUE(s.waitForText(promptRow + 1, "Hit any key to return to system"));
    }
    s.kill(c.signal);
    Exit e = s.waitExit();
    EXPECT_TRUE(e.killedBy(c.signal)) << e;
    expectGivenBack(s);
    EXPECT_EQ(s.cursorShape(), VTERM_PROP_CURSORSHAPE_BLOCK) << s.describeState();
    EXPECT_FALSE(s.cursorBlink());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalPhases,
                         ::testing::Values(PhaseCase{Phase::usagePrompt, SIGTERM, "PromptTerm"},
                                           PhaseCase{Phase::usagePrompt, SIGHUP, "PromptHup"},
                                           PhaseCase{Phase::usagePrompt, SIGINT, "PromptInt"},
                                           PhaseCase{Phase::usagePrompt, SIGQUIT, "PromptQuit"},
                                           // Sent with kill, it takes the road of a crash.
                                           PhaseCase{Phase::usagePrompt, SIGSEGV, "PromptSegv"},
                                           PhaseCase{Phase::keyPrompt, SIGTERM, "KeyPromptTerm"},
                                           PhaseCase{Phase::keyPrompt, SIGHUP, "KeyPromptHup"}),
                         [](const ::testing::TestParamInfo<PhaseCase>& param) {
                             return param.param.name;
                         });

TEST(SignalPhasesStop, StopAndContinueAtThePromptKeepsTheLine) {
    PtySession s(usage());
    ASSERT_TRUE(waitForPrompt(s));
    s.send("abc");
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt("abc")));
    s.kill(SIGTSTP);
    ASSERT_TRUE(s.waitFor([&] { return s.stopped(); }));
    // While stopped, the terminal is the shell's again.
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    s.kill(SIGCONT);
    ASSERT_TRUE(s.waitForRawMode());
    ASSERT_TRUE(
        s.waitFor([&] { return s.cursorVisible() && s.row(promptRow) == withPrompt("abc"); }));
    s.send("d");
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt("abcd")));
    s.send(key::enter);
    Exit e = s.waitExit();
    EXPECT_TRUE(e.exitedWith(0)) << e;
    expectGivenBack(s);
}

TEST(SignalPhasesStop, ResizeAtThePromptRepaints) {
    PtySession s(usage());
    ASSERT_TRUE(waitForPrompt(s));
    s.send("xy");
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt("xy")));
    s.resize(30, 100);
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt("xy")));
    s.send(key::enter);
    EXPECT_TRUE(s.waitExit().exitedWith(0));
}

}  // namespace

namespace {

using namespace e2e;

// Stopped by SIGSTOP, which no program can catch, the terminal may be put
// back to cooked mode by whoever holds it; continued, the program takes it
// again, and at the end the settings are those of the start.
TEST(SignalPhasesStop, ContinuedAfterAnOutsideStopTakesRawModeAgain) {
    PtySession s(usage());
    ASSERT_TRUE(waitForPrompt(s));
    s.kill(SIGSTOP);
    ASSERT_TRUE(s.waitFor([&] { return s.stopped(); }));
    termios cooked = s.expectedInitialSettings();
    ASSERT_EQ(tcsetattr(s.masterFd(), TCSANOW, &cooked), 0);
    s.kill(SIGCONT);
    ASSERT_TRUE(s.waitForRawMode());
    s.send("ok");
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt("ok")));
    s.send(key::enter);
    Exit e = s.waitExit();
    EXPECT_TRUE(e.exitedWith(0)) << e;
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
}

}  // namespace
