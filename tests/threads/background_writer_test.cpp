// The writer thread behind a write that can be made to stop: the program's
// side never waits for it, status lines give way in a bounded buffer, the end
// is bounded, and what waited arrives in order once the write moves again.
#include "platform/background_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/fake_write.h"

namespace torvanel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The file behind the fake write: while it is stuck, every write waits in
// it, as on a file system that stalls.
testing_support::FakeWriteDevice& gate = testing_support::fakeDevice;
ssize_t (*const gatedWrite)(int, const void*, std::size_t) = testing_support::fakeWrite;

template <class Pred>
bool eventually(Pred pred) {
    const auto until = Clock::now() + 5s;
    while (!pred()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string statusLine(int n) {
    std::string line = "Time is now: " + std::to_string(100000 + n);
    line.resize(41, ' ');
    return line + "\r\n";
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class BackgroundWriterTest : public ::testing::Test {
protected:
    BackgroundWriterTest() { gate.reset(); }
    // A writer left in a stuck write is let go before the next test.
    ~BackgroundWriterTest() override { gate.setStuck(false); }
};

// Under a write that does not return, the program's side goes on: every offer
// returns at once, only the newest status lines stay beside what is never
// dropped, and once the write moves they follow the banner whole and in order.
TEST_F(BackgroundWriterTest, StuckWriteHoldsNoOfferAndKeepsTheNewestStatusLine) {
    constexpr std::size_t limit = 1024;
    constexpr int lines = 20000;
    BackgroundWriter writer(7, limit, gatedWrite);
    writer.offer("the banner\r\n");
    ASSERT_TRUE(eventually([&] { return !writer.pending(); }));
    // Stuck in a status line: one on its way is never dropped.
    gate.setStuck(true);
    writer.offer(statusLine(0), true);
    writer.endGroup();
    ASSERT_TRUE(gate.waitForWrite());

    const auto start = Clock::now();
    for (int n = 1; n <= lines; ++n) {
        writer.offer(statusLine(n).substr(0, 20), true);
        writer.offer(statusLine(n).substr(20), true);
        writer.endGroup();
        if (n == lines / 2) writer.offer("a report\r\n");
    }
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_LE(writer.waitingBytes(),
              limit + statusLine(0).size() + std::string("a report\r\n").size());

    gate.setStuck(false);
    ASSERT_TRUE(eventually([&] { return !writer.pending(); }));
    const std::string out = gate.bytes();
    ASSERT_TRUE(out.starts_with("the banner\r\n")) << out;
    EXPECT_TRUE(out.ends_with(statusLine(lines))) << out;
    const std::size_t report = out.find("a report\r\n");
    ASSERT_NE(report, std::string::npos) << out;
    // Whole lines, numbered upwards, few enough to fit the limit.
    std::string lineBytes = out.substr(12);
    lineBytes.erase(report - 12, 10);
    const std::size_t length = statusLine(0).size();
    ASSERT_EQ(lineBytes.size() % length, 0u) << out;
    EXPECT_LE(lineBytes.size(), limit + length);
    ASSERT_TRUE(lineBytes.starts_with(statusLine(0))) << out;
    int previous = -1;
    for (std::size_t at = 0; at < lineBytes.size(); at += length) {
        const int n = std::stoi(lineBytes.substr(at + 13, 6)) - 100000;
        EXPECT_GT(n, previous) << out;
        EXPECT_EQ(lineBytes.substr(at, length), statusLine(n));
        previous = n;
    }
}

// A write that takes a few bytes at a time, after a stall: every byte offered
// arrives once and in order, status lines included where nothing exceeds the
// limit.
TEST_F(BackgroundWriterTest, BytesArriveInOrderWhenTheWriteMovesAgain) {
    BackgroundWriter writer(7, 64 * 1024, gatedWrite);
    gate.with([] { gate.answers = {7}; });
    gate.setStuck(true);
    std::string expected;
    for (int n = 0; n < 200; ++n) {
        const std::string line = statusLine(n);
        writer.offer(line, n % 3 != 0);
        writer.endGroup();
        expected += line;
    }
    ASSERT_TRUE(gate.waitForWrite());
    gate.setStuck(false);
    ASSERT_TRUE(eventually([&] { return !writer.pending(); }));
    EXPECT_EQ(gate.bytes(), expected);
}

// The end waits only as long as its bound; then it and the writer's end
// return with the write still stuck, and the thread left in it writes nothing
// more once it moves.
TEST_F(BackgroundWriterTest, FinishAndTheEndReturnWithinTheBoundWhileTheWriteIsStuck) {
    const auto start = Clock::now();
    {
        BackgroundWriter writer(7, 0, gatedWrite);
        gate.setStuck(true);
        writer.offer("stuck\r\n");
        ASSERT_TRUE(gate.waitForWrite());
        writer.offer("waiting\r\n");
        const auto finishing = Clock::now();
        writer.finish(100ms);
        EXPECT_LT(secondsSince(finishing), 0.5);
        EXPECT_FALSE(writer.pending());
        writer.offer("after the end\r\n");
        EXPECT_FALSE(writer.pending());
    }
    EXPECT_LT(secondsSince(start), 1.0);
    gate.setStuck(false);
    ASSERT_TRUE(eventually([] { return gate.idle(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gate.bytes(), "stuck\r\n");
}

// The bound counts from the last bytes the file took: a file stuck for longer
// gets no more time at the end, and one that takes what waits gets it all.
TEST_F(BackgroundWriterTest, FinishCountsFromTheLastBytesTaken) {
    {
        BackgroundWriter writer(7, 0, gatedWrite);
        gate.setStuck(true);
        writer.offer("stuck\r\n");
        ASSERT_TRUE(gate.waitForWrite());
        std::this_thread::sleep_for(300ms);
        const auto finishing = Clock::now();
        writer.finish(100ms);
        EXPECT_LT(secondsSince(finishing), 0.05);
    }
    gate.setStuck(false);
    gate.reset();
    BackgroundWriter writer(7, 0, gatedWrite);
    gate.with([] {
        gate.answers = {10};
        gate.slowness = 1ms;
    });
    std::string expected;
    for (int n = 0; n < 5; ++n) expected += statusLine(n);
    writer.offer(expected);
    writer.finish(100ms);
    EXPECT_EQ(gate.bytes(), expected);
}

// A failed write drops what waits and everything offered later.
TEST_F(BackgroundWriterTest, FailedWriteDropsWhatWaitsAndLaterBytes) {
    for (const int error : {EPIPE, ENOSPC, EIO}) {
        SCOPED_TRACE(error);
        gate.reset();
        BackgroundWriter writer(7, 0, gatedWrite);
        gate.with([&] { gate.answers = {-error}; });
        gate.setStuck(true);
        writer.offer("first\r\n");
        ASSERT_TRUE(gate.waitForWrite());
        writer.offer("second\r\n");
        gate.setStuck(false);
        ASSERT_TRUE(eventually([&] { return writer.broken(); }));
        EXPECT_FALSE(writer.pending());
        gate.with([] { gate.answers.clear(); });
        writer.offer("third\r\n");
        EXPECT_FALSE(writer.pending());
        writer.finish(100ms);
        EXPECT_EQ(gate.bytes(), "");
    }
}

}  // namespace
}  // namespace torvanel
