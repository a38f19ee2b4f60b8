// The keyboard enhancement protocol in a pseudo-terminal. libvterm does not
// speak it, so the test answers the program's query itself, as a terminal
// that does would, and then types keys in the protocol's form.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"
#include "tests/support/hex.h"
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

constexpr std::string_view keyPrompt = "Hit any key to return to system";

using torvanel::testing_support::hex;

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

// 5000 letters typed during a wait: the queue holds what the terminal's own
// input queue takes back, 4095 letters in their legacy bytes, however long
// their protocol forms; Shift pressed alone before a capital takes no room.
TEST(KeyboardProtocol, TypeAheadHoldsAsManyKeysAsTheTerminalTakesBack) {
    PtySession s(run({"18:00"}));
    ASSERT_TRUE(answerAndSeePush(s)) << s.describeState();
    ASSERT_TRUE(waiting(s));
    std::string keys, letters;
    for (int i = 0; i < 5000; ++i) {
        const char letter = static_cast<char>((i % 7 == 0 ? 'A' : 'a') + i % 26);
        const int lower = 'a' + i % 26;
        keys += letter >= 'a' ? "\x1b[" + std::to_string(lower) + "u"
                              : "\x1b[57441;2u\x1b[" + std::to_string(lower) + ":" +
                                    std::to_string(letter) + ";2;" + std::to_string(letter) + "u";
        letters += letter;
    }
    s.send(keys);
    ASSERT_TRUE(s.waitFor([&] { return s.bellCount() > 0; })) << s.describeState();
    s.pump(300ms);
    s.send("\x1b[21~");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    if (keysCanBeGivenBack()) {
        EXPECT_EQ(s.readBackInput(), letters.substr(0, 4095));
    }
}

// What a key types at the prompt: its text, or without one its code with
// Shift and Caps Lock, as kitty sends dead keys and Caps Lock; a field that
// names no character types nothing.
TEST(KeyboardProtocol, KeysTypeWhatTheUserTyped) {
    PtySession s(run({"h"}));
    ASSERT_TRUE(answerAndSeePush(s)) << s.describeState();
    ASSERT_TRUE(waitForPrompt(s));
    const std::vector<std::pair<std::string_view, std::string_view>> strokes = {
        {"\x1b[201:69:101;130u", "É"},                           // acute, then Shift+E
        {"\x1b[233:69:101;129u", "é"},                           // acute, then e
        {"\x1b[220:85:117;130u", "Ü"},                           // diaeresis, then Shift+U
        {"\x1b[228;65u", "Ä"},                                   // Caps Lock+a umlaut
        {"\x1b[228:196;66u", "ä"},                               // Shift with Caps Lock
        {"\x1b[97;65u", "A"},          {"\x1b[101;;233u", "é"},  // the text
        {"\x1b[97;;55296u", ""},                                 // a surrogate as the text
        {"\x1b[97;;1114112u", ""},                               // beyond the last code point
        {"\x1b[97;;13u", ""},     // a control code as the text: no Enter
        {"\x1b[97:3;2u", ""},     // nor as the shifted key: no break
        {"\x1b[1099::115u", ""},  // Cyrillic: no glyph, not its base-layout key
        {"\x1b[9786u", "☺"},      // a glyph of a code that types its character
    };
    std::string line;
    for (const auto& [bytes, typed] : strokes) {
        s.send(bytes);
        line += typed;
        ASSERT_TRUE(s.waitForText(promptRow, withPrompt(line))) << hex(bytes) << s.describeState();
    }
    s.send("\x1b[120u");
    line += "x";
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt(line))) << s.describeState();
    EXPECT_EQ(s.bellCount(), 0);
    s.send("\x1b[13u");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
}

// Keys that break at the prompt, and keys that look like them but do not:
// Ctrl-Break is Scroll Lock or Pause with Ctrl and without Alt, and Ctrl with
// a letter of another alphabet is Ctrl with the base-layout key.
struct BreakKeyCase {
    const char* name;
    std::string bytes;
    bool breaks;
};

class KeyboardProtocolBreakKey : public ::testing::TestWithParam<BreakKeyCase> {};

