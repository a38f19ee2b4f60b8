// Output that cannot be written never holds the program: a terminal whose output
// is stopped, a pipe whose reader does not read, a printer that is not there, and a
// terminal that hangs up under a background job.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "usage_screen.h"

namespace {

using namespace e2e;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view bannerTitle = "                  Wendrop v.1.0";
constexpr Position home{22, 1};

RunOptions waitRun(std::string target, std::string fakeTime) {
    RunOptions o;
    o.args = {std::move(target)};
    o.fakeTime = std::move(fakeTime);
    return o;
}

::testing::AssertionResult waiting(PtySession& s) {
    if (auto r = s.waitForRawMode(); !r) return r;
    return s.waitFor(
        [&] { return s.row(1).starts_with("Time is now: ") && s.row(7) == bannerTitle; });
}

struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& param) const {
        return param.param.name;
    }
};

// ---- a terminal that takes no output ------------------------------------------------

struct StoppedCase {
    const char* name;
    const char* target;
    std::string_view key;  // typed once the output is stopped; empty for none
    int signal;            // sent once the output is stopped; 0 for none
    double within;         // seconds from the stop to the end
};

class OutputStoppedEnding : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(OutputStoppedEnding, EndsOnTimeWithTheSettingsGivenBack) {
    const StoppedCase& c = GetParam();
    // 16:33:59.50 comes 2.5 s after the start.
    PtySession s(waitRun(c.target, "@2026-12-22 16:33:57"));
    ASSERT_TRUE(waiting(s));
    s.suspendOutput();
    const auto stopped = SteadyClock::now();
    if (!c.key.empty()) s.send(c.key);
    if (c.signal != 0) s.kill(c.signal);
    const Exit e = s.waitExit(std::chrono::milliseconds(static_cast<int>(c.within * 1000) + 2000));
    const double took = secondsSince(stopped);
    if (c.signal != 0) {
        EXPECT_TRUE(e.killedBy(c.signal)) << s.describeState();
    } else {
        EXPECT_TRUE(e.exitedWith(0)) << s.describeState();
    }
    EXPECT_LT(took, c.within);
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    s.resumeOutput();
}

INSTANTIATE_TEST_SUITE_P(, OutputStoppedEnding,
                         ::testing::Values(StoppedCase{"TheTargetMinute", "16:34", {}, 0, 3.5},
                                           StoppedCase{"F10", "18:00", "\x1b[21~", 0, 1.0},
                                           StoppedCase{"Sigterm", "18:00", {}, SIGTERM, 1.0},
                                           StoppedCase{"Sighup", "18:00", {}, SIGHUP, 1.0}),
                         CaseName{});

// Once the terminal takes output again, it gets the screen as it stands then: the
// difference from what it received, not the frames it missed.
TEST(OutputStopped, ResumedTerminalShowsTheModelWithoutABacklog) {
    PtySession s(waitRun("18:00", "@2026-12-22 12:00:00"));
    ASSERT_TRUE(waiting(s));
    s.suspendOutput();
    s.pump(std::chrono::milliseconds(2600));  // two or three turns of the clock missed
    ASSERT_TRUE(s.running()) << s.describeState();
    const std::size_t before = s.rawOutput().size();
    const std::string missed = s.text(1, 14, 8);
    s.resumeOutput();
    ASSERT_TRUE(s.waitFor([&] { return s.text(1, 14, 8) != missed; }, std::chrono::seconds(2)))
        << s.describeState();
    s.pump(std::chrono::milliseconds(100));
    // The status line's clock, and no more than a frame or two of bytes.
    EXPECT_LT(s.rawOutput().size() - before, 200u) << s.describeState();
    EXPECT_EQ(s.row(7), bannerTitle);
    EXPECT_EQ(s.text(1, 1, 13), "Time is now: ");

    s.send("\x1b[21~");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.cursor(), home);
    EXPECT_TRUE(s.cursorVisible());
}

// Job control goes on while the terminal takes nothing: the stop gives the
// settings back at once, and the continued program takes the terminal again.
TEST(OutputStopped, StopAndContinueStillWork) {
    PtySession s(waitRun("18:00", "@2026-12-22 12:00:00"));
    ASSERT_TRUE(waiting(s));
    s.suspendOutput();
    s.kill(SIGTSTP);
    ASSERT_TRUE(s.waitFor([&] { return s.stopped(); }, std::chrono::seconds(2)))
        << s.describeState();
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    s.kill(SIGCONT);
    ASSERT_TRUE(s.waitFor([&] { return !s.stopped(); }));
    ASSERT_TRUE(s.waitForRawMode());
    s.resumeOutput();
    ASSERT_TRUE(s.waitForText(7, bannerTitle)) << s.describeState();
    s.send("\x1b[21~");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
}

