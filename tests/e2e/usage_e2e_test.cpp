// The usage screen and its prompted line through a real terminal emulator: what
// the rows show, what the editing keys do as a terminal sends them, how Enter, a
// break and a redirected standard input end the program, and what a redirected
// standard output receives.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>

#include "harness.h"
#include "usage_screen.h"

namespace {

using namespace e2e;

constexpr std::string_view firstLine =
    "Type in the time you want to exit this job after the job...";
constexpr std::string_view secondLine =
    "type torvanel 16:34 if you want to exit this job at 4:34 p.m.";
constexpr std::string_view keyPrompt = "Hit any key to return to system";
const char* const reportPattern =
    "Input past end of file in module TORVANEL at address [0-9A-F]{4}:[0-9A-F]{4}";

// xterm's Ctrl forms of the keys that have one.
constexpr std::string_view ctrlLeft = "\x1b[1;5D";
constexpr std::string_view ctrlRight = "\x1b[1;5C";
constexpr std::string_view ctrlHome = "\x1b[1;5H";
constexpr std::string_view ctrlPageUp = "\x1b[5;5~";
constexpr std::string_view ctrlF10 = "\x1b[21;5~";
constexpr std::string_view shiftF1 = "\x1b[1;2P";
constexpr std::string_view shiftTab = "\x1b[Z";
constexpr std::string_view altA =
    "\x1b"
    "a";

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
}

bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& param) const {
        return param.param.name;
    }
};

// Everything the program took is back and the cursor is shown in the
// terminal's own shape.
void expectTerminalGivenBack(PtySession& s) {
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    EXPECT_TRUE(s.cursorVisible());
    EXPECT_EQ(s.cursorShape(), VTERM_PROP_CURSORSHAPE_BLOCK);
}

// ---- the screen ---------------------------------------------------------------

TEST(UsageScreen, ReplacesTheBannerAndWaitsBehindThePrompt) {
    PtySession s(usage());
    ASSERT_TRUE(waitForPrompt(s));
    for (int r = 1; r <= 6; ++r) EXPECT_EQ(s.row(r), "") << "row " << r << "\n" << s.screenDump();
    EXPECT_EQ(s.row(7), firstLine);
    EXPECT_EQ(s.row(8), secondLine);
    EXPECT_EQ(s.row(promptRow), prompt);
    for (int r = 10; r <= s.rows(); ++r)
        EXPECT_EQ(s.row(r), "") << "row " << r << "\n" << s.screenDump();
    EXPECT_FALSE(s.screenContains("Wendrop"));
    EXPECT_FALSE(s.screenContains("F10 will quit"));
    EXPECT_EQ(s.cursorShape(), VTERM_PROP_CURSORSHAPE_UNDERLINE);
    EXPECT_EQ(s.bellCount(), 0);
    EXPECT_TRUE(s.running());
}

TEST(UsageScreen, EnterEndsWithTheTextLeftOnTheScreen) {
    PtySession s(usage());
    ASSERT_TRUE(waitForPrompt(s));
    // A time typed here starts no wait.
    s.send("16:34");
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt("16:34")));
    s.send(key::enter);
    Exit e = s.waitExit(5s);
    EXPECT_TRUE(e.exitedWith(0)) << e << "\n" << s.screenDump();
    EXPECT_EQ(s.row(7), firstLine);
    EXPECT_EQ(s.row(8), secondLine);
    EXPECT_EQ(s.row(promptRow), withPrompt("16:34"));
    EXPECT_EQ(s.row(10), "");
    EXPECT_EQ(s.cursor(), (Position{10, 1}));
    expectTerminalGivenBack(s);
    EXPECT_EQ(s.readBackInput(), "");
}

