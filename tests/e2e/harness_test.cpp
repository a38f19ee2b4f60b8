// The harness against small shell commands and helpers, so that a failing
// program test points at the program and not at the harness.
#include "harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace e2e;

// This binary doubles as a child program when E2E_HARNESS_HELPER names a helper;
// it is built like the program under test, sanitizers included.
void printClock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    std::printf("%02d:%02d:%02d\n", local.tm_hour, local.tm_min, local.tm_sec);
    // The helper process leaves through _exit, which does not flush stdio, so without this the
    // text would be lost whenever stdout is buffered.
    std::fflush(stdout);
}

// Initialising this constant runs before main, so a process started with the variable set does its
// helper work and ends without GoogleTest ever seeing it. With the variable unset the lambda
// returns false and the tests run as usual.
const bool helperRan = [] {
    const char* helper = std::getenv("E2E_HARNESS_HELPER");
    if (!helper) return false;
    std::string name = helper;
    if (name == "clock") {
        printClock();
        // With no descriptors poll is a plain sleep. 1200 ms is sure to cross a second boundary: a
        // first reading at 16:33:58.1 is followed by one at 16:33:59.3, and a start up to 0.8 s
        // into the second still gives neighbouring seconds.
        poll(nullptr, 0, 1200);
        printClock();
    } else if (name == "pushback") {
        // Gives bytes back to the terminal the way an ending program does.
        termios saved{};
        tcgetattr(0, &saved);
        termios raw = saved;
        cfmakeraw(&raw);
        tcsetattr(0, TCSANOW, &raw);
        // TIOCSTI queues one byte at a time as if it had been typed. It goes through the
        // terminal's input processing, so raw mode has to be on already: otherwise a CR would
        // become NL and the bytes would be echoed. An unset or empty variable pushes nothing.
        for (const char* p = std::getenv("E2E_HARNESS_PUSH"); p && *p; ++p) ioctl(0, TIOCSTI, p);
        // TCSADRAIN leaves unread input in the queue; TCSAFLUSH would throw away the bytes just
        // pushed.
        tcsetattr(0, TCSADRAIN, &saved);
    }
    // An unknown helper name ends here with status 0 too, so a mistyped name shows up as missing
    // output and not as a failed exit.
    _exit(0);
}();

RunOptions helper(const std::string& name) {
    RunOptions o;
    // The link leads to the running executable, so the helper needs no path to the test binary.
    o.program = "/proc/self/exe";
    o.env["E2E_HARNESS_HELPER"] = name;
    return o;
}

RunOptions shell(const std::string& command, TerminalMode mode = TerminalMode::foregroundJob) {
    RunOptions o = RunOptions::shell(command);
    o.terminal = mode;
    return o;
}

// Test names from the cases' own names.
struct CaseName {
    // Works for any parameter type with a name field that converts to std::string. GoogleTest
    // accepts only letters, digits and underscores in these names, and they must be unique within
    // one instantiation.
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& param) const {
        return param.param.name;
    }
};

termios rawSettings() {
    termios t = saneSettings();
    cfmakeraw(&t);
    return t;
}

// ---- what the emulator shows --------------------------------------------------

TEST(HarnessScreen, CursorAddressedTextLandsAtRowAndColumn) {
    // The raw string hands the backslashes on to the shell's printf, which turns them into escape
    // bytes. Rows and columns count from 1 both in the sequence and in the harness: column 3
    // leaves two blanks in front, and five letters move the cursor to column 8.
    PtySession s(shell(R"(printf '\033[2J\033[5;3Hhello')"));
    ASSERT_TRUE(s.waitForText(5, "hello"));
    EXPECT_EQ(s.row(5), "  hello");
    EXPECT_EQ(s.text(5, 3, 5), "hello");
    // row() drops the blanks at the end of a line, while this keeps the full width of the screen.
    EXPECT_EQ(s.rowUntrimmed(5).size(), 80u);
    EXPECT_EQ(s.row(4), "");
    EXPECT_EQ(s.cursor(), (Position{5, 8}));
    EXPECT_TRUE(s.waitExit().exitedWith(0));
    EXPECT_NE(s.rawOutput().find("\033[5;3Hhello"), std::string::npos);
}