TEST(OutputStopped, UsagePromptTakesTypingAndEnter) {
    PtySession s(usage());
    ASSERT_TRUE(waitForPrompt(s));
    s.suspendOutput();
    s.send("typed while nothing shows");
    s.send(key::enter);
    const auto sent = SteadyClock::now();
    ASSERT_TRUE(s.waitExit(std::chrono::seconds(3)).exitedWith(0)) << s.describeState();
    EXPECT_LT(secondsSince(sent), 1.0);
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    s.resumeOutput();
}

// ---- a pipe that nobody reads -----------------------------------------------------

// Standard output is a FIFO that is full before the program starts and that no
// one reads: the program still ends at its minute.
TEST(OutputPipe, FullPipeNobodyReadsStillEndsAtTheMinute) {
    TempDir dir;
    RunOptions o = RunOptions::shell(
        "f=" + dir.file("fifo") +
        "; mkfifo \"$f\" && exec 3<>\"$f\" && head -c 65536 /dev/zero >&3 && exec \"$0\" 16:34 "
        ">\"$f\"");
    o.args.push_back(programPath);
    o.fakeTime = "@2026-12-22 16:33:57";
    const auto start = SteadyClock::now();
    const PipedResult r = runPiped(o);
    ASSERT_TRUE(r.exit.exitedWith(0)) << r.exit << r.stderrBytes;
    EXPECT_GT(secondsSince(start), 2.0);
    EXPECT_LT(secondsSince(start), 4.0);
}

// A reader that stays away for a while and then reads gets the banner whole and the
// status lines in order.
TEST(OutputPipe, SlowReaderGetsEverythingInOrder) {
    TempDir dir;
    const std::string script =
        "f=" + dir.file("fifo") +
        "; mkfifo \"$f\" && exec 3<>\"$f\" && head -c 65536 /dev/zero >&3 || exit 9\n"
        "\"$0\" 16:34 >\"$f\" & pid=$!\n"
        "sleep 1.5\n"
        "{ head -c 65536 >/dev/null; cat; } <&3 & reader=$!\n"
        "wait $pid; status=$?\n"
        "sleep 0.3; kill $reader\n"
        "echo \"status $status\"\n";
    RunOptions o = RunOptions::shell(script);
    o.args.push_back(programPath);
    o.fakeTime = "@2026-12-22 16:33:57";
    const PipedResult r = runPiped(o);
    ASSERT_TRUE(r.exit.exitedWith(0)) << r.exit << r.stderrBytes;
    const std::string& out = r.stdoutBytes;
    EXPECT_TRUE(out.ends_with("status 0\n")) << out;
    EXPECT_TRUE(out.starts_with("\r\n\r\n\r\n\r\n\r\n\r\n" + std::string(bannerTitle) + "\r\n"))
        << out;
    EXPECT_NE(out.find("F10 will quit the program.\r\n"), std::string::npos) << out;
    // Status lines in order, ending on the target minute.
    std::vector<std::string> clocks;
    for (std::size_t at = out.find("Time is now: "); at != std::string::npos;
         at = out.find("Time is now: ", at + 1))
        clocks.push_back(out.substr(at + 13, 8));
    ASSERT_GE(clocks.size(), 2u) << out;
    for (std::size_t i = 1; i < clocks.size(); ++i) EXPECT_LE(clocks[i - 1], clocks[i]) << out;
    EXPECT_EQ(clocks.back(), "16:34:00") << out;
}

// ---- a log opened for appending ------------------------------------------------------

struct AppendedCase {
    const char* name;
    const char* target;
    const char* fakeTime;  // empty for the real clock
    int status;
    std::string first, last;  // how the program's part of the log begins and ends
};

class OutputAppendedLog : public ::testing::TestWithParam<AppendedCase> {};