// A terminal that prints the request for the cursor's shape as text (as
// qtermwidget does) gets it before the screen is cleared, never at the
// cursor: the prompt shows as it is, and every edit lands where it shows.
TEST(UsageScreen, ATerminalThatPrintsARequestAsTextStillEditsWhereItShows) {
    RunOptions o = usage();
    o.printsStatusRequests = true;
    PtySession s(o);
    ASSERT_TRUE(waitForPrompt(s)) << s.describeState();
    s.send(cat({"abcdef", key::home, "X"}));
    EXPECT_TRUE(s.waitFor([&] {
        return s.row(promptRow) == withPrompt("Xbcdef") &&
               s.cursor() == Position{promptRow, startColumn + 1};
    })) << s.describeState();
    EXPECT_FALSE(s.screenContains("$q")) << s.screenDump();
    s.send(key::enter);
    ASSERT_TRUE(s.waitExit(5s).exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.row(promptRow), withPrompt("Xbcdef"));
    EXPECT_FALSE(s.screenContains("$q")) << s.screenDump();
}

// ---- editing keys as the terminal sends them -------------------------------

struct KeyCase {
    const char* name;
    std::string keys;     // sent in one write once the prompt waits
    std::string typed;    // row 9 behind the prompt
    std::string nextRow;  // row 10
    Position cursor;      // where the waiting cursor stands
    int shape = VTERM_PROP_CURSORSHAPE_UNDERLINE;
    int bells = 0;
};

const std::string fullRowNine(80 - prompt.size(), 'w');  // ends in column 80

// Keys typed between "ab" and "x", ringing the bell that many times.
KeyCase between(const char* name, std::string_view keys, int bells) {
    return {name,    cat({"ab", keys, "x"}),           "abx", "",
            {9, 37}, VTERM_PROP_CURSORSHAPE_UNDERLINE, bells};
}

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class LineInputE2EKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(LineInputE2EKeys, EditTheLineInPlace) {
    const KeyCase& c = GetParam();
    PtySession s(usage());
    ASSERT_TRUE(waitForPrompt(s));
    s.send(c.keys);
    const std::string row9 = withPrompt(c.typed);
    s.waitFor(
        [&] {
            return s.row(promptRow) == row9 && s.row(10) == c.nextRow && s.cursor() == c.cursor &&
                   s.cursorVisible() && s.cursorShape() == c.shape && s.bellCount() == c.bells;
        },
        5s);
    EXPECT_EQ(s.row(promptRow), row9);
    EXPECT_EQ(s.row(10), c.nextRow);
    EXPECT_EQ(s.cursor(), c.cursor);
    EXPECT_TRUE(s.cursorVisible());
    EXPECT_EQ(s.cursorShape(), c.shape);
    EXPECT_EQ(s.bellCount(), c.bells);
    EXPECT_TRUE(s.running()) << s.exitStatus();
}

