// The built program waiting for its minute: the match itself, F10 and the keys that
// must not end it, signals from outside, the pause, long targets, headless runs and
// surroundings that fail under it (a broken standard output, a clock set or sped up).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;
using SteadyClock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::string_view bannerTitle = "                  Wendrop v.1.0";
constexpr std::string_view quitLine = "F10 will quit the program.";
constexpr Position home{22, 1};
// A faked day and minute far from every target below but the ones that say so.
constexpr const char* farFromTarget = "@2026-12-22 12:00:00";
constexpr const char* distantTarget = "18:00";

struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& param) const {
        return param.param.name;
    }
};

RunOptions waitRun(std::string target, std::string fakeTime = farFromTarget) {
    RunOptions o;
    o.args = {std::move(target)};
    o.fakeTime = std::move(fakeTime);
    return o;
}

std::string statusLine(std::string_view clock, std::string_view target) {
    return "Time is now: " + std::string(clock) + "...exiting at: " + std::string(target);
}

std::string shownClock(const PtySession& s) { return s.text(1, 14, 8); }

// The banner is up, the terminal is the program's and the wait loop has drawn a pass,
// so F10 is trapped from now on. Where the hidden cursor stands meanwhile is the
// renderer's business; only the end shows it.
::testing::AssertionResult waiting(PtySession& s) {
    if (auto r = s.waitForRawMode(); !r) return r;
    return s.waitFor([&] {
        return s.row(1).starts_with("Time is now: ") && s.row(7) == bannerTitle &&
               s.row(21) == quitLine;
    });
}

// At least one more pass was drawn: the clock on row 1 has moved on.
::testing::AssertionResult clockMovesOn(PtySession& s) {
    std::string before = shownClock(s);
    return s.waitFor([&] { return shownClock(s) != before; }, 5s);
}

void expectTerminalGivenBack(const PtySession& s) {
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    EXPECT_TRUE(s.cursorVisible()) << s.describeState();
}

// Writes to the terminal as another program would (a shell drawing its prompt), so
// that only a repaint can bring the program's screen back.
void clearTerminalBehindTheProgram(const PtySession& s) {
    char name[128];
    ASSERT_EQ(ptsname_r(s.masterFd(), name, sizeof name), 0);
    int fd = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string_view clear = "\x1b[H\x1b[2J$ ";
    EXPECT_EQ(::write(fd, clear.data(), clear.size()), static_cast<ssize_t>(clear.size()));
    ::close(fd);
}

struct Shown {
    std::string clock;
    double at;  // seconds from the start of the run to when it was first seen
};

// Every clock text row 1 showed until the program ended, without repeats.
std::vector<Shown> clocksUntilExit(PtySession& s, SteadyClock::time_point start, Duration timeout) {
    std::vector<Shown> seen;
    auto note = [&] {
        std::string c = shownClock(s);
        if (seen.empty() || seen.back().clock != c) seen.push_back({c, secondsSince(start)});
    };
    s.waitFor(
        [&] {
            note();
            return !s.running();
        },
        timeout);
    s.waitExit(Duration{0});
    note();
    return seen;
}

std::string joined(const std::vector<Shown>& v) {
    std::string out;
    for (const auto& s : v)
        out += (out.empty() ? "" : ", ") + s.clock + " at " + std::to_string(s.at);
    return out;
}

// ---- the target minute ----------------------------------------------------------

struct MinuteCase {
    const char* name;
    const char* fakeTime;
    const char* target;
    const char* lastClock;   // the status line the program ends on
    const char* beforeLast;  // the one drawn just before it
    double beforeLastAt;     // when that one is due, in seconds from the start
    double expectedSeconds;  // from start to end
};

class WaitMinute : public ::testing::TestWithParam<MinuteCase> {};