TEST(HarnessScreen, NonAsciiGlyphsAndColoursAreReadBack) {
    // The three octal bytes are the UTF-8 form of one glyph that takes one cell, so X and Y land
    // in columns 2 and 3. SGR 31 and 44 select palette entries 1 and 4; 1 and 7 are bold and
    // reverse.
    PtySession s(shell(R"(printf '\342\230\272\033[31;44mX\033[0m\033[1;7mY\033[0m')"));
    ASSERT_TRUE(s.waitExit().exitedWith(0));
    EXPECT_EQ(s.row(1), "☺XY");
    Cell plain = s.cell(1, 1);
    EXPECT_EQ(plain.text, "☺");
    EXPECT_TRUE(plain.fg.isDefault);
    EXPECT_TRUE(plain.bg.isDefault);
    Cell coloured = s.cell(1, 2);
    EXPECT_FALSE(coloured.fg.isDefault);
    EXPECT_EQ(coloured.fg.index, 1);
    EXPECT_EQ(coloured.bg.index, 4);
    Cell styled = s.cell(1, 3);
    EXPECT_TRUE(styled.bold);
    EXPECT_TRUE(styled.reverse);
    EXPECT_TRUE(styled.fg.isDefault);
    // A cell that was never written reads as a space, not as an empty string.
    EXPECT_EQ(s.cell(1, 4).text, " ");
}

// Terminal state that is not in the cells, tracked from what the program sent.
struct StateCase {
    const char* name;
    // The text is placed between single quotes as the format itself, so it must hold no single
    // quote, and a percent sign would start a conversion.
    const char* output;  // printf format
    std::function<void(const PtySession&)> check;
};

class HarnessTerminalState : public ::testing::TestWithParam<StateCase> {};

TEST_P(HarnessTerminalState, IsTracked) {
    PtySession s(shell(std::string("printf '") + GetParam().output + "'"));
    // Checking only after the exit means the state reflects the complete output and not a part of
    // it.
    ASSERT_TRUE(s.waitExit().exitedWith(0));
    GetParam().check(s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HarnessTerminalState,
    ::testing::Values(StateCase{"Fresh", "",
                                [](const PtySession& s) {
                                    EXPECT_TRUE(s.cursorVisible());
                                    EXPECT_EQ(s.bellCount(), 0);
                                    EXPECT_FALSE(s.altScreen());
                                }},
                      StateCase{"HiddenCursor", R"(\033[?25l)",
                                [](const PtySession& s) { EXPECT_FALSE(s.cursorVisible()); }},
                      StateCase{"ShownAgain", R"(\033[?25l\033[?25h)",
                                [](const PtySession& s) { EXPECT_TRUE(s.cursorVisible()); }},
                      StateCase{"Bells", R"(\a\a\a)",
                                [](const PtySession& s) { EXPECT_EQ(s.bellCount(), 3); }},
                      StateCase{"UnderlineCursor", R"(\033[4 q)",
                                [](const PtySession& s) {
                                    // Parameter 4 asks for a steady underline and 5, in the next
                                    // case, for a blinking bar, so the two cases cover both blink
                                    // states as well as both shapes.
                                    EXPECT_EQ(s.cursorShape(), VTERM_PROP_CURSORSHAPE_UNDERLINE);
                                    EXPECT_FALSE(s.cursorBlink());
                                }},
                      StateCase{"BarCursor", R"(\033[5 q)",
                                [](const PtySession& s) {
                                    EXPECT_EQ(s.cursorShape(), VTERM_PROP_CURSORSHAPE_BAR_LEFT);
                                    EXPECT_TRUE(s.cursorBlink());
                                }},
                      StateCase{"AlternateScreen", R"(\033[?1049h)",
                                [](const PtySession& s) { EXPECT_TRUE(s.altScreen()); }}),
    CaseName{});

TEST(HarnessScreen, LinesScrolledOffTheTopAreKept) {
    RunOptions o = shell("seq 1 30");
    o.rows = 10;
    PtySession s(o);
    ASSERT_TRUE(s.waitExit().exitedWith(0));
    // 30 lines and a final newline leave 21 above a 10-row screen.
    ASSERT_EQ(s.scrollback().size(), 21u) << s.screenDump();
    EXPECT_EQ(s.scrollback().front(), "1");
    EXPECT_EQ(s.scrollback().back(), "21");
    EXPECT_EQ(s.row(1), "22");
    // The newline after 30 moved the cursor on to row 10, so the last number stands one row above
    // the bottom.
    EXPECT_EQ(s.row(9), "30");
}

// The program moves to row 3, column 7 and asks where the cursor is. The answer, ESC [ 3 ; 7 R, is
// six bytes long, which is what both min 6 and head -c 6 count on; another position with more
// digits needs both changed. ESC is turned into E so that the answer can be printed as text and is
// not obeyed as a sequence.
TEST(HarnessScreen, CursorPositionQueriesAreAnswered) {
    // The reply has no line end, so the child reads it in non-canonical mode.
    PtySession s(shell(R"(stty -icanon -echo min 6; printf '\033[3;7H\033[6n'; )"
                       R"(r=$(head -c 6 | tr '\033' E); printf '\033[1;1H%s' "$r")"));
    EXPECT_TRUE(s.waitForText(1, "E[3;7R"));
}

struct SizeCase {
    int rows, cols;
};

class HarnessWindowSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HarnessWindowSize, ChildSeesTheRequestedSize) {
    RunOptions o = shell("stty size");
    o.rows = GetParam().rows;
    o.cols = GetParam().cols;
    o.out = Redirect::pipe();  // a 1 x 1 screen cannot show the answer
    PtySession s(o);
    ASSERT_TRUE(s.waitExit().exitedWith(0));
    // The bytes come through a pipe, so no terminal output processing puts a CR before the
    // newline.
    EXPECT_EQ(s.stdoutBytes(), std::to_string(o.rows) + " " + std::to_string(o.cols) + "\n");
    EXPECT_EQ(s.rowUntrimmed(1).size(), static_cast<std::size_t>(o.cols));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HarnessWindowSize,
                         ::testing::Values(SizeCase{25, 80}, SizeCase{1, 1}, SizeCase{50, 132},
                                           SizeCase{255, 255}));