// The usual cron form: the job's steps append to one log around the program,
// which writes through the descriptors it was given, their offset and their
// O_APPEND. Earlier nights, the step before and the step after all stay, in order.
TEST_P(OutputAppendedLog, KeepsEveryLineBeforeAndAfterInOrder) {
    const AppendedCase& c = GetParam();
    const TempDir dir;
    const std::string log = dir.file("job.log");
    const std::string before = "last night: step1\nlast night: step3 0\n";
    writeFile(log, before);
    RunOptions o = RunOptions::shell(
        "(echo step1; setsid -w \"$0\" \"$1\" </dev/null; echo \"step3 $?\") >>\"$2\" 2>&1");
    o.args.insert(o.args.end(), {programPath, c.target, log});
    if (*c.fakeTime != '\0') o.fakeTime = c.fakeTime;
    const PipedResult r = runPiped(o);
    ASSERT_TRUE(r.exit.exitedWith(0)) << r.exit << r.stderrBytes;
    const std::string got = readFile(log);
    const std::string head = before + "step1\n";
    const std::string tail = "step3 " + std::to_string(c.status) + "\n";
    ASSERT_TRUE(got.starts_with(head)) << got;
    ASSERT_TRUE(got.ends_with(tail)) << got;
    ASSERT_GE(got.size(), head.size() + tail.size()) << got;
    const std::string program = got.substr(head.size(), got.size() - head.size() - tail.size());
    EXPECT_TRUE(program.starts_with(c.first)) << program;
    EXPECT_TRUE(program.ends_with(c.last)) << program;
}

INSTANTIATE_TEST_SUITE_P(
    , OutputAppendedLog,
    ::testing::Values(
        AppendedCase{"TheHeadlessLine", "9:05", "", 2,
                     "torvanel: target \"9:05\" can never match the clock; give the time as "
                     "HH:MM, 00:00 to 24:00\n",
                     "24:00\n"},
        AppendedCase{"AWaitToItsMinute", "16:34", "@2026-12-22 16:33:58", 0,
                     "\r\n\r\n\r\n\r\n\r\n\r\n" + std::string(bannerTitle) + "\r\n",
                     "Time is now: 16:34:00...exiting at: 16:34\r\n"}),
    CaseName{});

// ---- the printer ---------------------------------------------------------------

bool hasPrinter() {
    struct stat st = {};
    return ::stat("/dev/lp0", &st) == 0 || ::stat("/dev/usb/lp0", &st) == 0;
}

// Ctrl+PrtSc as kitty reports it switches the echo on; with no printer the next
// character raises the device error, whose report and key prompt reach the screen.
TEST(OutputPrinter, MissingPrinterReportsTheDeviceErrorOnTheScreen) {
    if (hasPrinter()) GTEST_SKIP() << "this machine has a printer";
    PtySession s(usage());
    ASSERT_TRUE(waitForPrompt(s));
    s.send("\x1b[57361;5u");
    s.send(key::enter);  // the typed line goes to the printer when Enter ends it
    ASSERT_TRUE(s.waitForScreenText("Hit any key to return to system")) << s.describeState();
    EXPECT_TRUE(s.screenContains("Device I/O error in module TORVANEL at address "))
        << s.describeState();
    ASSERT_TRUE(s.running());
    s.pump(std::chrono::milliseconds(300));  // the prompt's pause
    s.send("x");
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
}

// ---- a terminal that hangs up ----------------------------------------------------

// A background job gets no hang-up signal from the kernel; the terminal's end of
// file must end it all the same, as that signal would.
TEST(OutputHangUp, BackgroundUsageScreenEndsWhenTheTerminalHangsUp) {
    TempDir dir;
    const std::string pidFile = dir.file("pid");
    const std::string statusFile = dir.file("status");
    RunOptions o = RunOptions::shell(
        "trap : HUP; set -m; \"$0\" h & pid=$!; echo $pid >" + pidFile +
        "\nwhile kill -0 $pid 2>/dev/null; do wait $pid; st=$?; done\necho $st >" + statusFile);
    o.args.push_back(programPath);
    o.terminal = TerminalMode::sessionLeader;
    PtySession s(o);
    auto contents = [](const std::string& path) {
        std::error_code ignored;
        return std::filesystem::exists(path, ignored) ? readFile(path) : std::string();
    };
    // A background job leaves the terminal alone: it is waiting once it reads
    // its signals.
    ASSERT_TRUE(s.waitFor([&] {
        const std::string pid = contents(pidFile);
        if (pid.empty()) return false;
        std::error_code ignored;
        const std::string fds = "/proc/" + pid.substr(0, pid.size() - 1) + "/fd";
        for (const auto& fd : std::filesystem::directory_iterator(fds, ignored)) {
            if (std::filesystem::read_symlink(fd.path(), ignored).string().find("signalfd") !=
                std::string::npos)
                return true;
        }
        return false;
    })) << s.describeState();
    s.pump(std::chrono::milliseconds(200));
    s.hangUp();
    std::string status;
    ASSERT_TRUE(s.waitFor([&] { return !(status = contents(statusFile)).empty(); },
                          std::chrono::seconds(5)))
        << "still running after the hang-up";
    EXPECT_EQ(status, std::to_string(128 + SIGHUP) + "\n");
}

}  // namespace