INSTANTIATE_TEST_SUITE_P(
    LineInputE2E, LineInputE2EKeys,
    ::testing::Values(
        KeyCase{"Typing", "abc", "abc", "", {9, 37}},
        // The glyph of a control code that types its character types it;
        // one of a code that edits does nothing (Ctrl-S among them: no pause).
        KeyCase{"TypedGlyphsOfControlCodes", "☺♦☼►◄‼▬↨↑↓→⌂", "☺♦☼►◄‼▬↨↑↓→⌂", "", {9, 46}},
        KeyCase{"GlyphsOfEditingCodesDoNothing", "a♪◘○◙←♥b", "ab", "", {9, 36}},
        KeyCase{"LeftThenOverwrite", cat({"abcd", key::left, key::left, "X"}), "abXd", "", {9, 37}},
        KeyCase{"HomeThenOverwrite", cat({"abcd", key::home, "X"}), "Xbcd", "", {9, 35}},
        KeyCase{"HomeEnd", cat({"abcd", key::home, key::end, "X"}), "abcdX", "", {9, 39}},
        KeyCase{"CtrlKAndCtrlN", "abcd\x0bX\x0eY", "XbcdY", "", {9, 39}},
        KeyCase{"Backspace", cat({"abcd", key::backspace}), "abc", "", {9, 37}},
        KeyCase{"BackspaceAtStartDeletesUnderCursor",
                cat({"abc", key::home, key::backspace}),
                "bc",
                "",
                {9, 34}},
        KeyCase{
            "DelUnderCursor", cat({"abcd", key::home, key::right, key::del}), "acd", "", {9, 35}},
        KeyCase{"DelAtEndDoesNothing", cat({"abcd", key::del}), "abcd", "", {9, 38}},
        KeyCase{"RightAtEndTypesABlank", cat({"ab", key::right, "c"}), "ab c", "", {9, 38}},
        KeyCase{"TabToNextStopOfEight", "ab\tc", "ab      c", "", {9, 43}},
        KeyCase{"InsMakesABarAndInserts",
                cat({"abcd", key::left, key::left, key::insert, "XY"}),
                "abXYcd",
                "",
                {9, 38},
                VTERM_PROP_CURSORSHAPE_BAR_LEFT},
        KeyCase{"InsTwiceBackToOverwrite",
                cat({"abcd", key::home, key::insert, key::insert, "X"}),
                "Xbcd",
                "",
                {9, 35}},
        KeyCase{"HomeEndsInsertMode",
                cat({"abcd", key::left, key::left, key::insert, "X", key::home, "Y"}),
                "YbXcd",
                "",
                {9, 35}},
        KeyCase{"BackspaceKeepsInsertMode",
                cat({"abcd", key::left, key::insert, key::backspace, "X"}),
                "abXd",
                "",
                {9, 37},
                VTERM_PROP_CURSORSHAPE_BAR_LEFT},
        KeyCase{"CtrlEnterEndsInsertModeOnly",
                cat({"abcd", key::left, key::left, key::insert, "\n", "X"}),
                "abXd",
                "",
                {9, 37}},
        KeyCase{
            "CtrlRInserts", "abcd\x0b\x12X", "Xabcd", "", {9, 35}, VTERM_PROP_CURSORSHAPE_BAR_LEFT},
        KeyCase{"EscErasesTheLine", cat({"abcd", key::escape}), "", "", {9, 34}},
        KeyCase{"CtrlUErasesTheLine", "abcd\x15X", "X", "", {9, 35}},
        KeyCase{
            "CtrlEDeletesToTheEnd", cat({"abcd", key::left, key::left, "\x05"}), "ab", "", {9, 36}},
        KeyCase{"CtrlLeftToStartOfWords",
                cat({"one two three", ctrlLeft, ctrlLeft, "X"}),
                "one Xwo three",
                "",
                {9, 39}},
        KeyCase{
            "CtrlLeftOverSeparatorsToTheStart", cat({"ab,, ", ctrlLeft, "X"}), "Xb,,", "", {9, 35}},
        KeyCase{"CtrlRightToNextWords",
                cat({"one two three", key::home, ctrlRight, ctrlRight, "X"}),
                "one two Xhree",
                "",
                {9, 43}},
        KeyCase{"CtrlBAndCtrlF", "one two\x02X\x02\x06Y", "one XwoY", "", {9, 42}},
        KeyCase{
            "TextEndingInColumn80PutsTheCursorOnTheNextRow", fullRowNine, fullRowNine, "", {10, 1}},
        KeyCase{"TextGoesOnInTheNextRow", fullRowNine + "abc", fullRowNine, "abc", {10, 4}},
        KeyCase{"BackspaceFromTheNextRowGoesBackToColumn80",
                cat({fullRowNine, "a", key::backspace, key::backspace}),
                fullRowNine.substr(1),
                "",
                {9, 80}},
        KeyCase{"ControlCodesShowTheirGlyphs",
                "\x01\x04\x0f\x10\x11\x16\x17\x18\x19\x1a",
                "☺♦☼►◄▬↨↑↓→",
                "",
                {9, 44}},
        KeyCase{"CtrlAtIsRefused",
                std::string("a\0b", 3),
                "ab",
                "",
                {9, 36},
                VTERM_PROP_CURSORSHAPE_UNDERLINE,
                1},
        // Refused keys ring the bell and change nothing; the x behind shows
        // that the line goes on unharmed.
        between("UpRefused", key::up, 1), between("DownRefused", key::down, 1),
        between("PageUpRefused", key::pageUp, 1), between("PageDownRefused", key::pageDown, 1),
        between("CtrlHomeRefused", ctrlHome, 1), between("CtrlPageUpRefused", ctrlPageUp, 1),
        between("ShiftTabRefused", shiftTab, 1), between("AltLetterRefused", altA, 1),
        between("ShiftF1Refused", shiftF1, 1), between("CtrlF10Refused", ctrlF10, 1),
        between("BellsAddUp", cat({key::up, key::pageUp, key::up}), 3),
        // Plain function keys do nothing at all; F10 does not end this screen.
        between("F1DoesNothing", key::f1, 0), between("F5DoesNothing", key::f5, 0),
        between("F10DoesNothing", key::f10, 0), between("F12DoesNothing", key::f12, 0),
        // A character the code page lacks is one key that types nothing.
        between("EuroTypesNothing", "€", 0), between("HanTypesNothing", "中", 0),
        KeyCase{"CharacterOfTheCodePageTypesIt", "aéb", "aéb", "", {9, 37}}),
    CaseName{});