TEST(HarnessScreen, ResizeSignalsTheChildAndResizesTheEmulator) {
    // A shell runs a trap only after its current foreground command has ended, so the loop sleeps
    // in short steps; one long sleep would hold the answer back.
    PtySession s(shell("trap 'stty size' WINCH; echo ready; while :; do sleep 0.02; done"));
    // The word is printed after the trap is set, so the resize below cannot arrive before the
    // shell is ready to handle it.
    ASSERT_TRUE(s.waitForText(1, "ready"));
    s.resize(12, 40);
    EXPECT_TRUE(s.waitForScreenText("12 40"));
    EXPECT_EQ(s.rows(), 12);
    EXPECT_EQ(s.rowUntrimmed(1).size(), 40u);
}

TEST(HarnessScreen, FailedWaitEndsAtItsDeadlineAndShowsTheScreen) {
    PtySession s(shell("echo visible; sleep 30"));
    ASSERT_TRUE(s.waitForText(1, "visible"));
    auto start = std::chrono::steady_clock::now();
    auto result = s.waitForText(2, "never", 200ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result);
    // The lower limit shows that the wait did not give up early. The upper one is far above 200 ms
    // so that a busy machine does not fail the test.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    // The failure message must carry the screen, each row led by its number and a bar, since that
    // is what explains a timeout in a program test.
    EXPECT_NE(std::string(result.message()).find("  1|visible"), std::string::npos)
        << result.message();
}

// ---- keys ---------------------------------------------------------------------

TEST(HarnessKeys, SentBytesReachTheChild) {
    PtySession s(shell("stty raw -echo; head -c 5 | od -An -tx1"));
    // Keys sent before the switch to raw mode could still be echoed by the cooked terminal and mix
    // with the output of od.
    ASSERT_TRUE(s.waitForRawMode());
    s.send(key::f10);
    EXPECT_TRUE(s.waitForScreenText("1b 5b 32 31 7e"));
    EXPECT_TRUE(s.waitExit().exitedWith(0));
}

