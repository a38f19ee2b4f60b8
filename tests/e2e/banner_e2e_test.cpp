// Start-up, the banner and the ending it leads to, and what the program makes of
// hostile input from outside: odd arguments, odd terminals, odd locales.
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;

const std::string title = std::string(18, ' ') + "Wendrop v.1.0";
const std::string quitLine = "F10 will quit the program.";
const std::string usageLine1 = "Type in the time you want to exit this job after the job...";
const std::string usageLine2 = "type torvanel 16:34 if you want to exit this job at 4:34 p.m.";
const std::string usagePrompt = "Hit enter to exit the program....";
// A target the clock never writes: the program waits until F10.
const std::string neverTarget = "99:99";

struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& param) const {
        return param.param.name;
    }
};

RunOptions run(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    return o;
}

std::string trimRight(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    return s;
}

bool isClock(const std::string& s) {
    static const std::regex clock(R"([0-9]{2}:[0-9]{2}:[0-9]{2})");
    return std::regex_match(s, clock);
}

// Row 1 of an 80-column screen while the program waits for target.
::testing::AssertionResult statusLineReads(const std::string& row, const std::string& target) {
    std::string expectedTail = trimRight("...exiting at: " + target);
    if (row.size() >= 21 && row.compare(0, 13, "Time is now: ") == 0 &&
        isClock(row.substr(13, 8)) && row.substr(21) == expectedTail)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "status line \"" << row << "\", expected \"Time is now: "
           << "hh:mm:ss" << expectedTail << "\"";
}