// ---- st's editing keys ------------------------------------------------------

// st, in the keypad mode a program finds it in, sends its editing keys as the
// commands that its own screen takes for them. Each step sends one key in
// both terminals' forms, then types; the line must come out the same.
struct EditStep {
    const char* key;
    std::string_view xterm, st;
    std::string typed;  // after the key
    std::string line;   // behind the prompt once the step has acted
    int cursor;         // index in the line
    int shape;
    bool held = false;  // st's form waits out the escape delay before it counts
};

constexpr int underline = VTERM_PROP_CURSORSHAPE_UNDERLINE;
constexpr int bar = VTERM_PROP_CURSORSHAPE_BAR_LEFT;

// clang-format off
const EditStep editSteps[] = {
    {"Shift+Home",      "\x1b[1;2H",       "\x1b[2J",       "",  "abcdef", 0, underline},
    {"Del",             key::del,          "\x1b[P",        "",  "bcdef",  0, underline},
    {"Ins",             key::insert,       "\x1b[4h",       "X", "Xbcdef", 1, bar},
    {"Shift+Del",       "\x1b[3;2~",       "\x1b[2K",       "",  "Xcdef",  1, bar},
    {"Shift+Ins",       "\x1b[2;2~",       "\x1b[4l",       "Y", "XYdef",  2, underline},
    {"Ctrl+End",        "\x1b[1;5F",       "\x1b[J",        "",  "XY",     2, underline},
    {"Ctrl+Ins",        "\x1b[2;5~",       "\x1b[L",        "Z", "XYZ",    3, underline},
    {"Home, Shift+End", "\x1b[H\x1b[1;2F", "\x1b[H\x1b[K",  "1", "XYZ1",   4, underline},
    {"Home, End",       "\x1b[H\x1b[F",    "\x1b[H\x1b[4~", "2", "XYZ12",  5, underline},
    // st's CSI M is taken as Ctrl+Del once no mouse report follows.
    {"Home, Ctrl+Del",  "\x1b[H\x1b[3;5~", "\x1b[H\x1b[M",  "3", "3YZ12",  1, underline, true},
};
// clang-format on

class LineInputE2EStKeys : public ::testing::TestWithParam<bool> {};

TEST_P(LineInputE2EStKeys, GiveTheSameLineAsXtermsForms) {
    const bool st = GetParam();
    PtySession s(usage());
    ASSERT_TRUE(waitForPrompt(s));
    s.send("abcdef");
    ASSERT_TRUE(s.waitForText(promptRow, withPrompt("abcdef")));
    for (const EditStep& step : editSteps) {
        SCOPED_TRACE(step.key);
        s.send(st ? step.st : step.xterm);
        // Typed well after the escape delay, so that nothing joins the key.
        if (step.held) s.pump(200ms);
        s.send(step.typed);
        const std::string row9 = withPrompt(step.line);
        const Position cursor{promptRow, startColumn + step.cursor};
        ASSERT_TRUE(s.waitFor([&] {
            return s.row(promptRow) == row9 && s.cursor() == cursor && s.cursorVisible() &&
                   s.cursorShape() == step.shape;
        }));
    }
    EXPECT_EQ(s.bellCount(), 0);
    s.send(key::enter);
    EXPECT_TRUE(s.waitExit(5s).exitedWith(0)) << s.exitStatus();
    EXPECT_EQ(s.row(promptRow), withPrompt("3YZ12"));
}