TEST(HarnessKeys, CookedTerminalEchoesAndDeliversLines) {
    PtySession s(shell("read line; echo \"got $line\""));
    // No wait is needed first: the terminal queues the line until the shell reads it. Its echo
    // fills row 1, and the shell's answer follows on row 2.
    s.send("abc");
    s.send(key::enter);
    EXPECT_TRUE(s.waitForText(2, "got abc"));
    EXPECT_EQ(s.row(1), "abc");
    EXPECT_TRUE(s.waitExit().exitedWith(0));
}

// The key constants must be what a real emulator sends, or a test would feed the
// program sequences that no user's terminal produces.
struct KeyCase {
    const char* name;
    // Only a view is stored, so the bytes must outlive the registered cases, as string literals
    // do.
    std::string_view bytes;
    std::function<void(PtySession&)> press;
};

class HarnessKeyBytes : public ::testing::TestWithParam<KeyCase> {};

// The child never reads its input, so whatever the emulator produces for the key stays queued in
// the terminal, where readBackInput can fetch it for comparison with the constant.
TEST_P(HarnessKeyBytes, MatchTheEmulator) {
    RunOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    // Cooked settings would spoil the comparison: CR would arrive as NL, Ctrl-C and Ctrl-Z would
    // become signals, Ctrl-S and Ctrl-Q would be taken for flow control, and unfinished lines
    // would be held back.
    o.initialSettings = rawSettings();
    PtySession s(o);
    GetParam().press(s);
    std::string got;
    ASSERT_TRUE(s.waitFor(
        [&] {
            got += s.readBackInput();
            // A sequence may arrive in pieces, so they are collected until there are enough bytes.
            // Surplus bytes end the wait as well and are then caught by the exact comparison.
            return got.size() >= GetParam().bytes.size();
        },
        2s));
    EXPECT_EQ(got, GetParam().bytes);
}

KeyCase keyCase(const char* name, std::string_view bytes, int k,
                VTermModifier mod = VTERM_MOD_NONE) {
    // VTERM_KEY_FUNCTION(n) yields an integer and not an enumerator, which is why the key is taken
    // as int and cast here.
    return {name, bytes, [k, mod](PtySession& s) { s.sendKey(static_cast<VTermKey>(k), mod); }};
}

KeyCase charCase(const char* name, std::string_view bytes, char c) {
    // The plain letter is passed and the emulator applies Ctrl to it: 'c' is 0x63, and its low
    // five bits give 0x03.
    return {name, bytes, [c](PtySession& s) { s.sendChar(std::uint32_t(c), VTERM_MOD_CTRL); }};
}

INSTANTIATE_TEST_SUITE_P(
    Keys, HarnessKeyBytes,
    ::testing::Values(
        keyCase("Enter", key::enter, VTERM_KEY_ENTER), keyCase("Tab", key::tab, VTERM_KEY_TAB),
        keyCase("Backspace", key::backspace, VTERM_KEY_BACKSPACE),
        keyCase("Escape", key::escape, VTERM_KEY_ESCAPE), keyCase("Up", key::up, VTERM_KEY_UP),
        keyCase("Down", key::down, VTERM_KEY_DOWN), keyCase("Right", key::right, VTERM_KEY_RIGHT),
        keyCase("Left", key::left, VTERM_KEY_LEFT), keyCase("Home", key::home, VTERM_KEY_HOME),
        keyCase("End", key::end, VTERM_KEY_END), keyCase("Insert", key::insert, VTERM_KEY_INS),
        keyCase("Delete", key::del, VTERM_KEY_DEL),
        keyCase("PageUp", key::pageUp, VTERM_KEY_PAGEUP),
        keyCase("PageDown", key::pageDown, VTERM_KEY_PAGEDOWN),
        keyCase("F1", key::f1, VTERM_KEY_FUNCTION(1)),
        keyCase("F2", key::f2, VTERM_KEY_FUNCTION(2)),
        keyCase("F3", key::f3, VTERM_KEY_FUNCTION(3)),
        keyCase("F4", key::f4, VTERM_KEY_FUNCTION(4)),
        keyCase("F5", key::f5, VTERM_KEY_FUNCTION(5)),
        keyCase("F6", key::f6, VTERM_KEY_FUNCTION(6)),
        keyCase("F7", key::f7, VTERM_KEY_FUNCTION(7)),
        keyCase("F8", key::f8, VTERM_KEY_FUNCTION(8)),
        keyCase("F9", key::f9, VTERM_KEY_FUNCTION(9)),
        keyCase("F10", key::f10, VTERM_KEY_FUNCTION(10)),
        keyCase("F11", key::f11, VTERM_KEY_FUNCTION(11)),
        keyCase("F12", key::f12, VTERM_KEY_FUNCTION(12)),
        keyCase("CtrlF10", "\x1b[21;5~", VTERM_KEY_FUNCTION(10), VTERM_MOD_CTRL),
        charCase("CtrlC", key::ctrlC, 'c'), charCase("CtrlQ", key::ctrlQ, 'q'),
        charCase("CtrlS", key::ctrlS, 's'), charCase("CtrlZ", key::ctrlZ, 'z')),
    CaseName{});

