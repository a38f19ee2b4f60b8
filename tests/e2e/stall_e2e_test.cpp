// Standard output appended to a file on a file system that stops taking
// writes (a hard NFS mount whose server went away): no ending waits for it.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace e2e;
using SteadyClock = std::chrono::steady_clock;

class StalledLog : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = StallingFileSystem::unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(fs.mount());
    }

    // The program in a terminal with its output appended to the log; once the
    // banner is there, the file system stalls and the next status line hangs.
    ::testing::AssertionResult startStalled(PtySession& s) {
        if (auto r = s.waitForRawMode(); !r) return r;
        if (auto r = s.waitFor(
                [&] { return readFile(fs.logFile()).find("F10 will quit") != std::string::npos; });
            !r)
            return r << " (no banner in the log)";
        fs.stall();
        return s.waitFor([&] { return fs.stuckWrites() > 0; }, std::chrono::seconds(3))
               << " (no write hangs)";
    }

    static RunOptions appendingTo(const std::string& log, std::string target,
                                  std::string fakeTime) {
        RunOptions o = RunOptions::shell("exec \"$0\" \"$1\" >>\"$2\"");
        o.args.insert(o.args.end(), {programPath, std::move(target), log});
        o.fakeTime = std::move(fakeTime);
        return o;
    }

    StallingFileSystem fs;  // outlives the program run in each test
};

struct Ending {
    const char* name;
    const char* target;
    std::string_view key;  // typed once a write hangs; empty for none
    int signal;            // sent once a write hangs; 0 for none
};

class StalledLogEnding : public StalledLog, public ::testing::WithParamInterface<Ending> {};

// The minute, F10 and SIGTERM each end the program within a second, the
// terminal as it was found.
TEST_P(StalledLogEnding, EndsWithinASecondAndGivesTheTerminalBack) {
    const Ending& c = GetParam();
    // The minute begins 3.5 s after the start, half a second after the clock
    // text 16:33:59.
    const auto started = SteadyClock::now();
    PtySession s(appendingTo(fs.logFile(), c.target, "@2026-12-22 16:33:56"));
    ASSERT_TRUE(startStalled(s)) << s.describeState();
    const bool atTheMinute = c.key.empty() && c.signal == 0;
    ASSERT_TRUE(!atTheMinute || secondsSince(started) < 3.0) << "stalled too late to tell";
    const auto acted = atTheMinute ? started + std::chrono::milliseconds(3500) : SteadyClock::now();
    if (!c.key.empty()) s.send(c.key);
    if (c.signal != 0) s.kill(c.signal);

    const Exit e = s.waitExit(std::chrono::seconds(6));
    const double took = secondsSince(acted);
    RecordProperty("seconds_to_end", std::to_string(took));
    if (c.signal != 0) {
        EXPECT_TRUE(e.killedBy(c.signal)) << s.describeState();
    } else {
        EXPECT_TRUE(e.exitedWith(0)) << s.describeState();
    }
    EXPECT_LT(took, 1.0);
    EXPECT_GT(took, -0.5) << "ended before the minute";
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
}

INSTANTIATE_TEST_SUITE_P(, StalledLogEnding,
                         ::testing::Values(Ending{"TheTargetMinute", "16:34", {}, 0},
                                           Ending{"F10", "18:00", "\x1b[21~", 0},
                                           Ending{"Sigterm", "18:00", {}, SIGTERM}),
                         [](const auto& param) { return std::string(param.param.name); });

// A stall that ends before the minute costs no more than status lines that
// newer ones superseded: the banner once, the rest in order up to the minute.
TEST_F(StalledLog, WritesGoOnInOrderOnceTheFileSystemMovesAgain) {
    PtySession s(appendingTo(fs.logFile(), "16:34", "@2026-12-22 16:33:56"));
    ASSERT_TRUE(startStalled(s)) << s.describeState();
    s.pump(std::chrono::milliseconds(1200));
    fs.resume();
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    const std::string log = readFile(fs.logFile());
    const std::size_t banner = log.find("F10 will quit the program.\r\n");
    ASSERT_NE(banner, std::string::npos) << log;
    EXPECT_EQ(log.find("F10 will quit", banner + 1), std::string::npos) << log;
    std::vector<std::string> clocks;
    for (std::size_t at = log.find("Time is now: "); at != std::string::npos;
         at = log.find("Time is now: ", at + 1))
        clocks.push_back(log.substr(at + 13, 8));
    ASSERT_GE(clocks.size(), 2u) << log;
    for (std::size_t i = 1; i < clocks.size(); ++i) EXPECT_LT(clocks[i - 1], clocks[i]) << log;
    EXPECT_EQ(clocks.back(), "16:34:00") << log;
}

// The one line said on standard error, headless with a target that can never
// match: a log on a file system that stalls gets the same short bound as
// standard output, and a file system that moves gets the line.
struct ErrorLogCase {
    const char* name;
    bool stalled;
};

class StalledErrorLog : public StalledLog, public ::testing::WithParamInterface<ErrorLogCase> {};

TEST_P(StalledErrorLog, TheHeadlessLineEndsTheRunWithinASecond) {
    const ErrorLogCase& c = GetParam();
    writeFile(fs.logFile(), "before\n");
    if (c.stalled) fs.stall();
    RunOptions o = RunOptions::shell("exec \"$0\" 9:05 2>>\"$1\"");
    o.args.insert(o.args.end(), {programPath, fs.logFile()});
    const auto started = SteadyClock::now();
    Process p(o);
    const Exit e = p.waitExit(std::chrono::seconds(5));
    const double took = secondsSince(started);
    RecordProperty("seconds_to_end", std::to_string(took));
    EXPECT_TRUE(e.exitedWith(2)) << p.describeState();
    EXPECT_LT(took, 1.0);
    if (c.stalled) return;
    EXPECT_EQ(readFile(fs.logFile()),
              "before\ntorvanel: target \"9:05\" can never match the clock; give the time as "
              "HH:MM, 00:00 to 24:00\n");
}

INSTANTIATE_TEST_SUITE_P(, StalledErrorLog,
                         ::testing::Values(ErrorLogCase{"Moving", false},
                                           ErrorLogCase{"Stalled", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