TEST_P(KeyboardProtocolBreakKey, BreaksAtThePromptOrDoesNothing) {
    const BreakKeyCase& c = GetParam();
    PtySession s(run({"h"}));
    ASSERT_TRUE(answerAndSeePush(s)) << s.describeState();
    ASSERT_TRUE(waitForPrompt(s));
    s.send("\x1b[97u");
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt("a")));
    s.send(c.bytes);
    if (c.breaks) {
        ASSERT_TRUE(s.waitForText(10, keyPrompt)) << s.describeState();
        EXPECT_EQ(s.row(promptRow), withPrompt("a*Break*"));
        s.pump(300ms);  // beyond the key prompt's pause
        s.send("\x1b[120u");
    } else {
        s.send("\x1b[98u");
        ASSERT_TRUE(s.waitForText(promptRow, withPrompt("ab"))) << s.describeState();
        EXPECT_EQ(s.row(10), "");
        s.send("\x1b[13u");
    }
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.bellCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    , KeyboardProtocolBreakKey,
    ::testing::Values(BreakKeyCase{"CtrlPause", "\x1b[57362;5u", true},
                      BreakKeyCase{"CtrlScrollLock", "\x1b[57359;5u", true},
                      BreakKeyCase{"CtrlScrollLockWithNumLock", "\x1b[57359;133u", true},
                      BreakKeyCase{"CtrlCyrillicEs", "\x1b[1089::99;5u", true},
                      BreakKeyCase{"CtrlAltScrollLock", "\x1b[57359;7u", false},
                      BreakKeyCase{"ScrollLock", "\x1b[57359u", false},
                      BreakKeyCase{"CtrlCyrillicWithoutBaseKey", "\x1b[1089;5u", false}),
    [](const auto& param) { return std::string(param.param.name); });

// On a Russian layout Ctrl+S, the key labelled with a Cyrillic letter, pauses
// the wait as the base-layout key's Ctrl-S does.
TEST(KeyboardProtocol, CtrlSPausesOnAnotherLayout) {
    PtySession s(run({"18:00"}));
    ASSERT_TRUE(answerAndSeePush(s)) << s.describeState();
    ASSERT_TRUE(waiting(s));
    s.send("\x1b[1099::115;5u");  // Ctrl+yery, where S is
    s.pump(200ms);
    const std::string held = s.row(1);
    EXPECT_FALSE(s.waitFor([&] { return s.row(1) != held; }, 1500ms))
        << "the status line went on during the pause";
    s.send("\x1b[97u");  // ends the pause, swallowed
    ASSERT_TRUE(s.waitFor([&] { return s.row(1) != held; })) << s.describeState();
    s.send("\x1b[21~");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
}

// "Hit any key" waits through a modifier or a lock key pressed alone, which
// put nothing in the PC's keyboard buffer; a letter answers it.
TEST(KeyboardProtocol, TheKeyPromptWaitsThroughModifiersAlone) {
    // Pause, which pauses here as anywhere, is left out.
    PtySession s(run({"h"}));
    ASSERT_TRUE(answerAndSeePush(s)) << s.describeState();
    ASSERT_TRUE(waitForPrompt(s));
    s.send("\x1b[99;5u");  // Ctrl-C
    ASSERT_TRUE(s.waitForText(10, keyPrompt)) << s.describeState();
    s.pump(300ms);  // beyond the key prompt's pause
    for (std::string_view k : {"\x1b[57441;2u", "\x1b[57442;5u", "\x1b[57443;3u", "\x1b[57358u",
                               "\x1b[57360u", "\x1b[57359u", "\x1b[57444u", "\x1b[57453u"}) {
        s.send(k);  // Shift, Ctrl, Alt, Caps Lock, Num Lock, Scroll Lock, Super, AltGr
        s.pump(50ms);
        ASSERT_TRUE(s.running()) << hex(k) << " answered the key prompt";
    }
    EXPECT_FALSE(s.waitExit(500ms).exited);
    s.send("\x1b[120u");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
}

// Without the protocol: what the terminal reports during a wait, and a string
// it never ended, are no keys; nothing of them reaches the next reader.
TEST(KeyboardProtocol, ReportsAndUnendedStringsDuringAWaitAreNoKeys) {
    if (!keysCanBeGivenBack()) GTEST_SKIP() << "the kernel refuses TIOCSTI";
    PtySession s(run({"18:00"}));
    ASSERT_TRUE(waiting(s));
    s.send("a");
    s.send("\x1b]11;rgb:0000/0000");  // an OSC that never ends
    s.pump(300ms);
    for (std::string_view report : {"\x1b[M !!", "\x1b[<0;12;5M", "\x1b[I", "\x1b[12;40R"}) {
        s.send(report);  // a mouse press in two forms, focus, the cursor's position
        s.pump(30ms);
    }
    s.send("\x1bP1$r");  // a status string, cut off by an ESC
    s.send("\x1b[21");   // a sequence that never ends
    s.pump(300ms);
    s.send("b");
    s.pump(30ms);
    s.send("\x1b[21~");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.readBackInput(), "ab");
}

}  // namespace