// ---- what is left in the terminal ----------------------------------------------

TEST(HarnessReadBack, UnreadTypeAheadStaysForTheNextReader) {
    PtySession s(shell("sleep 0.3"));
    s.send("line one\rpart");
    ASSERT_TRUE(s.waitExit().exitedWith(0));
    // ICRNL of the cooked terminal turned CR into NL; the unfinished line counts too.
    EXPECT_EQ(s.readBackInput(), "line one\npart");
    // Reading back takes the bytes out of the queue, so a second call finds nothing.
    EXPECT_EQ(s.readBackInput(), "");
    // Fetching the input must also leave the terminal settings as they were.
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
}

TEST(HarnessReadBack, BytesPushedBackInRawModeAreReadable) {
    RunOptions o = helper("pushback");
    o.env["E2E_HARNESS_PUSH"] = "xyz\r";
    PtySession s(o);
    ASSERT_TRUE(s.waitExit().exitedWith(0));
    // The CR is unchanged, unlike in the test above, because the helper was in raw mode when it
    // pushed the byte.
    EXPECT_EQ(s.readBackInput(), "xyz\r");
    EXPECT_FALSE(s.screenContains("xyz")) << "pushed bytes must not be echoed";
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
}

// ---- terminal settings ----------------------------------------------------------

TEST(HarnessSettings, StartCookedAndSane) {
    PtySession s(shell("stty -a; sleep 30"));
    ASSERT_TRUE(s.waitForScreenText("icanon"));
    EXPECT_TRUE(sameSettings(saneSettings(), s.expectedInitialSettings()));
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    // Whole words are compared because stty shows a cleared flag with a minus: a search for the
    // substring echo would also accept -echo.
    std::set<std::string> words;
    std::istringstream screen(s.screenText());
    for (std::string w; screen >> w;) words.insert(w);
    for (const char* flag : {"icanon", "echo", "isig", "ixon", "icrnl", "opost", "onlcr"})
        EXPECT_TRUE(words.count(flag)) << flag << "\n" << s.screenDump();
}

TEST(HarnessSettings, ChangesWhileRunningAreSeen) {
    PtySession s(shell("stty raw -echo; sleep 30"));
    ASSERT_TRUE(s.waitForRawMode());
    termios now = s.terminalSettings();
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_FALSE(sameSettings(s.expectedInitialSettings(), now));
}

TEST(HarnessSettings, ChangeLeftBehindIsReportedByName) {
    PtySession s(shell("stty -ixon -echo"));
    ASSERT_TRUE(s.waitExit().exitedWith(0));
    // The order of the arguments matters: a flag set in the first and clear in the second is
    // reported as lost.
    auto result = sameSettings(s.expectedInitialSettings(), s.terminalSettings());
    ASSERT_FALSE(result);
    std::string message = result.message();
    EXPECT_NE(message.find("iflag: lost IXON"), std::string::npos) << message;
    EXPECT_NE(message.find("lflag: lost ECHO"), std::string::npos) << message;
}

TEST(HarnessSettings, ChosenInitialSettingsAreWhatTheChildFinds) {
    RunOptions o = shell("stty -a");
    termios t = saneSettings();
    // IXON is the one flag that differs from the defaults, so a child started with the defaults
    // would show ixon without the minus.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    o.initialSettings = t;
    PtySession s(o);
    ASSERT_TRUE(s.waitExit().exitedWith(0));
    EXPECT_TRUE(s.screenContains(" -ixon")) << s.screenDump();
    EXPECT_TRUE(sameSettings(t, s.expectedInitialSettings()));
}