bool plainAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Rows 2 to 25 of an 80 x 25 screen as the banner leaves them.
::testing::AssertionResult bannerShown(const PtySession& s) {
    std::string wrong;
    for (int r = 2; r <= 25; ++r) {
        std::string got = s.row(r);
        bool ok = r == 7    ? got == title
                  : r == 17 ? !got.empty() && got.size() <= 65 && plainAscii(got)
                  : r == 21 ? got == quitLine
                            : got.empty();
        if (!ok) wrong += " " + std::to_string(r);
    }
    if (wrong.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "banner rows wrong:" << wrong << "\n" << s.screenDump();
}

// The notice on row 17 as the program shows it on an 80-column terminal; the
// other layouts and the redirected file are checked against it.
const std::string& noticeLine() {
    static const std::string notice = [] {
        PtySession s(run({neverTarget}));
        if (!s.waitForText(21, quitLine)) return std::string("<no banner>");
        std::string n = s.row(17);
        s.send(key::f10);
        s.waitExit();
        return n;
    }();
    return notice;
}

// The banner as redirected standard output gets it.
std::string bannerBytes() {
    std::string out;
    for (int i = 0; i < 6; ++i) out += "\r\n";
    out += title + "\r\n";
    for (int i = 0; i < 9; ++i) out += "\r\n";
    out += noticeLine() + "\r\n";
    for (int i = 0; i < 3; ++i) out += "\r\n";
    return out + quitLine + "\r\n";
}

// A redirected file: the banner, then nothing but whole status lines for target.
// The clocks of the status lines go to clocks.
::testing::AssertionResult redirectedFileHolds(const std::string& file, const std::string& target,
                                               std::vector<std::string>& clocks) {
    clocks.clear();
    if (file.find('\x1b') != std::string::npos)
        return ::testing::AssertionFailure() << "escape byte in the file:\n" << file;
    std::string banner = bannerBytes();
    if (file.compare(0, banner.size(), banner) != 0)
        return ::testing::AssertionFailure() << "the file does not begin with the banner:\n"
                                             << file;
    std::size_t at = banner.size();
    while (at < file.size()) {
        std::size_t end = file.find("\r\n", at);
        if (end == std::string::npos)
            return ::testing::AssertionFailure() << "unfinished line at the end:\n"
                                                 << file.substr(at);
        std::string line = file.substr(at, end - at);
        if (line.size() < 21 || line.compare(0, 13, "Time is now: ") != 0 ||
            !isClock(line.substr(13, 8)) || line.substr(21) != "...exiting at: " + target)
            return ::testing::AssertionFailure() << "not a status line: \"" << line << "\"";
        clocks.push_back(line.substr(13, 8));
        at = end + 2;
    }
    return ::testing::AssertionSuccess();
}

// Waits until row 1 shows another clock than it does now: the loop still runs.
::testing::AssertionResult clockTicks(PtySession& s) {
    std::string before = s.row(1);
    return s.waitFor([&] { return s.row(1) != before; }, 5s);
}

void endWithF10(PtySession& s) {
    s.send(key::f10);
    Exit e = s.waitExit();
    EXPECT_TRUE(e.exitedWith(0)) << e << "\n" << s.screenDump();
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    EXPECT_TRUE(s.cursorVisible());
}

// ---- the banner on the terminal -----------------------------------------------

TEST(BannerScreen, WaitsWithBannerAndStatusLineAndF10EndsWhereTheShellGoesOn) {
    RunOptions o = run({neverTarget});
    o.fakeTime = "@2026-12-22 10:00:00";
    PtySession s(o);
    ASSERT_TRUE(s.waitForText(1, "...exiting at: " + neverTarget));
    ASSERT_TRUE(s.waitForText(21, quitLine));

    EXPECT_TRUE(statusLineReads(s.row(1), neverTarget));
    EXPECT_EQ(s.row(1).substr(0, 20), "Time is now: 10:00:0");
    EXPECT_TRUE(bannerShown(s));
    // Hidden, but where the next text would go: below the banner.
    EXPECT_EQ(s.cursor(), (Position{22, 1})) << "while waiting";
    EXPECT_FALSE(s.cursorVisible());
    EXPECT_FALSE(s.altScreen());

    // Raw while it waits: keys arrive one by one, unechoed, and never as signals.
    termios t = s.terminalSettings();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << describeSettings(t);
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL | INLCR | IGNCR), 0u) << describeSettings(t);
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << describeSettings(t);

    endWithF10(s);
    EXPECT_EQ(s.cursor(), (Position{22, 1}));
    EXPECT_EQ(s.cursorShape(), VTERM_PROP_CURSORSHAPE_BLOCK);
    EXPECT_FALSE(s.altScreen());
    // What it drew stays on the screen.
    EXPECT_EQ(s.row(7), title);
    EXPECT_EQ(s.row(21), quitLine);
    EXPECT_TRUE(statusLineReads(s.row(1), neverTarget));
}

TEST(FrameSettings, UnusualSettingsFoundAtStartComeBackExactly) {
    termios odd = saneSettings();
    odd.c_iflag = (odd.c_iflag & ~static_cast<tcflag_t>(IXON | ICRNL)) | IXANY | INLCR;
    odd.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL | ECHOE);
    odd.c_lflag |= NOFLSH;
    odd.c_cc[VERASE] = 0x08;
    odd.c_cc[VINTR] = 0x0b;
    odd.c_cc[VMIN] = 0;
    odd.c_cc[VTIME] = 3;
    RunOptions o = run({neverTarget});
    o.initialSettings = odd;
    PtySession s(o);
    // The harness reads back what the kernel kept; make sure the odd bits survived.
    ASSERT_TRUE(sameSettings(odd, s.expectedInitialSettings()));
    ASSERT_TRUE(s.waitForText(1, "...exiting at: " + neverTarget));
    endWithF10(s);
}

// ---- help words and targets -----------------------------------------------------

struct HelpCase {
    const char* name;
    std::vector<std::string> args;
};

class BannerHelpWord : public ::testing::TestWithParam<HelpCase> {};