INSTANTIATE_TEST_SUITE_P(LineInputE2E, LineInputE2EStKeys, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "St" : "Xterm");
                         });

// ---- the longest line ---------------------------------------------------------

TEST(LineInputE2E, The256thCharacterIsRefusedWithTheBell) {
    PtySession s(usage());
    ASSERT_TRUE(waitForPrompt(s));
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string typed;
    while (typed.size() < 255) typed += alphabet[typed.size() % alphabet.size()];
    const std::string full = withPrompt(typed);  // 288 characters: rows 9 to 12
    s.send(typed);
    ASSERT_TRUE(s.waitFor([&] { return s.cursor() == Position{12, 49} && s.cursorVisible(); }));
    EXPECT_EQ(s.row(9), full.substr(0, 80));
    EXPECT_EQ(s.row(10), full.substr(80, 80));
    EXPECT_EQ(s.row(11), full.substr(160, 80));
    EXPECT_EQ(s.row(12), full.substr(240));
    EXPECT_EQ(s.bellCount(), 0);

    // Sent alone: typed ahead with the others it would be refused as part of
    // their group.
    s.send("Z");
    ASSERT_TRUE(s.waitFor([&] { return s.bellCount() == 1; }));
    s.send(key::backspace);
    ASSERT_TRUE(s.waitFor([&] { return s.cursor() == Position{12, 48} && s.cursorVisible(); }));
    EXPECT_EQ(s.row(12), full.substr(240, 47));
    EXPECT_FALSE(s.screenContains("Z"));
    EXPECT_EQ(s.bellCount(), 1);

    s.send(key::enter);
    EXPECT_TRUE(s.waitExit(5s).exitedWith(0)) << s.exitStatus();
    EXPECT_EQ(s.cursor(), (Position{13, 1}));
}

// ---- where the next output goes after Enter ---------------------------------

struct EnterCase {
    const char* name;
    std::string keys;   // before Enter
    std::string typed;  // the line as it then stands
    Position ready;     // the cursor once the keys have acted
    int nextRow;        // where the shell's next output lands
};

// Until the line behind the prompt reads typed and the cursor waits at ready.
::testing::AssertionResult waitForLine(PtySession& s, const std::string& typed, Position ready) {
    const std::string shown = withPrompt(typed);
    return s.waitFor([&] {
        const std::string rows = s.rowUntrimmed(promptRow) + s.rowUntrimmed(promptRow + 1);
        return rows.starts_with(shown) &&
               rows.find_first_not_of(' ', shown.size()) == std::string::npos &&
               s.cursor() == ready && s.cursorVisible();
    });
}

void PrintTo(const EnterCase& c, std::ostream* os) { *os << c.name; }

class UsageEnter : public ::testing::TestWithParam<EnterCase> {};

