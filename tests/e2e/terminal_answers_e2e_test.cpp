// What the terminal sends unasked, or late, in answer to a query is never a
// key: however long, in its 7-bit or 8-bit form, split in slow pieces or
// arriving as the program ends, it neither edits nor ends the line, and the
// shell after the program never reads it.
#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "usage_screen.h"

namespace {

using namespace e2e;

// What a shell would run if an answer's bytes were taken as typed.
const std::string command = "\recho owned\r";

// A status string (DECRQSS) far longer than any answer the program keeps.
const std::string longStatus = "\x1bP1$r" + std::string(150, '9') + command + " q\x1b\\";

struct AnswerCase {
    const char* name;
    std::vector<std::string> pieces;  // sent 40 ms apart, past the escape delay
    const char* locale = "C.UTF-8";
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerAtThePrompt : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerAtThePrompt, NeitherEditsNorEndsTheLine) {
    const AnswerCase& c = GetParam();
    RunOptions o = usage();
    o.env["LANG"] = o.env["LC_ALL"] = c.locale;
    PtySession s(o);
    ASSERT_TRUE(waitForPrompt(s));
    s.send("ab");
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt("ab")));
    for (const std::string& piece : c.pieces) {
        s.send(piece);
        s.pump(40ms);
    }
    // Typed behind the answer, so that the program has taken all of it.
    s.send("cd");
    const Position behindTheText{promptRow, startColumn + 4};
    ASSERT_TRUE(s.waitFor([&] { return s.cursor() == behindTheText; })) << s.describeState();
    EXPECT_TRUE(s.running()) << s.describeState();
    EXPECT_EQ(s.row(promptRow), withPrompt("abcd"));
    EXPECT_EQ(s.row(10), "") << "a break or a line end came of it\n" << s.screenDump();
    EXPECT_EQ(s.bellCount(), 0);

    s.send(key::enter);
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.row(promptRow), withPrompt("abcd"));
    EXPECT_EQ(s.readBackInput(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , AnswerAtThePrompt,
    ::testing::Values(AnswerCase{"LongStatusStringWithLineEnds", {longStatus}},
                      AnswerCase{"OscEndedByBellWithLineEndsAndBreak",
                                 {"\x1b]11;rgb:" + command + "\x03\x03/0000/0000\x07"}},
                      // In UTF-8 a byte that continues no character still begins an 8-bit control.
                      AnswerCase{"EightBitStatusString",
                                 {"\x90"
                                  "1$r" +
                                  command + "2 q\x9c"}},
                      AnswerCase{"EightBitAttributesInALegacyLocale", {"\x9b?62;22c"}, "C"},
                      AnswerCase{"EightBitLongStatusInALegacyLocale",
                                 {"\x90"
                                  "1$r" +
                                  std::string(150, '9') + command + " q\x9c"},
                                 "C"},
                      AnswerCase{"StatusStringInSlowPieces", {"\x1bP1$r", "2 ", "q\x1b", "\\"}},
                      AnswerCase{"AttributesInSlowPieces", {"\x1b[?6", "2;2", "2c"}},
                      AnswerCase{"LongStatusInSlowPieces",
                                 {longStatus.substr(0, 100), longStatus.substr(100, 60),
                                  longStatus.substr(160)}}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- answers as the program ends ---------------------------------------------

struct LateCase {
    const char* name;
    std::string before;  // sent just before F10
    std::string after;   // sent right behind it
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class AnswerAtTheEnd : public ::testing::TestWithParam<LateCase> {};

// Only what was typed before F10 goes back to the shell, in the order typed.
TEST_P(AnswerAtTheEnd, IsDroppedAndTheTypeAheadGoesBack) {
    const LateCase& c = GetParam();
    RunOptions o;
    o.args = {"18:00"};
    o.fakeTime = "@2026-12-22 12:00:00";
    PtySession s(o);
    ASSERT_TRUE(s.waitForRawMode());
    ASSERT_TRUE(s.waitFor([&] { return s.row(1).starts_with("Time is now: "); }));
    s.send("ab");
    s.send(c.before);
    s.send("cd");
    s.send(key::f10);
    s.send(c.after);
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    EXPECT_EQ(s.readBackInput(), "abcd");
}

INSTANTIATE_TEST_SUITE_P(, AnswerAtTheEnd,
                         ::testing::Values(LateCase{"StatusStrings", "\x1bP1$r2 q\x1b\\",
                                                    "\x1bP1$r6 q\x1b\\"},
                                           LateCase{"Attributes", "\x1b[?62;22c", "\x1b[?62;22c"},
                                           LateCase{"LongStatusStrings", longStatus, longStatus},
                                           LateCase{"EightBitForms", "\x9b?62;22c",
                                                    "\x90"
                                                    "1$r2 q\x9c"}),
                         [](const auto& param) { return std::string(param.param.name); });

// The answers to the program's own query about the cursor's shape come only
// after Enter: the end waits for them and drops them.
TEST(AnswerOwed, IsAwaitedAtTheEndAndDropped) {
    RunOptions o = usage();
    o.terminalAnswers = false;
    PtySession s(o);
    ASSERT_TRUE(waitForPrompt(s));
    s.send("x");
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt("x")));
    ASSERT_NE(s.rawOutput().find("\x1bP$q q\x1b\\"), std::string::npos) << "nothing was asked";
    s.send(key::enter);
    s.pump(20ms);
    s.send("\x1bP1$r2 q\x1b\\\x1b[?62;22c");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.readBackInput(), "");
    // Told the shape, it gives back the steady block it was told.
    const std::string& raw = s.rawOutput();
    const std::size_t last = raw.rfind(" q");
    ASSERT_NE(last, std::string::npos);
    const std::size_t start = raw.rfind("\x1b[", last);
    EXPECT_EQ(raw.substr(start, last + 2 - start), "\x1b[2 q");
}

}  // namespace

// A terminal that never answers the query sent with the first frame: once the
// longest meeting has passed since it was asked, the end waits for nothing.
TEST(AnswerNeverSent, HoldsNoLaterEnd) {
    double fastest = 1e9;
    for (int run = 0; run < 3; ++run) {
        RunOptions o;
        o.args = {"18:00"};
        o.fakeTime = "@2026-12-22 12:00:00";
        o.terminalAnswers = false;
        PtySession s(o);
        ASSERT_TRUE(s.waitForRawMode());
        ASSERT_TRUE(s.waitFor([&] { return s.row(1).starts_with("Time is now: "); }));
        s.pump(2100ms);
        const auto pressed = std::chrono::steady_clock::now();
        s.send(key::f10);
        ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
        fastest = std::min(fastest, secondsSince(pressed));
        EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    }
    EXPECT_LT(fastest, 0.06);
}