TEST_P(BannerHelpWord, ShowsTheUsageScreenAndEnterEnds) {
    PtySession s(run(GetParam().args));
    ASSERT_TRUE(s.waitForText(9, usagePrompt));
    EXPECT_EQ(s.row(7), usageLine1);
    EXPECT_EQ(s.row(8), usageLine2);
    EXPECT_EQ(s.row(9), usagePrompt);
    EXPECT_EQ(s.cursor(), (Position{9, 34}));
    for (int r : {1, 6, 17, 21}) EXPECT_EQ(s.row(r), "") << "row " << r << "\n" << s.screenDump();
    s.send(key::enter);
    Exit e = s.waitExit();
    EXPECT_TRUE(e.exitedWith(0)) << e;
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    EXPECT_EQ(s.row(7), usageLine1);
}

INSTANTIATE_TEST_SUITE_P(Banner, BannerHelpWord,
                         ::testing::Values(HelpCase{"LowerH", {"h"}}, HelpCase{"UpperH", {"H"}},
                                           HelpCase{"LowerSlashH", {"/h"}},
                                           HelpCase{"UpperSlashH", {"/H"}},
                                           // Leading blanks of the tail are dropped.
                                           HelpCase{"BlanksAhead", {"  /h"}}),
                         CaseName{});

struct TargetCase {
    const char* name;
    std::vector<std::string> args;
    std::string shown;  // the target as row 1 shows it
};

class BannerTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(BannerTarget, IsNoHelpWordAndWaitsUntilF10) {
    PtySession s(run(GetParam().args));
    ASSERT_TRUE(s.waitForText(1, "...exiting at:"));
    ASSERT_TRUE(s.waitForText(21, quitLine));
    EXPECT_TRUE(statusLineReads(s.row(1), GetParam().shown));
    EXPECT_TRUE(bannerShown(s));
    EXPECT_FALSE(s.screenContains(usagePrompt));
    ASSERT_TRUE(clockTicks(s));
    ASSERT_TRUE(s.running());
    EXPECT_TRUE(statusLineReads(s.row(1), GetParam().shown));
    endWithF10(s);
}

INSTANTIATE_TEST_SUITE_P(
    Banner, BannerTarget,
    ::testing::Values(TargetCase{"NoArgument", {}, ""}, TargetCase{"EmptyArgument", {""}, ""},
                      TargetCase{"Help", {"HELP"}, "HELP"}, TargetCase{"DashH", {"-h"}, "-H"},
                      TargetCase{"QuestionMark", {"?"}, "?"},
                      TargetCase{"HAndMore", {"h", "x"}, "H X"},
                      // The trailing blank stays in the target, which makes it no help word.
                      TargetCase{"TrailingBlank", {"/h "}, "/H"},
                      // A tab is no blank: it stays, and the screen expands it to column 41.
                      TargetCase{"LeadingTab", {"\th"}, std::string(4, ' ') + "H"},
                      TargetCase{"MixedCase", {"Ab:cd"}, "AB:CD"}),
    CaseName{});

// ---- redirected output and no terminal ---------------------------------------------

struct RedirectCase {
    const char* name;
    std::string target;
    std::optional<std::string> fakeTime;
    bool endByF10;
};

class FrameRedirectedOutput : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(FrameRedirectedOutput, FileGetsPlainLinesAndTheTerminalNone) {
    const RedirectCase& c = GetParam();
    TempDir dir;
    RunOptions o = run({c.target});
    o.out = Redirect::file(dir.file("out"));
    o.fakeTime = c.fakeTime;
    PtySession s(o);
    if (c.endByF10) {
        ASSERT_TRUE(s.waitFor([&] {
            return readFile(dir.file("out")).find("exiting at: " + c.target + "\r\n") !=
                   std::string::npos;
        }));
        ASSERT_TRUE(s.waitForRawMode());
        s.send(key::f10);
    }
    Exit e = s.waitExit();
    EXPECT_TRUE(e.exitedWith(0)) << e;
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    EXPECT_TRUE(s.cursorVisible());