// ---- how it ended ---------------------------------------------------------------

struct ExitCase {
    const char* name;
    const char* command;
    // Used only when signal is 0; the signal cases hold -1 here, which no exit status can equal.
    int code;
    int signal;
};

const ExitCase exitCases[] = {
    {"Zero", "exit 0", 0, 0},
    {"Code", "exit 3", 3, 0},
    {"Code255", "exit 255", 255, 0},
    {"Term", "kill -TERM $$", -1, SIGTERM},
    {"Hup", "kill -HUP $$", -1, SIGHUP},
    {"Kill", "kill -KILL $$", -1, SIGKILL},
};

void expectExit(const Exit& e, const ExitCase& c) {
    // A program killed by a signal counts as exited too; killedBy and exitedWith tell the two
    // endings apart.
    EXPECT_TRUE(e.exited) << c.name;
    if (c.signal)
        EXPECT_TRUE(e.killedBy(c.signal)) << c.name << ": " << e;
    else
        EXPECT_TRUE(e.exitedWith(c.code)) << c.name << ": " << e;
}

struct ModeName {
    std::string operator()(const ::testing::TestParamInfo<TerminalMode>& param) const {
        switch (param.param) {
            case TerminalMode::foregroundJob:
                return "ForegroundJob";
            case TerminalMode::sessionLeader:
                return "SessionLeader";
            case TerminalMode::notControlling:
                // Leaves the switch for the return below, so every path returns a name. A new mode
                // without its own case would also be called NotControlling, and GoogleTest refuses
                // duplicate names.
                break;
        }
        return "NotControlling";
    }
};

class HarnessExit : public ::testing::TestWithParam<TerminalMode> {};

TEST_P(HarnessExit, CodeAndSignalAreReported) {
    // The cases share one test per terminal mode, so expectExit puts the case name into its
    // messages. Each round starts a fresh session.
    for (const auto& c : exitCases) {
        PtySession s(shell(c.command, GetParam()));
        expectExit(s.waitExit(), c);
    }
}

TEST_P(HarnessExit, SignalFromTheTestEndsTheProgram) {
    RunOptions o;
    o.program = "sleep";
    o.args = {"30"};
    o.terminal = GetParam();
    PtySession s(o);
    // A wait that runs out reports an Exit that is not exited, which shows here that the program
    // was still running before the signal.
    EXPECT_FALSE(s.waitExit(100ms).exited);
    s.kill(SIGTERM);
    EXPECT_TRUE(s.waitExit().killedBy(SIGTERM));
}

TEST_P(HarnessExit, ClosingTheTerminalHangsUpTheProgram) {
    PtySession s(shell("echo up; sleep 30", GetParam()));
    // Makes sure the shell has started and is using the terminal before it is closed.
    ASSERT_TRUE(s.waitForText(1, "up"));
    s.hangUp();
    if (GetParam() == TerminalMode::notControlling) {
        // Not its controlling terminal: no hang-up signal reaches it.
        EXPECT_FALSE(s.waitExit(300ms).exited);
        return;
    }
    EXPECT_TRUE(s.waitExit().killedBy(SIGHUP)) << s.exitStatus();
}

