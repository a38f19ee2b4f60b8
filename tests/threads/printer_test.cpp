// The printer echo's device: the first path that opens takes the bytes, a
// print never waits for the printer, however slow or stuck it is, and a
// printer that leaves a byte waiting for the bound has failed.
#include "platform/printer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_write.h"

namespace torvanel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The printer behind the fake write: one that does not return while it is
// stuck, or one that takes a single byte in each write and takes its time
// over it.
testing_support::FakeWriteDevice& device = testing_support::fakeDevice;
using testing_support::fakeWrite;

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Prints a byte every 10 ms until a print fails; how long the longest print
// took and when the first one failed, in seconds from the start.
struct Failure {
    double longestPrint = 0;
    double failedAfter = -1;
};
Failure printUntilFailure(LinePrinter& printer, Clock::time_point start) {
    Failure result;
    while (secondsSince(start) < 3.0) {
        const auto before = Clock::now();
        const bool printed = printer.print('x');
        result.longestPrint = std::max(result.longestPrint, secondsSince(before));
        if (!printed) {
            result.failedAfter = secondsSince(start);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return result;
}

class PrinterTest : public ::testing::Test {
protected:
    // The program ignores it too: a FIFO whose reader went away fails the
    // write instead of ending the process.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    PrinterTest() {
        device.reset();
        char name[] = "/tmp/printer-test-XXXXXX";
        dir_ = ::mkdtemp(name);
    }
    ~PrinterTest() override {
        if (filler_ >= 0) ::close(filler_);
        if (reader_ >= 0) ::close(reader_);
        device.reset();
        std::filesystem::remove_all(dir_);
    }
    const std::string& path() const { return dir_; }

    // A FIFO with a reader that reads nothing, filled up.
    std::string fullFifo() {
        const std::string fifo = dir_ + "/printer";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        filler_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_GE(filler_, 0);
        const std::string block(4096, 'x');
        while (::write(filler_, block.data(), block.size()) > 0) {
        }
        return fifo;
    }

private:
    std::string dir_;
    int reader_ = -1;
    int filler_ = -1;
};

TEST_F(PrinterTest, TheFirstPathThatOpensTakesTheBytes) {
    const std::string file = path() + "/printed";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    LinePrinter printer({path() + "/missing", file});
    EXPECT_TRUE(printer.print('a'));
    EXPECT_TRUE(printer.print('\r'));
    printer.finish(1s);
    EXPECT_EQ(readWhole(file), "a\r");
}

// A missing printer fails at once; a write that fails fails a print soon
// after, and the printer stays given up.
TEST_F(PrinterTest, NoPathThatOpensAndAFailingWriteAreFailures) {
    LinePrinter missing({path() + "/missing"});
    EXPECT_FALSE(missing.print('a'));

    LinePrinter full({"/dev/full"});
    const Failure failure = printUntilFailure(full, Clock::now());
    EXPECT_GE(failure.failedAfter, 0.0);
    EXPECT_LT(failure.failedAfter, 0.5);
    EXPECT_FALSE(full.print('b'));
}

// A printer that takes nothing: a full FIFO that nobody reads, and a device
// whose write never returns. No print waits for it, one fails once a byte
// has waited for the bound, and the end returns at once, the write still
// stuck.
TEST_F(PrinterTest, APrinterThatTakesNothingFailsWithinItsBound) {
    constexpr auto bound = 300ms;
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a full FIFO" : "a write that never returns");
        if (!fifo) device.with([] { device.stuck = true; });
        auto printer = fifo ? std::make_unique<LinePrinter>(std::vector{fullFifo()}, bound)
                            : std::make_unique<LinePrinter>(std::vector<std::string>{"/dev/null"},
                                                            bound, fakeWrite);
        const Failure failure = printUntilFailure(*printer, Clock::now());
        EXPECT_LT(failure.longestPrint, 0.05);
        EXPECT_GE(failure.failedAfter, 0.29);
        EXPECT_LT(failure.failedAfter, 1.0);
        EXPECT_FALSE(printer->print('x'));
        const auto ending = Clock::now();
        printer->finish(100ms);
        printer.reset();
        EXPECT_LT(secondsSince(ending), 0.05);
    }
}

// What waits at the end gets the end's bound and no more while the write is
// stuck; once it moves, nothing printed after the end goes out.
TEST_F(PrinterTest, TheEndOffersWhatWaitsForItsBoundOnly) {
    device.with([] { device.stuck = true; });
    {
        LinePrinter printer({"/dev/null"}, 1s, fakeWrite);
        EXPECT_TRUE(printer.print('a'));
        ASSERT_TRUE(device.waitForWrite());
        EXPECT_TRUE(printer.print('b'));
        const auto ending = Clock::now();
        printer.finish(100ms);
        EXPECT_LT(secondsSince(ending), 0.5);
        printer.print('c');
    }
    device.release();
    EXPECT_EQ(device.bytes(), "a");
}

// A printer that takes one byte every 100 ms: keeping up with it, every
// print returns at once and the bytes arrive in order; a burst it cannot
// take within the bound fails a print soon after, without one print waiting.
TEST_F(PrinterTest, ASlowPrinterHoldsNoPrintAndFailsOnceItFallsTheBoundBehind) {
    constexpr auto bound = 500ms;
    device.with([] {
        device.slowness = 100ms;
        device.answers = {1};
    });
    LinePrinter printer({"/dev/null"}, bound, fakeWrite);
    double longest = 0;
    const auto timedPrint = [&](char c) {
        const auto before = Clock::now();
        const bool printed = printer.print(static_cast<std::uint8_t>(c));
        longest = std::max(longest, secondsSince(before));
        return printed;
    };
    for (const char c : std::string("slow\r")) {
        EXPECT_TRUE(timedPrint(c));
        std::this_thread::sleep_for(150ms);
    }
    const auto keptUp = Clock::now();
    while (device.bytes() != "slow\r" && secondsSince(keptUp) < 1.0)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(device.bytes(), "slow\r");

    const std::string burst = "a line longer than the bound\r";
    for (const char c : burst) EXPECT_TRUE(timedPrint(c));
    const auto start = Clock::now();
    const Failure failure = printUntilFailure(printer, start);
    EXPECT_LT(std::max(longest, failure.longestPrint), 0.05);
    EXPECT_GE(failure.failedAfter, 0.45);
    EXPECT_LT(failure.failedAfter, 1.0);
    const std::string taken = device.bytes();
    EXPECT_TRUE(("slow\r" + burst).starts_with(taken)) << taken;
}

}  // namespace
}  // namespace torvanel