    std::string file = readFile(dir.file("out"));
    std::vector<std::string> clocks;
    EXPECT_TRUE(redirectedFileHolds(file, c.target, clocks));
    EXPECT_GE(clocks.size(), 1u);
    // About one line a second, not one per pass of a busy loop.
    EXPECT_LE(clocks.size(), 15u) << file;
    if (!c.endByF10 && !clocks.empty()) {
        EXPECT_EQ(clocks.back().substr(0, 7), "16:34:0");
    }

    // The texts went to the file only; the screen was cleared and the model's
    // cursor never left row 1, column 1.
    EXPECT_FALSE(s.screenContains("Wendrop")) << s.screenDump();
    EXPECT_FALSE(s.screenContains("Time is now")) << s.screenDump();
    EXPECT_EQ(s.cursor(), (Position{1, 1}));
}

INSTANTIATE_TEST_SUITE_P(Frame, FrameRedirectedOutput,
                         ::testing::Values(RedirectCase{"F10", neverTarget, std::nullopt, true},
                                           RedirectCase{"TargetMinute", "16:34",
                                                        "@2026-12-22 16:33:58", false}),
                         CaseName{});

TEST(FrameHeadless, EndsAtTheTargetMinuteWithAboutOneLineASecond) {
    TempDir dir;
    RunOptions o = run({"16:34"});
    o.in = Redirect::null();
    o.out = Redirect::file(dir.file("out"));
    o.fakeTime = "@2026-12-22 16:33:58";
    o.timeout = 30s;
    auto started = std::chrono::steady_clock::now();
    PipedResult r = runPiped(o);
    auto took = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(r.exit.exitedWith(0)) << r.exit << "\nstderr:\n" << r.stderrBytes;
    EXPECT_LT(took, 8s);
    EXPECT_EQ(r.stderrBytes, "");
    std::string file = readFile(dir.file("out"));
    std::vector<std::string> clocks;
    EXPECT_TRUE(redirectedFileHolds(file, "16:34", clocks));
    // Started 1.5 s before the rounded clock turns: two or three lines, give or take.
    EXPECT_GE(clocks.size(), 1u) << file;
    EXPECT_LE(clocks.size(), 8u) << file;
    ASSERT_FALSE(clocks.empty());
    EXPECT_EQ(clocks.front().substr(0, 6), "16:33:");
    EXPECT_EQ(clocks.back().substr(0, 7), "16:34:0");
}

// ---- bad input ----------------------------------------------------------------------

TEST(BadInputTail, LongArgumentIsCutTo126BytesOfTail) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string arg;
    for (std::size_t i = 0; i < 4096; ++i) arg += alphabet[i % alphabet.size()];
    // The tail is a blank and the argument: 125 bytes of it are left.
    const std::string target = upper(arg.substr(0, 125));

    PtySession s(run({arg}));
    ASSERT_TRUE(s.waitForText(3, target.substr(80)));
    // Too long for the rest of row 1, so the target starts on row 2.
    EXPECT_TRUE(statusLineReads(s.row(1), ""));
    EXPECT_EQ(s.row(2), target.substr(0, 80));
    EXPECT_EQ(s.row(3), target.substr(80));
    EXPECT_EQ(s.row(4), "");
    EXPECT_EQ(s.row(7), title);
    EXPECT_EQ(s.row(21), quitLine);
    endWithF10(s);
    EXPECT_EQ(s.cursor(), (Position{22, 1}));
}

struct GlyphCase {
    const char* name;
    std::string arg;
    std::string shown;  // UTF-8 of the code page glyphs
};

class BadInputGlyphs : public ::testing::TestWithParam<GlyphCase> {};