TEST_P(HarnessExit, DestructorKillsAndReaps) {
    pid_t pid = -1;
    {
        PtySession s(shell("sleep 30", GetParam()));
        pid = s.pid();
        // kill gives 0 and -1 a wider meaning, the caller's own group and every process it may
        // signal, so the calls below need a real pid.
        ASSERT_GT(pid, 0);
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    // Under the holding shell the orphaned job is reaped by init, a moment later.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 10);
    // Signal 0 only asks whether the pid exists, and a zombie still does. Failure here therefore
    // means that the program was reaped and not merely killed.
    EXPECT_NE(::kill(pid, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, HarnessExit,
                         ::testing::Values(TerminalMode::foregroundJob, TerminalMode::sessionLeader,
                                           TerminalMode::notControlling),
                         ModeName{});

TEST(HarnessExitErrors, MissingProgramThrows) {
    RunOptions o;
    o.program = "/nonexistent/program";
    // The braces matter: PtySession(o) as a statement would declare a new variable called o
    // instead of building a session from the options.
    EXPECT_THROW(PtySession{o}, std::runtime_error);
    EXPECT_THROW(runPiped(o), std::runtime_error);
}

// ---- sessions and job control ---------------------------------------------------

TEST(HarnessSession, ForegroundJobRunsUnderASessionLeader) {
    RunOptions o;
    o.program = "sleep";
    o.args = {"30"};
    PtySession s(o);
    EXPECT_EQ(s.foregroundGroup(), s.pid());
    EXPECT_EQ(getpgid(s.pid()), s.pid());
    // The program leads its own group, which holds the terminal's foreground, but another process
    // leads the session, as when a shell starts a job.
    EXPECT_NE(getsid(s.pid()), s.pid());
}

TEST(HarnessSession, SessionLeaderOwnsTheTerminal) {
    RunOptions o;
    o.program = "sleep";
    o.args = {"30"};
    o.terminal = TerminalMode::sessionLeader;
    PtySession s(o);
    EXPECT_EQ(s.foregroundGroup(), s.pid());
    EXPECT_EQ(getsid(s.pid()), s.pid());
}

TEST(HarnessSession, WithoutControllingTerminalStreamsAreStillTerminals) {
    // Opening /dev/tty fails for a process without a controlling terminal. The attempt is made in
    // a subshell because a failed redirection on the special builtin : may end the shell that runs
    // it.
    PtySession s(
        shell("if (: </dev/tty) 2>/dev/null; then echo ctty; else echo no ctty; fi; "
              "[ -t 2 ] && echo stderr is a terminal",
              TerminalMode::notControlling));
    ASSERT_TRUE(s.waitExit().exitedWith(0));
    EXPECT_TRUE(s.screenContains("no ctty")) << s.screenDump();
    EXPECT_TRUE(s.screenContains("stderr is a terminal")) << s.screenDump();
}

TEST(HarnessSession, StopAndContinueAreSeen) {
    struct {
        TerminalMode mode;
        // SIGSTOP can be neither caught nor ignored, so it works in either mode.
        int stopSignal;  // the orphaned group of a session leader ignores SIGTSTP
    } cases[] = {{TerminalMode::foregroundJob, SIGTSTP}, {TerminalMode::sessionLeader, SIGSTOP}};
    for (const auto& c : cases) {
        RunOptions o;
        o.program = "sleep";
        o.args = {"30"};
        o.terminal = c.mode;
        PtySession s(o);
        s.kill(c.stopSignal);
        ASSERT_TRUE(s.waitFor([&] { return s.stopped(); }));
        EXPECT_EQ(s.stopSignal(), c.stopSignal);
        s.kill(SIGCONT);
        ASSERT_TRUE(s.waitFor([&] { return !s.stopped(); }));
        // Being continued must not be mistaken for having ended; the session's destructor then
        // clears the program away.
        EXPECT_TRUE(s.running());
    }
}

// ---- redirected streams ---------------------------------------------------------

TEST(HarnessStreams, PipeCapturesStdoutBesideTheScreen) {
    // /dev/tty names the controlling terminal whatever stdout is, so the second line reaches the
    // screen although stdout is a pipe. stderr is not redirected and follows on row 2.
    RunOptions o = shell("echo to-pipe; echo to-screen >/dev/tty; echo to-err >&2");
    o.out = Redirect::pipe();
    PtySession s(o);
    ASSERT_TRUE(s.waitExit().exitedWith(0));
    EXPECT_EQ(s.stdoutBytes(), "to-pipe\n");
    EXPECT_EQ(s.row(1), "to-screen");
    EXPECT_EQ(s.row(2), "to-err");
}

TEST(HarnessStreams, FilesReplaceStandardStreams) {
    TempDir dir;
    writeFile(dir.file("in"), "from file\n");
    RunOptions o = shell("cat; echo done >/dev/tty");
    o.in = Redirect::file(dir.file("in"));
    o.out = Redirect::file(dir.file("out"));
    PtySession s(o);
    ASSERT_TRUE(s.waitExit().exitedWith(0));
    EXPECT_EQ(readFile(dir.file("out")), "from file\n");
    EXPECT_EQ(s.row(1), "done");
}

TEST(HarnessStreams, RunPipedSeparatesStreamsAndHasNoTerminal) {
    // If the child could open a terminal, tty would follow out in the captured stdout and fail the
    // exact comparison. The first printf to stderr ends without a newline, so both messages form
    // one line.
    PipedResult r = runPiped(RunOptions::shell(
        "printf out; printf err >&2; if (: </dev/tty) 2>/dev/null; then echo tty; fi; "
        "[ -t 0 ] || echo ' stdin not a terminal' >&2; exit 4"));
    EXPECT_TRUE(r.exit.exitedWith(4)) << r.exit;
    EXPECT_EQ(r.stdoutBytes, "out");
    EXPECT_EQ(r.stderrBytes, "err stdin not a terminal\n");
}

TEST(HarnessStreams, RunPipedFeedsStdinAndSetsTheEnvironment) {
    RunOptions o = RunOptions::shell("cat; echo \"$TERM $E2E_EXTRA ${HOME-unset}\"");
    o.in = Redirect::pipe("fed\n");
    o.env["E2E_EXTRA"] = "extra";
    // An empty optional removes the variable instead of setting it to an empty string. The shell
    // expression ${HOME-unset}, without a colon, tells these apart: an empty HOME would print
    // nothing.
    o.env["HOME"] = std::nullopt;
    PipedResult r = runPiped(o);
    EXPECT_TRUE(r.exit.exitedWith(0)) << r.exit;
    EXPECT_EQ(r.stdoutBytes, "fed\nxterm-256color extra unset\n");
}

TEST(HarnessStreams, RunPipedKillsAtItsTimeout) {
    // exec makes sleep take the shell's place, so no separate child is left that could hold the
    // output pipe open after the shell is killed.
    RunOptions o = RunOptions::shell("echo started; exec sleep 30");
    o.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    PipedResult r = runPiped(o);
    // Running into the timeout is reported as not exited, although the program has been stopped;
    // output from before that is kept.
    EXPECT_FALSE(r.exit.exited);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.stdoutBytes, "started\n");
}

TEST(HarnessStreams, ClosedReaderGivesTheChildSigpipe) {
    // The harness ignores SIGPIPE for itself; the child must not inherit that.
    RunOptions o = RunOptions::shell("read x; echo after");
    o.in = Redirect::pipe();
    Process p(o);
    // The order is essential: the child waits in read until it gets its line, so stdout has surely
    // lost its reader by the time echo writes. With SIGPIPE ignored, which exec would pass on,
    // echo would merely fail and the shell would exit by itself.
    p.closeStdout();
    p.writeStdin("go\n");
    EXPECT_TRUE(p.waitExit().killedBy(SIGPIPE)) << p.exitStatus();
}

TEST(HarnessStreams, ClosedDescriptorIsClosedInTheChild) {
    // The answer goes to stderr because stdout is the stream under test; /dev/fd/1 exists only
    // while descriptor 1 is open.
    RunOptions o =
        RunOptions::shell("if [ -e /dev/fd/1 ]; then echo open >&2; else echo closed >&2; fi");
    o.out = Redirect::closed();
    PipedResult r = runPiped(o);
    EXPECT_EQ(r.stderrBytes, "closed\n");
}

// ---- faked clock ----------------------------------------------------------------

TEST(HarnessFakeTime, ClockStartsAtTheGivenTime) {
    RunOptions o;
    o.program = "/bin/date";
    // The seconds are left out because the faked clock keeps running while date starts.
    o.args = {"+%Y-%m-%d %H:%M"};
    o.fakeTime = "@2026-12-22 16:33:58";
    PipedResult r = runPiped(o);
    EXPECT_TRUE(r.exit.exitedWith(0)) << r.exit << r.stderrBytes;
    EXPECT_EQ(r.stdoutBytes, "2026-12-22 16:33\n");
}

TEST(HarnessFakeTime, ClockRunsOnInASanitizedProgram) {
    RunOptions o = helper("clock");
    o.fakeTime = "@2026-12-22 16:33:58";
    PtySession s(o);
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.row(1), "16:33:58");
    // The second reading must have moved on by one second, so a clock frozen at the given time
    // would fail here.
    EXPECT_EQ(s.row(2), "16:33:59");
}

}  // namespace
