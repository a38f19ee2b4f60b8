// The keyboard enhancement protocol in a pseudo-terminal. libvterm does not
// speak it, so the test answers the program's query itself, as a terminal
// that does would, and then types keys in the protocol's form.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

#include "harness.h"
#include "usage_screen.h"

namespace {

using namespace e2e;

using namespace std::chrono_literals;

constexpr std::string_view query = "\x1b[?u\x1b[c";
constexpr std::string_view push = "\x1b[>29u";
constexpr std::string_view pop = "\x1b[<u";

RunOptions run(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.fakeTime = "@2026-12-22 12:00:00";
    return o;
}

std::size_t countOf(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits for the query, answers it as a terminal that speaks the protocol
// with no flags set, and waits for the push that follows.
::testing::AssertionResult answerAndSeePush(PtySession& s) {
    if (auto r = s.waitFor([&] { return s.rawOutput().find(query) != std::string::npos; }); !r)
        return r << " (no query)";
    s.send("\x1b[?0u");
    return s.waitFor([&] { return s.rawOutput().find(push) != std::string::npos; });
}

::testing::AssertionResult waiting(PtySession& s) {
    return s.waitFor([&] { return s.row(1).starts_with("Time is now: "); });
}

std::string afterPush(const PtySession& s) {
    const std::string& out = s.rawOutput();
    const std::size_t at = out.find(push);
    return at == std::string::npos ? std::string() : out.substr(at);
}

// Every ending pops exactly what was pushed, after the push.
struct EndingCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> keys;  // sent once the flags are pushed
    int signal;                     // sent after the keys, 0 for none
    int exitCode;                   // -1: ends by the signal
};

class KeyboardProtocolEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(KeyboardProtocolEnding, PopsWhatWasPushed) {
    const EndingCase& c = GetParam();
    PtySession s(run(c.args));
    ASSERT_TRUE(answerAndSeePush(s)) << s.describeState();
    for (const std::string& k : c.keys) {
        s.send(k);
        s.pump(300ms);  // beyond the key prompt's pause
    }
    if (c.signal != 0) s.kill(c.signal);
    const Exit e = s.waitExit();
    if (c.exitCode < 0) {
        EXPECT_TRUE(e.killedBy(c.signal)) << s.describeState();
    } else {
        EXPECT_TRUE(e.exitedWith(c.exitCode)) << s.describeState();
    }
    EXPECT_EQ(countOf(s.rawOutput(), push), 1u);
    EXPECT_EQ(countOf(afterPush(s), pop), 1u) << s.describeState();
    EXPECT_TRUE(s.cursorVisible());
}

INSTANTIATE_TEST_SUITE_P(
    , KeyboardProtocolEnding,
    ::testing::Values(
        // F10 and Enter in the protocol's forms.
        EndingCase{"F10", {"18:00"}, {"\x1b[21~"}, 0, 0},
        EndingCase{"EnterAtTheUsagePrompt", {"h"}, {"\x1b[104u", "\x1b[13u"}, 0, 0},
        // Ctrl-C as the protocol sends it: a break, then the key prompt.
        EndingCase{"BreakAndKeyPrompt", {"h"}, {"\x1b[99;5u", "\x1b[120u"}, 0, 0},
        EndingCase{"Sigterm", {"18:00"}, {}, SIGTERM, -1}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(KeyboardProtocol, ATerminalThatDoesNotAnswerGetsNoneOfItsSequences) {
    PtySession s(run({"18:00"}));
    ASSERT_TRUE(waiting(s));
    ASSERT_TRUE(s.waitFor([&] { return s.rawOutput().find(query) != std::string::npos; }));
    s.pump(300ms);
    s.send("\x1b[21~");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.rawOutput().find("\x1b[>"), std::string::npos);
    EXPECT_EQ(s.rawOutput().find(pop), std::string::npos);
}

TEST(KeyboardProtocol, AStopPopsAndTheContinuePushesAgain) {
    PtySession s(run({"18:00"}));
    ASSERT_TRUE(answerAndSeePush(s)) << s.describeState();
    s.kill(SIGTSTP);
    ASSERT_TRUE(s.waitFor([&] { return s.stopped(); })) << s.describeState();
    EXPECT_EQ(countOf(afterPush(s), pop), 1u);
    s.kill(SIGCONT);
    ASSERT_TRUE(s.waitFor([&] { return countOf(s.rawOutput(), push) == 2; })) << s.describeState();
    s.send("\x1b[21~");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_EQ(countOf(s.rawOutput(), pop), 2u);
}

// Ctrl+Num Lock pauses; Shift, Caps Lock and Num Lock strokes do not end the
// pause; a letter does, and is swallowed with everything else of the pause.
TEST(KeyboardProtocol, CtrlNumLockPausesAndTheLockKeysKeepThePause) {
    PtySession s(run({"18:00"}));
    ASSERT_TRUE(answerAndSeePush(s)) << s.describeState();
    ASSERT_TRUE(waiting(s));
    s.send("\x1b[57360;5u");  // Ctrl+Num Lock
    s.pump(200ms);
    const std::string held = s.row(1);
    for (std::string_view k : {"\x1b[57441;2u", "\x1b[57358u", "\x1b[57360u", "\x1b[21~"}) {
        s.send(k);  // left Shift, Caps Lock, Num Lock, F10 (kept for after)
        s.pump(100ms);
    }
    EXPECT_FALSE(s.waitFor([&] { return s.row(1) != held; }, 1500ms))
        << "the status line went on during the pause";
    EXPECT_TRUE(s.running());
    s.send("\x1b[97u");  // a: ends the pause, and the F10 kept acts
    ASSERT_TRUE(s.waitExit(5s).exitedWith(0)) << s.describeState();
    // Shift alone was handed on, but has no legacy form to go back in.
    if (keysCanBeGivenBack()) {
        EXPECT_EQ(s.readBackInput(), "");
    }
}

// Keys typed ahead go back to the shell in the legacy form it understands;
// a lock key or a modifier alone has none and is dropped.
TEST(KeyboardProtocol, TypeAheadGoesBackInLegacyBytes) {
    if (!keysCanBeGivenBack()) GTEST_SKIP() << "the kernel refuses TIOCSTI";
    PtySession s(run({"18:00"}));
    ASSERT_TRUE(answerAndSeePush(s)) << s.describeState();
    ASSERT_TRUE(waiting(s));
    for (std::string_view k :
         {"\x1b[97u", "\x1b[57358u", "\x1b[98;2;66u", "\x1b[57441;2u", "\x1b[24~", "\x1b[1;5D"}) {
        s.send(k);  // a, Caps Lock, Shift+b, Shift alone, F12, Ctrl+Left
        s.pump(30ms);
    }
    s.send("\x1b[21~");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.readBackInput(), "aB\x1b[24~\x1b[1;5D");
}

}  // namespace