TEST_P(BadInputGlyphs, BytesShowAsGlyphsAndNeverAsTerminalControls) {
    PtySession s(run({GetParam().arg}));
    ASSERT_TRUE(s.waitForText(1, "...exiting at:"));
    ASSERT_TRUE(s.waitForText(21, quitLine));
    EXPECT_TRUE(statusLineReads(s.row(1), GetParam().shown)) << s.screenDump();
    // Nothing in the argument cleared, recoloured or moved anything.
    EXPECT_TRUE(bannerShown(s));
    for (int c = 1; c <= 80; ++c) {
        Cell cell = s.cell(1, c);
        EXPECT_TRUE(cell.fg.isDefault && cell.bg.isDefault && !cell.bold && !cell.reverse)
            << "column " << c;
    }
    EXPECT_EQ(s.bellCount(), 0);
    endWithF10(s);
    EXPECT_EQ(s.cursor(), (Position{22, 1}));
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, BadInputGlyphs,
    ::testing::Values(
        // 'm' is upper-cased, so the tail reads ESC [ 3 1 M: delete lines, if it got through.
        GlyphCase{"ControlAndEscape", "\x01\x1b[31m", "\u263A\u2190[31M"},
        GlyphCase{"ClearScreen", "\x1b[2J", "\u2190[2J"},
        GlyphCase{"EightBitCsi",
                  "\x9b"
                  "2J",
                  "\u00A22J"},
        GlyphCase{"Delete", "\x7f", "\u2302"}, GlyphCase{"LoneLatin1Byte", "caf\xe9", "CAF\u0398"},
        GlyphCase{"BrokenSequence", "\xc3(", "\u251C("},
        GlyphCase{"CutSequence", "\xe2\x82", "\u0393\u00E9"}),
    CaseName{});

// The banner's rows on a screen of cols columns that is tall enough for all of
// them: each text goes on in the next row where it passes the last column.
std::vector<std::string> bannerRows(int cols) {
    std::vector<std::string> texts(6);
    texts.push_back(title);
    texts.resize(texts.size() + 9);
    texts.push_back(noticeLine());
    texts.resize(texts.size() + 3);
    texts.push_back(quitLine);
    std::vector<std::string> rows;
    auto w = static_cast<std::size_t>(cols);
    for (const std::string& t : texts) {
        if (t.empty()) rows.emplace_back();
        for (std::size_t at = 0; at < t.size(); at += w) rows.push_back(trimRight(t.substr(at, w)));
    }
    return rows;
}

struct NarrowCase {
    const char* name;
    int rows;
};

class BadInputNarrowTerminal : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(BadInputNarrowTerminal, BannerAndStatusLineWrapAtTwentyColumns) {
    const int height = GetParam().rows;
    std::vector<std::string> rows = bannerRows(20);
    // The window ends above the last row; whatever does not fit has scrolled off.
    const int cursorRow = static_cast<int>(rows.size()) + 1;
    const int shift = std::max(0, cursorRow - (height - 1));

    RunOptions o = run({neverTarget});
    o.cols = 20;
    o.rows = height;
    PtySession s(o);
    ASSERT_TRUE(s.waitForText(3, "...exiting at: " + neverTarget));
    ASSERT_TRUE(s.waitForScreenText("ogram."));

    // Each part of the status line that does not fit the rest of a row starts the next.
    EXPECT_EQ(s.row(1), "Time is now:");
    EXPECT_TRUE(isClock(s.row(2))) << s.row(2);
    EXPECT_EQ(s.row(3), "...exiting at: " + neverTarget);
    for (int r = 4; r <= height; ++r) {
        auto index = static_cast<std::size_t>(r - 1 + shift);
        std::string expected = r < height && index < rows.size() ? rows[index] : "";
        EXPECT_EQ(s.row(r), expected) << "row " << r << "\n" << s.screenDump();
    }
    endWithF10(s);
    EXPECT_EQ(s.cursor(), (Position{cursorRow - shift, 1}));
}

INSTANTIATE_TEST_SUITE_P(BadInput, BadInputNarrowTerminal,
                         ::testing::Values(NarrowCase{"TallEnough", 40}, NarrowCase{"Scrolls", 25}),
                         CaseName{});