TEST_P(UsageEnter, TheShellGoesOnInTheRowBelowTheCursor) {
    const EnterCase& c = GetParam();
    RunOptions o = RunOptions::shell(R"("$1" h; echo "next $?")");
    o.args.push_back("sh");
    o.args.push_back(programPath);
    PtySession s(o);
    ASSERT_TRUE(waitForPrompt(s));
    s.send(c.keys);
    // Enter goes alone, after the echo: typed ahead, it would act at once.
    ASSERT_TRUE(waitForLine(s, c.typed, c.ready));
    s.send(key::enter);
    Exit e = s.waitExit(5s);
    EXPECT_TRUE(e.exitedWith(0)) << e;
    EXPECT_EQ(s.row(c.nextRow), "next 0") << s.screenDump();
    EXPECT_EQ(s.cursor(), (Position{c.nextRow + 1, 1}));
    EXPECT_TRUE(s.row(promptRow).starts_with(prompt)) << s.screenDump();
    expectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(
    Usage, UsageEnter,
    ::testing::Values(EnterCase{"AtOnce", "", "", {9, 34}, 10},
                      EnterCase{"AfterText", "abc", "abc", {9, 37}, 10},
                      EnterCase{"CursorMovedBack", cat({"abcd", key::home}), "abcd", {9, 34}, 10},
                      EnterCase{"TextEndingInColumn80", fullRowNine, fullRowNine, {10, 1}, 11},
                      EnterCase{
                          "TextOnTwoRows", fullRowNine + "abc", fullRowNine + "abc", {10, 4}, 11},
                      EnterCase{"CursorBackOnThePromptRow",
                                cat({fullRowNine, "abc", key::home}),
                                fullRowNine + "abc",
                                {9, 34},
                                10}),
    CaseName{});

// ---- break -----------------------------------------------------------------------

struct BreakCase {
    const char* name;
    std::string keys;          // before Ctrl-C
    std::string typed;         // the line as it then stands
    Position ready;            // the cursor once the keys have acted
    std::string answer = "q";  // the key that answers the key prompt
};

void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class LineInputE2EBreak : public ::testing::TestWithParam<BreakCase> {};

TEST_P(LineInputE2EBreak, ShowsBreakBehindTheTextAndWaitsForAKey) {
    const BreakCase& c = GetParam();
    PtySession s(usage());
    ASSERT_TRUE(waitForPrompt(s));
    s.send(c.keys);
    ASSERT_TRUE(waitForLine(s, c.typed, c.ready));
    s.send(key::ctrlC);
    ASSERT_TRUE(s.waitForText(10, keyPrompt));
    const std::string broken = withPrompt(c.typed + "*Break*");
    EXPECT_EQ(s.row(promptRow), broken);
    EXPECT_EQ(s.row(10), keyPrompt);

    // It waits for the key; one sent after its short pause ends it.
    EXPECT_FALSE(s.waitExit(700ms).exited);
    s.send(c.answer);
    Exit e = s.waitExit(5s);
    EXPECT_TRUE(e.exitedWith(0)) << e << "\n" << s.screenDump();
    EXPECT_EQ(s.row(promptRow), broken);
    EXPECT_EQ(s.row(10), keyPrompt);
    EXPECT_EQ(s.cursor(), (Position{11, 1}));
    expectTerminalGivenBack(s);
    // The key answered the prompt: nothing is left for the shell.
    EXPECT_EQ(s.readBackInput(), "");
}

INSTANTIATE_TEST_SUITE_P(
    LineInputE2E, LineInputE2EBreak,
    ::testing::Values(BreakCase{"NothingTyped", "", "", {9, 34}},
                      BreakCase{"BehindTheText", "abc", "abc", {9, 37}},
                      BreakCase{"CursorMovedBack", cat({"abc", key::home}), "abc", {9, 34}},
                      // All of its bytes are the one key.
                      BreakCase{"CharacterWithoutAGlyphAnswers", "", "", {9, 34}, "€"}),
    CaseName{});

// ---- redirected standard input, the screen on the terminal -----------------

// The usage screen with standard input from a file of these bytes in dir,
// or closed without them.
RunOptions usageReading(const TempDir& dir, const std::optional<std::string>& input) {
    RunOptions o = usage();
    if (input) {
        writeFile(dir.file("in"), *input);
        o.in = Redirect::file(dir.file("in"));
    } else {
        o.in = Redirect::closed();
    }
    return o;
}

struct InputCase {
    const char* name;
    std::optional<std::string> input;  // nullopt: standard input closed
    std::string row9;                  // behind the prompt at the end
    bool report;                       // error 62 on row 10
    int bells = 0;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class LineInputE2ERedirectedInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(LineInputE2ERedirectedInput, ReadsTheLineFromTheFile) {
    const InputCase& c = GetParam();
    TempDir dir;
    RunOptions o = usageReading(dir, c.input);
    PtySession s(o);
    // Nothing waits for the keyboard: it ends on its own.
    Exit e = s.waitExit(5s);
    ASSERT_TRUE(e.exitedWith(0)) << e << "\n" << s.screenDump();
    EXPECT_EQ(s.row(7), firstLine);
    EXPECT_EQ(s.row(8), secondLine);
    EXPECT_EQ(s.row(promptRow), withPrompt(c.row9));
    if (c.report) {
        EXPECT_TRUE(matches(s.row(10), reportPattern)) << s.screenDump();
        EXPECT_EQ(s.cursor(), (Position{11, 1}));
    } else {
        EXPECT_EQ(s.row(10), "");
        EXPECT_EQ(s.cursor(), (Position{10, 1}));
    }
    EXPECT_EQ(s.row(11), "");
    EXPECT_FALSE(s.screenContains("Hit any key"));
    EXPECT_EQ(s.bellCount(), c.bells);
    expectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(
    LineInputE2E, LineInputE2ERedirectedInput,
    ::testing::Values(InputCase{"EmptyFile", "", "", true},
                      InputCase{"Closed", std::nullopt, "", true},
                      InputCase{"LineEndingInCarriageReturn", "16:34\r", "16:34", false},
                      InputCase{"OnlyTheCarriageReturnEndsTheLine", "16:34\rxyz", "16:34", false},
                      InputCase{"LineFeedAloneReadsOnToTheEnd", "abc\n", "abc", true},
                      InputCase{"LineFeedIsSkipped", "abc\ndef\r", "abcdef", false},
                      InputCase{"EditingBytes", "abcd\x08x\x1bq\r", "q", false},
                      InputCase{"BinaryBytesAndNul", std::string("a\0b\x01\xff\r", 6), "ab☺\u00a0",
                                false},
                      InputCase{"DelIsACharacter", "ab\177c\r", "ab\u2302c", false}),
    CaseName{});

TEST(LineInputE2ERedirectedInput, BreakByteEndsWithoutTheKeyPrompt) {
    TempDir dir;
    RunOptions o = usageReading(dir, "ab\x03");
    PtySession s(o);
    Exit e = s.waitExit(5s);
    EXPECT_TRUE(e.exitedWith(0)) << e << "\n" << s.screenDump();
    EXPECT_EQ(s.row(promptRow), withPrompt("ab*Break*"));
    EXPECT_FALSE(s.screenContains("Hit any key"));
    EXPECT_FALSE(s.screenContains("Input past end"));
    expectTerminalGivenBack(s);
}

// ---- both standard streams redirected ----------------------------------------

struct OutputCase {
    const char* name;
    std::optional<std::string> input;  // nullopt: standard input closed
    std::string afterPrompt;           // written behind the prompt
    bool report;                       // then the one-line report of error 62
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class LineInputE2ERedirectedOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(LineInputE2ERedirectedOutput, TheFileGetsTheLineAndTheReport) {
    const OutputCase& c = GetParam();
    TempDir dir;
    RunOptions o = usageReading(dir, c.input);
    o.out = Redirect::file(dir.file("out"));
    // A terminal is there, so a wrongly shown key prompt would wait on it.
    PtySession s(o);
    Exit e = s.waitExit(5s);
    ASSERT_TRUE(e.exitedWith(0)) << e;

    const std::string out = readFile(dir.file("out"));
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    const std::string usageText =
        cat({"\r\n\r\n\r\n\r\n\r\n\r\n", firstLine, "\r\n", secondLine, "\r\n", prompt});
    const std::size_t at = out.rfind(usageText);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string rest = out.substr(at + usageText.size());
    ASSERT_TRUE(rest.starts_with(c.afterPrompt)) << rest;
    const std::string tail = rest.substr(c.afterPrompt.size());
    if (c.report) {
        EXPECT_TRUE(matches(tail, std::string("\r\n") + reportPattern + "\r\n")) << tail;
    } else {
        EXPECT_EQ(tail, "");
    }
    EXPECT_FALSE(s.screenContains("Hit any key"));
    expectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(
    LineInputE2E, LineInputE2ERedirectedOutput,
    ::testing::Values(OutputCase{"EmptyFile", "", "", true},
                      OutputCase{"Closed", std::nullopt, "", true},
                      OutputCase{"LineEndingInCarriageReturn", "16:34\r", "16:34\r\n", false},
                      OutputCase{"BinaryBytesAndNul", std::string("a\0b\x01\xff\r", 6),
                                 "ab\x01\xff\r\n", false},
                      OutputCase{"DelIsACharacter", "ab\177c\r", "ab\177c\r\n", false}),
    CaseName{});

// Without any terminal a closed standard input must not leave descriptor 0 to
// whatever the program opens next.
TEST(LineInputE2ERedirectedOutput, HeadlessWithStandardInputClosed) {
    RunOptions o = usage();
    o.in = Redirect::closed();
    o.timeout = 5s;
    PipedResult r = runPiped(o);
    ASSERT_TRUE(r.exit.exitedWith(0)) << r.exit << "\n" << r.stdoutBytes;
    const std::size_t at = r.stdoutBytes.rfind(prompt);
    ASSERT_NE(at, std::string::npos) << r.stdoutBytes;
    EXPECT_TRUE(matches(r.stdoutBytes.substr(at + prompt.size()),
                        std::string("\r\n") + reportPattern + "\r\n"))
        << r.stdoutBytes;
    // A help word is no target that could fail to match.
    EXPECT_EQ(r.stderrBytes, "");
}

// ---- what the line leaves for the next reader ----------------------------------

struct NextReaderCase {
    const char* name;
    bool file;          // standard input a file, else a pipe
    std::string bytes;  // a shell command that writes them
    std::string line;   // what the program takes as its line
};

void PrintTo(const NextReaderCase& c, std::ostream* os) { *os << c.name; }

class LineInputE2ENextReader : public ::testing::TestWithParam<NextReaderCase> {};

// The way a script uses it: what follows the line's end is still there for the
// command after the program, from a pipe as from a file.
TEST_P(LineInputE2ENextReader, GetsWhatFollowsTheLine) {
    const NextReaderCase& c = GetParam();
    const std::string next = "{ '" + std::string(programPath) + "' h; cat; }";
    RunOptions o = RunOptions::shell(c.file ? "f=$(mktemp) && { " + c.bytes + "; } >\"$f\" && " +
                                                  next + " <\"$f\"; rm -f \"$f\""
                                            : "{ " + c.bytes + "; } | " + next);
    o.timeout = 10s;
    const PipedResult r = runPiped(o);
    ASSERT_TRUE(r.exit.exitedWith(0)) << r.exit << "\n" << r.stderrBytes;
    const std::size_t at = r.stdoutBytes.rfind(prompt);
    ASSERT_NE(at, std::string::npos) << r.stdoutBytes;
    EXPECT_EQ(r.stdoutBytes.substr(at + prompt.size()), c.line + "\r\nrest\r\n");
}

// 200000 bytes are more than a pipe holds; of the line 240 characters fit.
const std::string longLine = "head -c 200000 /dev/zero | tr '\\0' a; printf '\\rrest\\r\\n'";

INSTANTIATE_TEST_SUITE_P(
    LineInputE2E, LineInputE2ENextReader,
    ::testing::Values(
        NextReaderCase{"ShortLineFromAPipe", false, "printf 'abc\\rrest\\r\\n'", "abc"},
        NextReaderCase{"ShortLineFromAFile", true, "printf 'abc\\rrest\\r\\n'", "abc"},
        NextReaderCase{"LongLineFromAPipe", false, longLine, std::string(240, 'a')},
        NextReaderCase{"LongLineFromAFile", true, longLine, std::string(240, 'a')}),
    CaseName{});

}  // namespace