TEST_P(WaitMinute, EndsWhenTheRoundedClockShowsTheTarget) {
    const MinuteCase& c = GetParam();
    auto start = SteadyClock::now();
    PtySession s(waitRun(c.target, c.fakeTime));
    ASSERT_TRUE(waiting(s));
    std::vector<Shown> clocks = clocksUntilExit(s, start, 8s);
    double took = secondsSince(start);

    ASSERT_TRUE(s.exitStatus().exitedWith(0)) << s.describeState();
    EXPECT_GE(took, c.expectedSeconds - 0.5);
    EXPECT_LE(took, c.expectedSeconds + 1.5);
    ASSERT_GE(clocks.size(), 2u);
    EXPECT_EQ(clocks.back().clock, c.lastClock) << joined(clocks);
    const Shown& beforeLast = clocks[clocks.size() - 2];
    EXPECT_EQ(beforeLast.clock, c.beforeLast) << joined(clocks);
    // A clock that is cut rather than rounded turns half a second later than this.
    EXPECT_LE(beforeLast.at, c.beforeLastAt + 0.45) << joined(clocks);
    EXPECT_EQ(s.row(1), statusLine(c.lastClock, c.target));
    EXPECT_EQ(s.cursor(), home);
    EXPECT_EQ(s.row(7), bannerTitle);
    expectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(
    , WaitMinute,
    ::testing::Values(
        // Half a second early: at 16:33:59.50 the clock text already reads 16:34:00.
        MinuteCase{"HalfASecondBeforeTheMinute", "@2026-12-22 16:33:58", "16:34", "16:34:00",
                   "16:33:59", 0.5, 1.5},
        // Only the rounding makes the hour read 24, in the last half second of the day.
        MinuteCase{"TwentyFourInTheLastHalfSecond", "@2026-12-22 23:59:58", "24:00", "24:00:00",
                   "23:59:59", 0.5, 1.5},
        // 24:00:00 is no match for 00:00: that comes at midnight itself.
        MinuteCase{"MidnightAfterTwentyFour", "@2026-12-22 23:59:58", "00:00", "00:00:00",
                   "24:00:00", 1.5, 2.0}),
    CaseName{});

// Where daylight saving time begins, 02:00 CET becomes 03:00 CEST at a whole
// second: the last half second before it reads 02:00:00, a minute that never comes,
// and the rest ends on the jump itself.
TEST(WaitDaylightSaving, SpringForwardMeetsTheTargetAtTheJump) {
    auto start = SteadyClock::now();
    RunOptions o = waitRun("03:00", "@2026-03-29 01:59:58");
    o.env["TZ"] = "Europe/Berlin";
    PtySession s(o);
    ASSERT_TRUE(waiting(s));
    std::vector<Shown> clocks = clocksUntilExit(s, start, 8s);
    ASSERT_TRUE(s.exitStatus().exitedWith(0)) << s.describeState();
    EXPECT_GE(secondsSince(start), 1.5);
    EXPECT_LE(secondsSince(start), 3.5);
    ASSERT_GE(clocks.size(), 2u);
    EXPECT_EQ(clocks.back().clock, "03:00:00") << joined(clocks);
    EXPECT_EQ(clocks[clocks.size() - 2].clock, "02:00:00") << joined(clocks);
    expectTerminalGivenBack(s);
}

// ---- F10 ------------------------------------------------------------------------

struct F10Case {
    const char* name;
    std::string_view bytes;
};

class KeysF10 : public ::testing::TestWithParam<F10Case> {};

TEST_P(KeysF10, EndsTheWaitAtOnce) {
    PtySession s(waitRun(distantTarget));
    ASSERT_TRUE(waiting(s));
    auto pressed = SteadyClock::now();
    s.send(GetParam().bytes);
    Exit e = s.waitExit(5s);
    ASSERT_TRUE(e.exitedWith(0)) << s.describeState();
    EXPECT_LT(secondsSince(pressed), 2.0);
    EXPECT_EQ(s.cursor(), home);
    EXPECT_EQ(s.row(7), bannerTitle);
    expectTerminalGivenBack(s);
    // The trapped stroke was swallowed whole: none of its bytes are left over.
    if (keysCanBeGivenBack()) {
        EXPECT_EQ(s.readBackInput(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    , KeysF10,
    ::testing::Values(F10Case{"Plain", "\x1b[21~"}, F10Case{"Shift", "\x1b[21;2~"},
                      F10Case{"Ctrl", "\x1b[21;5~"}, F10Case{"Alt", "\x1b[21;3~"},
                      F10Case{"ShiftAltCtrl", "\x1b[21;8~"}, F10Case{"RxvtShift", "\x1b[21$"},
                      F10Case{"RxvtCtrl", "\x1b[21^"}, F10Case{"RxvtCtrlShift", "\x1b[21@"},
                      F10Case{"EscapeBeforeAsAlt", "\x1b\x1b[21~"}),
    CaseName{});

// ---- other keys -------------------------------------------------------------------

TEST(KeysOther, DoNotEndTheWaitAndStayForTheNextReader) {
    if (!keysCanBeGivenBack()) GTEST_SKIP() << "the kernel refuses TIOCSTI";
    PtySession s(waitRun(distantTarget));
    ASSERT_TRUE(waiting(s));
    const std::string typed = std::string(key::f9) + std::string(key::f11) +
                              std::string(key::ctrlC) + "abc" + std::string(key::f12);
    s.send(key::f9);
    s.send(key::f11);
    s.send(key::ctrlC);
    s.send("abc");
    s.send(key::f12);
    ASSERT_TRUE(clockMovesOn(s));
    ASSERT_TRUE(clockMovesOn(s));
    ASSERT_TRUE(s.running()) << s.describeState();
    EXPECT_EQ(s.row(22), "") << "typed keys were echoed\n" << s.screenDump();

    s.send(key::f10);
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    expectTerminalGivenBack(s);
    EXPECT_EQ(s.readBackInput(), typed);
}

// Enter typed during the wait comes back as the restored terminal takes it, so the
// shell's read after the program gets a whole line.
TEST(KeysOther, TypedAheadEnterEndsTheLineOfTheNextReader) {
    if (!keysCanBeGivenBack()) GTEST_SKIP() << "the kernel refuses TIOCSTI";
    RunOptions o = RunOptions::shell(std::string("'") + programPath +
                                     "' 23:59; read line; printf 'got[%s]\\n' \"$line\"");
    o.fakeTime = "@2026-12-22 23:58:58";
    PtySession s(o);
    ASSERT_TRUE(waiting(s));
    s.send("echo hi");
    s.send(key::enter);
    ASSERT_TRUE(s.waitForScreenText("got[echo hi]"));
    EXPECT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    expectTerminalGivenBack(s);
}

// Lines typed during the wait reach the next readers one line a read, as if
// typed after the end: a reader that takes a whole buffer gets the first line
// only and leaves the second for the reader after it.
TEST(KeysOther, TypedAheadLinesReachTheNextReadersOneLineARead) {
    if (!keysCanBeGivenBack()) GTEST_SKIP() << "the kernel refuses TIOCSTI";
    RunOptions o = RunOptions::shell(
        std::string("'") + programPath +
        "' 99:99; a=$(head -n 1); b=$(head -n 1); printf 'got[%s][%s]\\n' \"$a\" \"$b\"");
    PtySession s(o);
    ASSERT_TRUE(waiting(s));
    s.send("one");
    s.send(key::enter);
    s.send("two");
    s.send(key::enter);
    ASSERT_TRUE(clockMovesOn(s));
    s.send(key::f10);
    ASSERT_TRUE(s.waitForScreenText("got[one][two]")) << s.describeState();
    EXPECT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
}

// Enter pressed before the program has taken the terminal was made a line end
// by the shell's settings; the program takes it as the Enter it was.
TEST(KeysOther, EnterTypedBeforeTheStartIsStillEnter) {
    PtySession s(RunOptions::shell(std::string("sleep 0.3; exec '") + programPath + "' h"));
    s.send(key::enter);
    EXPECT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    expectTerminalGivenBack(s);
}

// The most memory the process has held resident so far, in KiB.
long peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// A megabyte pasted during the wait: the queue keeps a terminal's worth and refuses
// the rest with the bell, the program's memory does not grow with the paste, F10
// behind it ends the run at once, and what the queue held is there for the next
// reader.
TEST(KeysPaste, FarBeyondTheQueueIsRefusedAndTheQueueComesBack) {
    PtySession s(waitRun(distantTarget));
    ASSERT_TRUE(waiting(s));
    ASSERT_TRUE(clockMovesOn(s));
    const long before = peakResidentKiB(s.pid());
    ASSERT_GT(before, 0);
    std::string paste;
    for (std::size_t i = 0; i < (1u << 20); ++i)
        paste += static_cast<char>(i % 79 == 78 ? ' ' : 'a' + i % 26);
    s.send(paste);
    // The terminal took the paste; the program reads the rest of it meanwhile.
    ASSERT_TRUE(clockMovesOn(s));
    const long after = peakResidentKiB(s.pid());
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
    EXPECT_GT(s.bellCount(), 0);

    auto pressed = SteadyClock::now();
    s.send(key::f10);
    ASSERT_TRUE(s.waitExit(5s).exitedWith(0)) << s.describeState();
    EXPECT_LT(secondsSince(pressed), 1.0);
    expectTerminalGivenBack(s);
    if (keysCanBeGivenBack()) {
        EXPECT_EQ(s.readBackInput(), paste.substr(0, 4095));
    }
}

// ---- the pause ---------------------------------------------------------------------

// Pauses with Ctrl-S right after a tick and shows that the status line holds
// still for that long. Returns the held row.
std::string pauseAndHold(PtySession& s, Duration hold) {
    EXPECT_TRUE(waiting(s));
    // Right after a tick, so that the next one is a second away.
    EXPECT_TRUE(clockMovesOn(s));
    s.send(key::ctrlS);
    // Nothing shows that the pause has begun; it takes milliseconds.
    s.pump(200ms);
    const std::string held = s.row(1);
    EXPECT_FALSE(s.waitFor([&] { return s.row(1) != held; }, hold))
        << "the status line went on during the pause";
    return held;
}

TEST(KeysPause, HoldsTheStatusLineAndKeepsAnF10ForAfterIt) {
    PtySession s(waitRun(distantTarget));
    const std::string held = pauseAndHold(s, 2500ms);

    s.send(key::f10);
    EXPECT_FALSE(s.waitExit(1s).exited) << "F10 ended the pause: " << s.describeState();
    EXPECT_EQ(s.row(1), held);

    s.send("x");
    ASSERT_TRUE(s.waitExit(5s).exitedWith(0)) << s.describeState();
    expectTerminalGivenBack(s);
    // Ctrl-S, the F10 and the key that ended the pause were all swallowed.
    if (keysCanBeGivenBack()) {
        EXPECT_EQ(s.readBackInput(), "");
    }
}

TEST(KeysPause, ASignalDuringThePauseStillEndsTheProgram) {
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        PtySession s(waitRun(distantTarget));
        pauseAndHold(s, 1200ms);
        s.kill(signal);
        Exit e = s.waitExit(5s);
        EXPECT_TRUE(e.killedBy(signal)) << e;
        expectTerminalGivenBack(s);
    }
}

// ---- long targets -------------------------------------------------------------------

struct LongTargetCase {
    const char* name;
    std::size_t length;
    bool onRowTwo;  // too long for the 44 columns behind "...exiting at: "
};

class WaitLongTarget : public ::testing::TestWithParam<LongTargetCase> {};

TEST_P(WaitLongTarget, StandsWhereItFitsAndTheCursorReturns) {
    std::string target;
    for (std::size_t i = 0; i < GetParam().length; ++i)
        target += static_cast<char>('A' + static_cast<int>(i % 26));
    PtySession s(waitRun(target));
    ASSERT_TRUE(waiting(s));
    ASSERT_TRUE(clockMovesOn(s));
    std::string clock = shownClock(s);
    if (GetParam().onRowTwo) {
        EXPECT_EQ(s.rowUntrimmed(1).substr(0, 36), "Time is now: " + clock + "...exiting at: ");
        EXPECT_EQ(s.row(1), "Time is now: " + clock + "...exiting at:");
        EXPECT_EQ(s.row(2), target);
    } else {
        EXPECT_EQ(s.row(1), statusLine(clock, target));
        EXPECT_EQ(s.row(1).size(), 80u);
        EXPECT_EQ(s.row(2), "");
    }
    EXPECT_EQ(s.row(7), bannerTitle);

    s.send(key::f10);
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.cursor(), home);
    expectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(, WaitLongTarget,
                         ::testing::Values(LongTargetCase{"FillsRowOne", 44, false},
                                           LongTargetCase{"GoesToRowTwo", 50, true}),
                         CaseName{});

// ---- headless ----------------------------------------------------------------------

std::size_t countOf(const std::string& haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

// No controlling terminal (a new session), standard input /dev/null and standard
// output a file: the way cron or a CI job runs it.
TEST(WaitHeadless, EndsAtTheMinuteWithAboutOneStatusLineASecond) {
    TempDir dir;
    RunOptions o = waitRun("16:34", "@2026-12-22 16:33:55");
    o.in = Redirect::null();
    o.out = Redirect::file(dir.file("out"));
    o.err = Redirect::pipe();
    o.timeout = 15s;
    auto start = SteadyClock::now();
    PipedResult r = runPiped(o);
    double took = secondsSince(start);

    ASSERT_TRUE(r.exit.exitedWith(0)) << r.exit << "\n" << r.stderrBytes;
    EXPECT_GE(took, 4.0);
    EXPECT_LE(took, 6.5);
    EXPECT_EQ(r.stderrBytes, "");
    std::string out = readFile(dir.file("out"));
    std::size_t lines = countOf(out, "Time is now: ");
    EXPECT_GE(static_cast<double>(lines), 0.5 * took) << out;
    EXPECT_LE(static_cast<double>(lines), 2.0 * took) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(countOf(out, "\n"), countOf(out, "\r\n")) << "bare line feeds in:\n" << out;
    EXPECT_NE(out.find("\r\n" + std::string(bannerTitle) + "\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n" + std::string(quitLine) + "\r\n"), std::string::npos) << out;
    const std::string last = statusLine("16:34:00", "16:34") + "\r\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
    EXPECT_EQ(countOf(out, "16:34:00"), 1u) << "it went on after the match:\n" << out;
}

// Another status line came on standard output: the wait goes on.
::testing::AssertionResult statusLineFollows(Process& p) {
    std::size_t seen = countOf(p.stdoutBytes(), "Time is now: ");
    return p.waitFor([&] { return countOf(p.stdoutBytes(), "Time is now: ") > seen; }, 5s);
}

// Without any terminal no F10 can ever come: a target that can never match is
// named on standard error and the run ends at once, as a usage error.
struct UnmatchableCase {
    const char* name;
    std::vector<std::string> args;
    std::string quoted;  // as the line names it
};

class WaitHeadlessUnmatchable : public ::testing::TestWithParam<UnmatchableCase> {};

TEST_P(WaitHeadlessUnmatchable, SaysSoOnStandardErrorAndEndsWithStatusTwo) {
    RunOptions o = waitRun("");
    o.args = GetParam().args;
    Process p(o);
    EXPECT_TRUE(p.waitExit().exitedWith(2)) << p.describeState();
    EXPECT_EQ(p.stderrBytes(), "torvanel: target " + GetParam().quoted +
                                   " can never match the clock; give the time as HH:MM, 00:00 to "
                                   "24:00\n");
    EXPECT_EQ(p.stdoutBytes(), "") << "nothing was started";
}

INSTANTIATE_TEST_SUITE_P(, WaitHeadlessUnmatchable,
                         ::testing::Values(UnmatchableCase{"NoArgument", {}, "\"\""},
                                           UnmatchableCase{"NoLeadingZero", {"9:05"}, "\"9:05\""},
                                           UnmatchableCase{"AnOption", {"--help"}, "\"--HELP\""},
                                           UnmatchableCase{
                                               "TwoWords", {"16:34", "extra"}, "\"16:34 EXTRA\""},
                                           UnmatchableCase{"PastTheDay", {"24:30"}, "\"24:30\""},
                                           UnmatchableCase{"TerminalControls",
                                                           {"\x1b[2J\x9b"
                                                            "1m"},
                                                           "\"\\x1b[2J\\x9b1M\""}),
                         CaseName{});

// Standard error a pipe that nobody reads, already full: the line cannot go
// out, and the run still ends at once.
TEST(WaitHeadlessStandardError, AFullOneThatNobodyReadsDoesNotHoldTheEnd) {
    const TempDir dir;
    RunOptions o = RunOptions::shell("mkfifo '" + dir.file("err") + "'; sleep 5 <'" +
                                     dir.file("err") + "' & exec 2>'" + dir.file("err") +
                                     "'; head -c 65536 /dev/zero >&2; "
                                     "exec '" +
                                     programPath + "' 9:05");
    Process p(o);
    const auto start = SteadyClock::now();
    EXPECT_TRUE(p.waitExit(5s).exitedWith(2)) << p.describeState();
    EXPECT_LT(secondsSince(start), 2.0);
}

// Nothing is said for a target that can match, or where a terminal shows the
// status line, even one that cannot draw it.
struct SilentCase {
    const char* name;
    const char* target;
    bool terminal;
    const char* term;
};

class WaitSilentTarget : public ::testing::TestWithParam<SilentCase> {};

TEST_P(WaitSilentTarget, WritesNothingOnStandardError) {
    const SilentCase& c = GetParam();
    RunOptions o = waitRun(c.target);
    o.env["TERM"] = c.term;
    o.err = Redirect::pipe();
    if (c.terminal) o.out = Redirect::pipe();
    std::unique_ptr<Process> p =
        c.terminal ? std::make_unique<PtySession>(o) : std::make_unique<Process>(o);
    ASSERT_TRUE(p->waitFor([&] {
        return p->stdoutBytes().find("Time is now: ") != std::string::npos;
    })) << p->describeState();
    ASSERT_TRUE(statusLineFollows(*p));
    EXPECT_EQ(p->stderrBytes(), "");
    EXPECT_TRUE(p->running());
}

INSTANTIATE_TEST_SUITE_P(, WaitSilentTarget,
                         ::testing::Values(SilentCase{"Headless", "16:34", false, "xterm"},
                                           SilentCase{"HeadlessMidnight", "00:00", false, "xterm"},
                                           SilentCase{"HeadlessLastHalfSecond", "24:00", false,
                                                      "xterm"},
                                           SilentCase{"OnATerminal", "9:05", true, "xterm"},
                                           SilentCase{"OnADumbTerminal", "9:05", true, "dumb"}),
                         CaseName{});

// ---- signals -------------------------------------------------------------------------

struct SignalCase {
    const char* name;
    int signal;
    bool ending = true;  // false: the road of a crash
};

class SignalsEnding : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalsEnding, EndByThatSignalWithTheTerminalGivenBack) {
    PtySession s(waitRun(distantTarget));
    ASSERT_TRUE(waiting(s));
    s.kill(GetParam().signal);
    Exit e = s.waitExit();
    EXPECT_TRUE(e.killedBy(GetParam().signal)) << s.describeState();
    expectTerminalGivenBack(s);
    // The ending leaves the cursor where F10 does; a crash only gives the
    // settings and the cursor back.
    if (GetParam().ending) {
        EXPECT_EQ(s.cursor(), home);
    }
}

// Every signal whose default action ends a process, but for SIGPIPE, which the
// program ignores, and the two that cannot be caught.
INSTANTIATE_TEST_SUITE_P(, SignalsEnding,
                         ::testing::Values(SignalCase{"Term", SIGTERM}, SignalCase{"Hup", SIGHUP},
                                           SignalCase{"Int", SIGINT}, SignalCase{"Quit", SIGQUIT},
                                           SignalCase{"Usr1", SIGUSR1}, SignalCase{"Usr2", SIGUSR2},
                                           SignalCase{"Alrm", SIGALRM},
                                           SignalCase{"Vtalrm", SIGVTALRM},
                                           SignalCase{"Prof", SIGPROF}, SignalCase{"Xcpu", SIGXCPU},
                                           SignalCase{"Xfsz", SIGXFSZ}, SignalCase{"Pwr", SIGPWR},
                                           SignalCase{"Io", SIGIO}, SignalCase{"Stkflt", SIGSTKFLT},
                                           // Caught by a handler, as they may also be faults.
                                           SignalCase{"Sys", SIGSYS}, SignalCase{"Trap", SIGTRAP},
                                           SignalCase{"RtMin", SIGRTMIN},
                                           SignalCase{"RtMinPlus1", SIGRTMIN + 1},
                                           SignalCase{"RtMax", SIGRTMAX},
                                           // Sent with kill: no fault of its own, but it takes the
                                           // road of a crash.
                                           SignalCase{"Segv", SIGSEGV, false}),
                         CaseName{});

// A write beyond the file size limit gets EFBIG, and the kernel sends SIGXFSZ to
// the thread that wrote, not to the process.
TEST(SignalsFileSizeLimit, AWriteBeyondItEndsTheWaitBySigxfsz) {
    TempDir dir;
    const std::string log = dir.file("log");
    RunOptions o = waitRun(distantTarget);
    o.out = Redirect::file(log);
    // The banner and two status lines fit; the third crosses it.
    constexpr std::uint64_t limit = 256;
    o.fileSizeLimit = limit;
    PtySession s(o);
    ASSERT_TRUE(s.waitForRawMode());
    Exit e = s.waitExit();
    EXPECT_TRUE(e.killedBy(SIGXFSZ)) << s.describeState();
    expectTerminalGivenBack(s);
    const std::string written = readFile(log);
    EXPECT_EQ(written.size(), limit);
    EXPECT_NE(written.find(statusLine("12:00:01", distantTarget)), std::string::npos) << written;
}

TEST(SignalsHangUp, ClosedTerminalEndsItBySighup) {
    PtySession s(waitRun(distantTarget));
    ASSERT_TRUE(waiting(s));
    s.hangUp();
    EXPECT_TRUE(s.waitExit().killedBy(SIGHUP)) << s.describeState();
}

TEST(SignalsJobControl, StopGivesTheTerminalBackAndContinueRepaints) {
    PtySession s(waitRun(distantTarget));  // a foreground job, as a user runs it
    ASSERT_TRUE(waiting(s));
    s.kill(SIGTSTP);
    ASSERT_TRUE(s.waitFor([&] { return s.stopped(); })) << s.describeState();
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    EXPECT_TRUE(s.cursorVisible());
    clearTerminalBehindTheProgram(s);
    ASSERT_TRUE(s.waitForText(1, "$"));

    s.kill(SIGCONT);
    ASSERT_TRUE(s.waitFor([&] { return !s.stopped(); }));
    ASSERT_TRUE(s.waitForRawMode());
    ASSERT_TRUE(s.waitForText(7, bannerTitle)) << "not repainted";
    EXPECT_TRUE(s.waitForText(1, "Time is now: "));
    EXPECT_EQ(s.row(21), quitLine);
    EXPECT_FALSE(s.cursorVisible());
    ASSERT_TRUE(clockMovesOn(s));
    ASSERT_TRUE(s.running());

    s.send(key::f10);
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    expectTerminalGivenBack(s);
}

struct ResizeCase {
    const char* name;
    int rows, cols;
};

class SignalsResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(SignalsResize, RepaintsAndGoesOnWaiting) {
    PtySession s(waitRun(distantTarget));
    ASSERT_TRUE(waiting(s));
    clearTerminalBehindTheProgram(s);
    s.resize(GetParam().rows, GetParam().cols);
    ASSERT_TRUE(s.waitForText(7, bannerTitle)) << "not repainted";
    EXPECT_TRUE(s.waitForText(1, "Time is now: "));
    if (GetParam().rows >= 21) {
        EXPECT_EQ(s.row(21), quitLine);
    }
    ASSERT_TRUE(clockMovesOn(s));
    ASSERT_TRUE(s.running()) << s.describeState();

    s.send(key::f10);
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    expectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(, SignalsResize,
                         ::testing::Values(ResizeCase{"Larger", 30, 100},
                                           ResizeCase{"Smaller", 10, 40}),
                         CaseName{});

// ---- signals inherited as ignored -----------------------------------------------------

struct IgnoredCase {
    const char* name;
    const char* command;   // for /bin/sh; PROG stands for the program
    int signal;            // inherited as ignored, and sent during the wait
    bool drawsOnTerminal;  // false: standard output goes to nohup.out
};

class SignalsIgnored : public ::testing::TestWithParam<IgnoredCase> {};

// Runs start together, each a moment before its minute, and each gets the signal
// again and again from the moment it has taken the terminal (before its listener
// runs) until well into the wait. Every one must end at the minute, not by the
// signal. Several runs at once, so that a signal that slips through in some
// runs only shows.
TEST_P(SignalsIgnored, HoldToTheMinuteAndEndWithZero) {
    const IgnoredCase& c = GetParam();
    constexpr int runs = 20;
    constexpr int sends = 15;
    constexpr auto sendEvery = 20ms;
    TempDir dir;
    struct Run {
        std::unique_ptr<PtySession> session;
        std::string dir;
        SteadyClock::time_point started;
        SteadyClock::time_point lastSent;
        int sent = 0;
    };
    std::vector<Run> all(runs);
    for (int i = 0; i < runs; ++i) {
        Run& r = all[i];
        r.dir = dir.file("run" + std::to_string(i));
        ASSERT_EQ(::mkdir(r.dir.c_str(), 0700), 0);
        std::string command = c.command;
        command.replace(command.find("PROG"), 4, std::string("'") + programPath + "'");
        RunOptions o = RunOptions::shell("cd '" + r.dir + "' && " + command);
        o.fakeTime = "@2026-12-22 16:33:58";
        r.started = SteadyClock::now();
        r.session = std::make_unique<PtySession>(o);
    }
    auto deadline = SteadyClock::now() + 20s;
    for (bool anyRunning = true; anyRunning && SteadyClock::now() < deadline;) {
        anyRunning = false;
        for (Run& r : all) {
            PtySession& s = *r.session;
            s.pump(Duration{0});
            if (!s.running()) continue;
            anyRunning = true;
            auto now = SteadyClock::now();
            if (r.sent < sends && now - r.lastSent >= sendEvery &&
                (s.terminalSettings().c_lflag & ICANON) == 0) {
                s.kill(c.signal);
                ++r.sent;
                r.lastSent = now;
            }
        }
        ::poll(nullptr, 0, 2);
    }
    for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        Run& r = all[i];
        PtySession& s = *r.session;
        Exit e = s.waitExit(Duration{0});
        ASSERT_TRUE(e.exitedWith(0)) << s.describeState();
        EXPECT_GT(r.sent, 0) << "the terminal was never seen raw";
        // Ended by the clock: 1.5 s after the start, well after the signals.
        EXPECT_GE(secondsSince(r.started), 1.2);
        const std::string last = statusLine("16:34:00", "16:34");
        if (c.drawsOnTerminal)
            EXPECT_EQ(s.row(1), last);
        else
            EXPECT_NE(readFile(r.dir + "/nohup.out").find(last), std::string::npos);
        expectTerminalGivenBack(s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , SignalsIgnored,
    ::testing::Values(IgnoredCase{"TrapHup", "trap '' HUP; exec PROG 16:34", SIGHUP, true},
                      IgnoredCase{"Nohup", "exec nohup PROG 16:34", SIGHUP, false},
                      IgnoredCase{"TrapInt", "trap '' INT; exec PROG 16:34", SIGINT, true},
                      IgnoredCase{"TrapUsr1", "trap '' USR1; exec PROG 16:34", SIGUSR1, true},
                      IgnoredCase{"TrapRtMin", "trap '' RTMIN; exec PROG 16:34", SIGRTMIN, true},
                      // Caught by a handler, which must not take the place of SIG_IGN.
                      IgnoredCase{"TrapTrap", "trap '' TRAP; exec PROG 16:34", SIGTRAP, true}),
    CaseName{});

// The terminal really goes away: with its signal ignored the run goes on without
// it, as headless, and still ends at its minute.
TEST(SignalsIgnoredHangUp, RunsOnWithoutTheTerminalToTheMinute) {
    RunOptions o = RunOptions::shell(std::string("trap '' HUP; exec '") + programPath + "' 16:34");
    o.fakeTime = "@2026-12-22 16:33:57";
    PtySession s(o);
    ASSERT_TRUE(waiting(s));
    const auto hungUp = SteadyClock::now();
    s.hangUp();
    const Exit e = s.waitExit(6s);
    EXPECT_TRUE(e.exitedWith(0)) << e;
    EXPECT_GE(secondsSince(hungUp), 1.0);
}

// Hung up in a phase that waits for a key, with the hang-up signal ignored: the
// key can never come, so the phase ends as if it had: the pause ends and the
// wait goes on to its minute, the line being read ends as at the end of
// redirected input, the key prompt is answered.
struct LostInPhaseCase {
    const char* name;
    const char* args;
    std::vector<std::string_view> keys;  // typed before the terminal goes
    const char* shown;                   // on the screen once the phase waits
};

class SignalsIgnoredHangUpIn : public ::testing::TestWithParam<LostInPhaseCase> {};

TEST_P(SignalsIgnoredHangUpIn, EndsThePhaseAsIfTheKeyHadCome) {
    const LostInPhaseCase& c = GetParam();
    RunOptions o =
        RunOptions::shell(std::string("trap '' HUP; exec '") + programPath + "' " + c.args);
    o.fakeTime = "@2026-12-22 16:33:57";
    // The hang-up's SIGCONT can meet the leak check's stop of the ending
    // process and leave that check waiting for ever, on a loaded machine.
    o.env["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0";
    PtySession s(o);
    ASSERT_TRUE(s.waitForScreenText(c.args == std::string("h") ? "Hit enter" : "Time is now"))
        << s.describeState();
    for (std::string_view k : c.keys) s.send(k);
    ASSERT_TRUE(s.waitForScreenText(c.shown)) << s.describeState();
    s.hangUp();
    const Exit e = s.waitExit(6s);
    EXPECT_TRUE(e.exitedWith(0)) << e;
}

INSTANTIATE_TEST_SUITE_P(
    , SignalsIgnoredHangUpIn,
    ::testing::Values(LostInPhaseCase{"Pause", "16:34", {key::ctrlS}, "Time is now"},
                      LostInPhaseCase{"UsagePrompt", "h", {"a"}, "Hit enter"},
                      LostInPhaseCase{"KeyPrompt", "h", {key::ctrlC}, "Hit any key"}),
    CaseName{});

// A run under a descriptor limit it uses up. The process leaves its
// descriptors to the kernel, so the sanitizers' leak check at exit would find
// none left to read the process's threads with.
RunOptions withFewDescriptors(const std::string& command) {
    RunOptions o = RunOptions::shell(command);
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    return o;
}

// A start-up failure is written below what the shell showed: nothing was drawn
// yet, so nothing is cleared for it.
TEST(FaultsStartup, TheReportGoesWhereTheCursorStands) {
    PtySession s(withFewDescriptors("printf 'shell line\\r\\n'; ulimit -n 4; exec '" +
                                    std::string(fewDescriptorsProgramPath) + "' 99:99"));
    const Exit e = s.waitExit();
    ASSERT_TRUE(e.exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.row(1), "shell line") << s.describeState();
    EXPECT_EQ(s.row(3), "Out of memory") << s.describeState();
    expectTerminalGivenBack(s);
}

// ---- standard output that fails ---------------------------------------------------------

struct BrokenOutputCase {
    const char* name;
    Redirect out;
    bool closeReader;  // the test closes its end of the pipe at once
};

class FaultsOutput : public ::testing::TestWithParam<BrokenOutputCase> {};

TEST_P(FaultsOutput, StillEndsAtTheMinuteWithoutAReport) {
    RunOptions o = waitRun("16:34", "@2026-12-22 16:33:57");
    o.in = Redirect::null();
    o.out = GetParam().out;
    o.err = Redirect::pipe();
    auto start = SteadyClock::now();
    Process p(o);
    if (GetParam().closeReader) p.closeStdout();
    Exit e = p.waitExit(10s);
    double took = secondsSince(start);
    ASSERT_TRUE(e.exitedWith(0)) << p.describeState();
    EXPECT_GE(took, 2.0);
    EXPECT_LE(took, 4.5);
    EXPECT_EQ(p.stderrBytes(), "");
}

INSTANTIATE_TEST_SUITE_P(
    , FaultsOutput,
    ::testing::Values(BrokenOutputCase{"ClosedPipe", Redirect::pipe(), true},
                      BrokenOutputCase{"DeviceFull", Redirect::file("/dev/full"), false},
                      BrokenOutputCase{"ClosedDescriptor", Redirect::closed(), false}),
    CaseName{});

TEST(FaultsOutputOnTerminal, ClosedPipeStillLetsF10EndIt) {
    RunOptions o = waitRun(distantTarget);
    o.out = Redirect::pipe();
    PtySession s(o);
    s.closeStdout();
    ASSERT_TRUE(s.waitForRawMode());
    // With standard output redirected nothing is drawn that would tell when the wait
    // loop has trapped F10, and a press before that is not acted on: press until one
    // is.
    for (int press = 0; press < 20 && s.running(); ++press) {
        s.send(key::f10);
        s.waitExit(500ms);
    }
    ASSERT_TRUE(s.exitStatus().exitedWith(0)) << s.describeState();
    expectTerminalGivenBack(s);
}

// ---- descriptors that run out -----------------------------------------------------------

// From a limit that leaves the program no descriptor for its own up to one that lets
// it wait: every run below that one fails at start-up with the report, hands the
// terminal back and ends; none hangs on a listener that never started.
TEST(FaultsDescriptors, TooFewAreAStartupFailure) {
    int failures = 0;
    bool waited = false;
    for (int limit = 4; limit <= 16 && !waited; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        PtySession s(withFewDescriptors("ulimit -n " + std::to_string(limit) + "; exec '" +
                                        fewDescriptorsProgramPath + "' 99:99"));
        ASSERT_TRUE(s.waitFor([&] { return !s.running() || s.row(1).starts_with("Time is"); }));
        Exit e = s.waitExit(Duration{0});
        if (!e.exited) {
            ASSERT_TRUE(waiting(s));
            waited = true;
            s.send(key::f10);
            e = s.waitExit();
        } else {
            ++failures;
            EXPECT_EQ(s.row(2), "Out of memory") << s.describeState();
            EXPECT_FALSE(s.screenContains(bannerTitle.substr(18))) << s.describeState();
        }
        ASSERT_TRUE(e.exitedWith(0)) << s.describeState();
        expectTerminalGivenBack(s);
    }
    EXPECT_TRUE(waited) << "no limit up to 16 let the program wait";
    EXPECT_GE(failures, 1);
}

// ---- a clock that is set or runs fast -------------------------------------------------

time_t localEpoch(int hour, int minute, int second) {
    tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 22;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

// libfaketime reads a clock offset from a file on every call; the file is replaced
// whole so that no reading ever sees half of it.
class SteppedClock {
public:
    explicit SteppedClock(const TempDir& dir) : path_(dir.file("offset")) {}

    void setTo(int hour, int minute, int second) {
        long offset = static_cast<long>(localEpoch(hour, minute, second) - ::time(nullptr));
        std::string temp = path_ + ".new";
        writeFile(temp, (offset < 0 ? "" : "+") + std::to_string(offset) + "\n");
        ASSERT_EQ(::rename(temp.c_str(), path_.c_str()), 0);
    }

    void applyTo(RunOptions& o) const {
        o.fakeTime.reset();
        o.env["LD_PRELOAD"] = faketimePath;
        o.env["FAKETIME"] = std::nullopt;
        o.env["FAKETIME_TIMESTAMP_FILE"] = path_;
        o.env["FAKETIME_NO_CACHE"] = "1";
        o.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
        const char* asan = std::getenv("ASAN_OPTIONS");
        o.env["ASAN_OPTIONS"] =
            std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    }

private:
    std::string path_;
};

struct StepCase {
    const char* name;
    int startHour;  // the clock starts there and is then set to 16:34:20
};

class FaultsClockStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(FaultsClockStep, SettingTheClockIntoTheTargetMinuteEndsTheWait) {
    TempDir dir;
    SteppedClock clock(dir);
    clock.setTo(GetParam().startHour, 0, 0);
    RunOptions o = waitRun("16:34");
    clock.applyTo(o);
    PtySession s(o);
    ASSERT_TRUE(waiting(s));
    ASSERT_TRUE(clockMovesOn(s));
    ASSERT_EQ(shownClock(s).substr(0, 3), std::to_string(GetParam().startHour) + ":")
        << s.describeState();

    clock.setTo(16, 34, 20);
    auto stepped = SteadyClock::now();
    ASSERT_TRUE(s.waitExit(5s).exitedWith(0)) << s.describeState();
    EXPECT_LT(secondsSince(stepped), 2.0);
    EXPECT_EQ(shownClock(s).substr(0, 6), "16:34:") << s.describeState();
    EXPECT_EQ(s.cursor(), home);
    expectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(, FaultsClockStep,
                         ::testing::Values(StepCase{"Forward", 10}, StepCase{"Backward", 20}),
                         CaseName{});

struct FastCase {
    const char* name;
    const char* target;
    const char* lastMinute;  // how the last clock text begins
};

class FaultsFastClock : public ::testing::TestWithParam<FastCase> {};

TEST_P(FaultsFastClock, DayRunSixtyTimesFasterStillMeetsTheTarget) {
    const FastCase& c = GetParam();
    // The window of 24:00 is half a faked second, 8 ms of real time: the rest must
    // end on the faked turn itself.
    auto start = SteadyClock::now();
    PtySession s(waitRun(c.target, "@2026-12-22 23:59:50 x60"));
    std::vector<Shown> clocks = clocksUntilExit(s, start, 8s);
    ASSERT_TRUE(s.exitStatus().exitedWith(0)) << s.describeState() << "\n" << joined(clocks);
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_EQ(shownClock(s).substr(0, 6), c.lastMinute) << joined(clocks);
    EXPECT_EQ(s.cursor(), home);
    expectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(, FaultsFastClock,
                         ::testing::Values(FastCase{"Midnight", "00:00", "00:00:"},
                                           FastCase{"TwentyFour", "24:00", "24:00:"}),
                         CaseName{});

// ---- processor time -----------------------------------------------------------------

// The wait sleeps until it has something to do: over a few seconds the program uses a
// small part of one core, where a wait that returns at once and is asked again uses all
// of it. The bound is loose, for the sanitizers' start-up and a busy machine.
TEST(WaitIdle, UsesLittleProcessorTimeWhileItWaits) {
    auto start = SteadyClock::now();
    PtySession s(waitRun(distantTarget));
    ASSERT_TRUE(waiting(s));
    s.pump(3s);
    s.send(key::f10);
    ASSERT_TRUE(s.waitExit(5s).exitedWith(0)) << s.describeState();
    const double wall = secondsSince(start);
    ASSERT_TRUE(s.waitFor([&] { return s.processorTime().has_value(); }));
    const double used = Seconds(*s.processorTime()).count();
    EXPECT_LT(used, wall / 4) << "processor time " << used << " s in " << wall << " s";
}

}  // namespace