TEST(BadInputWideTerminal, ThreeHundredColumnsKeepTheLongestTargetOnRow1) {
    const std::string target(125, 'W');
    RunOptions o = run({target});
    o.cols = 300;
    PtySession s(o);
    ASSERT_TRUE(s.waitForText(1, target));
    EXPECT_TRUE(statusLineReads(s.row(1), target));
    EXPECT_EQ(s.row(2), "");
    EXPECT_EQ(s.row(7), title);
    EXPECT_EQ(s.row(21), quitLine);
    endWithF10(s);
    EXPECT_EQ(s.cursor(), (Position{22, 1}));
}

struct TermCase {
    const char* name;
    std::optional<std::string> term;
    bool draws;
};

class BadInputTerm : public ::testing::TestWithParam<TermCase> {};

TEST_P(BadInputTerm, UnsetDrawsAsXtermAndDumbDrawsNothing) {
    RunOptions o = RunOptions::shell(std::string("printf 'before\\n'; exec '") + programPath +
                                     "' " + neverTarget);
    o.env["TERM"] = GetParam().term;
    PtySession s(o);
    // The raw bytes, not the screen: the shell's line and the program's clearing
    // can arrive in one read, and then the screen never shows the line.
    ASSERT_TRUE(s.waitFor([&] { return s.rawOutput().find("before\r\n") != std::string::npos; }));
    ASSERT_TRUE(s.waitForRawMode());
    if (GetParam().draws) {
        ASSERT_TRUE(s.waitForText(21, quitLine));
        EXPECT_TRUE(statusLineReads(s.row(1), neverTarget));
        EXPECT_TRUE(bannerShown(s));
        endWithF10(s);
        EXPECT_EQ(s.cursor(), (Position{22, 1}));
        return;
    }
    // Nothing to wait for: give it time to draw a status line or two if it would.
    s.pump(1500ms);
    EXPECT_EQ(s.rawOutput(), "before\r\n");
    EXPECT_EQ(s.screenText(), "before" + std::string(24, '\n'));
    endWithF10(s);
    EXPECT_EQ(s.rawOutput(), "before\r\n");
}

INSTANTIATE_TEST_SUITE_P(BadInput, BadInputTerm,
                         ::testing::Values(TermCase{"Unset", std::nullopt, true},
                                           TermCase{"Dumb", "dumb", false}),
                         CaseName{});

struct LocaleCase {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string shown;
    bool asciiOnly;
};

class BadInputLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(BadInputLocale, CharacterSetDecidesHowBytesAreSent) {
    RunOptions o = run({"caf\xe9\x01"});
    for (const auto& [name, value] : GetParam().env) o.env[name] = value;
    PtySession s(o);
    ASSERT_TRUE(s.waitForText(1, "...exiting at:"));
    ASSERT_TRUE(s.waitForText(21, quitLine));
    EXPECT_TRUE(statusLineReads(s.row(1), GetParam().shown));
    EXPECT_TRUE(bannerShown(s));
    endWithF10(s);
    if (GetParam().asciiOnly) {
        const std::string& raw = s.rawOutput();
        auto high = std::find_if(raw.begin(), raw.end(),
                                 [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        EXPECT_EQ(high, raw.end()) << "a byte above 7Fh at offset " << (high - raw.begin());
    }
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, BadInputLocale,
    ::testing::Values(LocaleCase{"AllC", {{"LANG", "C"}, {"LC_ALL", "C"}}, "CAF??", true},
                      LocaleCase{"CtypeC",
                                 {{"LANG", "C.UTF-8"}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", "C"}},
                                 "CAF??",
                                 true},
                      LocaleCase{"CtypeUtf8",
                                 {{"LANG", "C"}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", "C.UTF-8"}},
                                 "CAF\u0398\u263A",
                                 false}),
    CaseName{});

}  // namespace
