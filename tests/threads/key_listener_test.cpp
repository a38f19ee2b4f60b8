// The listener thread on a pipe standing in for the terminal: strokes reach
// the records or the ordinary-input queue, signals become console requests,
// and stopping hands back what was not decoded yet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>

#include "console/frame.h"
#include "platform/crash.h"
#include "platform/listener.h"
#include "platform/signals.h"

namespace torvanel {
namespace {

// Sleeps until the waker is woken or the time passes (negative: no limit),
// and takes the wake.
void waitOn(const Waker& waker, std::chrono::milliseconds timeout) {
    pollfd p{waker.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) waker.clear();
}

using namespace std::chrono_literals;

class KeyListenerThread : public ::testing::Test {
protected:
    void SetUp() override {
        blockConsoleSignals();  // before the thread starts, as main does
        ASSERT_EQ(pipe(fds), 0);
        records.matchingOn = true;
        records.pauseKeysOn = true;
    }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
    }
    void type(std::string_view bytes) {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Waits on the waker as the program's thread does, until pred holds.
    template <class Pred>
    bool waitUntil(Pred pred) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            waitOn(waker, 50ms);
        }
        return true;
    }

    int fds[2] = {-1, -1};
    ListenerRecords records;
    ListenerRules rules{records};
    InputQueue queue;
    Waker waker;
};

TEST_F(KeyListenerThread, TrappedKeysAreRecordedOthersQueuedInOrder) {
    records.trapped[keyF10] = true;
    KeyListener listener(fds[0], false, rules, records, queue, waker);
    listener.start();
    type("ab\x1b[21~\x1b[20~c");
    ASSERT_TRUE(waitUntil([&] { return records.pressed[keyF10].load(); }));
    std::string queued;
    ASSERT_TRUE(waitUntil([&] {
        while (auto s = queue.tryPop()) queued += s->raw;
        return queued.size() == 8;
    }));
    EXPECT_EQ(queued, "ab\x1b[20~c");
    EXPECT_TRUE(records.eventNews.load());
    EXPECT_EQ(listener.stop(), "");
}

TEST_F(KeyListenerThread, LoneEscapeIsDecodedAfterTheDelay) {
    KeyListener listener(fds[0], false, rules, records, queue, waker);
    listener.start();
    type("\x1b");
    std::optional<Stroke> stroke;
    ASSERT_TRUE(waitUntil([&] { return (stroke = queue.tryPop()).has_value(); }));
    EXPECT_EQ(stroke->key, Key::escape);
    listener.stop();
}

TEST_F(KeyListenerThread, StopHandsBackAnUnfinishedSequence) {
    KeyListener listener(fds[0], false, rules, records, queue, waker);
    listener.start();
    type("x\x1b[2");
    ASSERT_TRUE(waitUntil([&] { return !queue.empty(); }));
    // The partial sequence may already have expired; either way no byte is lost.
    std::string back = listener.stop();
    std::string all;
    while (auto s = queue.tryPop()) all += s->raw;
    EXPECT_EQ(all + back, "x\x1b[2");
}

// The end takes the rest while the thread may be reading: every byte typed
// before it is either queued or in the rest, once and in order, and nothing
// typed after it is read.
TEST_F(KeyListenerThread, TakingTheRestStopsTheReadingWithoutLosingAByte) {
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    for (int round = 0; round < 200; ++round) {
        InputQueue roundQueue;
        KeyListener listener(fds[0], false, rules, records, roundQueue, waker);
        ASSERT_TRUE(listener.start());
        type("ab");
        if (round % 2 == 0) {
            ASSERT_TRUE(waitUntil([&] { return !roundQueue.empty(); }));
        }
        type("cd\x1b");
        std::string got;
        for (const Stroke& stroke : listener.stopAndTakeRest()) got += stroke.raw;
        got = roundQueue.takeRawBytes() + got;
        ASSERT_EQ(got, "abcd\x1b") << "round " << round;
        type("ef");
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 10 == 0 ? 5 : 0));
        char left[8];
        ASSERT_EQ(read(fds[0], left, sizeof left), 2) << "round " << round;
        EXPECT_TRUE(roundQueue.empty());
    }
}

TEST_F(KeyListenerThread, StrokesBeyondAFullQueueAreRefusedWithTheBell) {
    KeyListener listener(fds[0], false, rules, records, queue, waker);
    listener.start();
    std::string typedBytes;
    for (int i = 0; i < 5000; ++i) typedBytes += static_cast<char>('a' + i % 26);
    type(typedBytes);
    ASSERT_TRUE(waitUntil([&] { return (records.consoleRequests.load() & consoleRequest::bell); }));
    EXPECT_TRUE(records.eventNews.load());
    listener.stop();
    // One byte a stroke: the first refusal came with the queue holding exactly these.
    EXPECT_EQ(queue.takeRawBytes(), typedBytes.substr(0, InputQueue::capacityBytes));
}

TEST_F(KeyListenerThread, SignalsBecomeConsoleRequests) {
    KeyListener listener(-1, false, rules, records, queue, waker);
    listener.start();
    struct Case {
        int signal;
        unsigned request;
    };
    for (Case c :
         {Case{SIGWINCH, consoleRequest::repaint}, Case{SIGTERM, consoleRequest::terminate}}) {
        records.consoleRequests = 0;
        kill(getpid(), c.signal);
        ASSERT_TRUE(waitUntil([&] { return (records.consoleRequests.load() & c.request) != 0; }))
            << c.signal;
    }
    EXPECT_EQ(records.terminateSignal.load(), SIGTERM);
    listener.stop();
}

// SIGSYS and SIGTRAP are never blocked: their handler, in whichever thread
// takes them, passes one sent by a process on to the listener. The handlers
// the test process had are put back after.
TEST_F(KeyListenerThread, SignalsThatMayBeFaultsArePassedOnByTheirHandler) {
    const int replaced[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE, SIGPIPE, SIGSYS, SIGTRAP};
    struct sigaction before[std::size(replaced)]{};
    for (std::size_t i = 0; i < std::size(replaced); ++i)
        sigaction(replaced[i], nullptr, &before[i]);
    KeyListener listener(-1, false, rules, records, queue, waker);
    installCrashHandlers();
    listener.start();
    for (int signal : {SIGTRAP, SIGSYS}) {
        records.consoleRequests = 0;
        records.terminateSignal = 0;
        sigval value{};
        ASSERT_EQ(sigqueue(getpid(), signal, value), 0);
        EXPECT_TRUE(waitUntil([&] {
            return (records.consoleRequests.load() & consoleRequest::terminate);
        })) << signal;
        EXPECT_EQ(records.terminateSignal.load(), signal);
    }
    listener.stop();
    removeCrashHandlers();
    for (std::size_t i = 0; i < std::size(replaced); ++i)
        sigaction(replaced[i], &before[i], nullptr);
}

// A poll that works a few times, each back within 10 ms, and then fails for
// good, as one without memory for its table does.
std::atomic<int> pollsLeft{0};
int pollThatGivesOut(pollfd* fds, nfds_t count, int timeoutMs) {
    if (pollsLeft.fetch_sub(1) > 0) return ::poll(fds, count, timeoutMs < 0 ? 10 : timeoutMs);
    errno = ENOMEM;
    return -1;
}

// The program's side as it waits for its minute: a check before each statement
// and a rest on the waker between them; the listener's failure is its only way out.
class WaitingProgram : public KeyTrapHooks, public ReportPort {
public:
    WaitingProgram(const Waker& waker, KeyListener& listener)
        : waker_(waker), listener_(listener) {}
    void togglePrinterEcho() override {}
    void waitForNews() override { waitOn(waker_, std::chrono::milliseconds(-1)); }
    void consoleRequests(unsigned bits) override {
        if (bits & consoleRequest::listenerFailed) raiseError(errors::deviceIoError);
    }
    void writeText(std::string_view text) override { out += text; }
    void writeLineEnd() override { out += "\r\n"; }
    bool bothStreamsAreConsole() const override { return true; }
    bool keysCanArrive() const override { return !listener_.failed(); }
    void pauseBriefly() override {}
    void discardKeys() override {}
    void waitForAnyKey() override { prompted = true; }
    void writeLowLevel(std::string_view) override {}

    std::string out;
    bool prompted = false;

private:
    const Waker& waker_;
    KeyListener& listener_;
};

TEST_F(KeyListenerThread, APollThatFailsEndsTheProgramWithAReportInsteadOfGoingDeaf) {
    pollsLeft = 3;
    KeyListener listener(fds[0], false, rules, records, queue, waker, pollThatGivesOut);
    WaitingProgram program(waker, listener);
    KeyTrap trap(records, program);
    Frame frame(program);
    bool givenBack = false;
    frame.setEndStep(Frame::EndStep::breakChecking, [&] { givenBack = true; });
    frame.setEndStep(Frame::EndStep::keyboard, [&] { listener.stop(); });
    int rests = 0;
    frame.setStartStep(Frame::StartStep::eventTraps, [&] {
        trap.resetEventTraps();
        ASSERT_TRUE(listener.start());
    });
    // Bounded, so that a program that never hears of the failure ends the test
    // rather than hanging it.
    ExitStatus status = frame.startProgram([&] {
        for (; rests < 500; ++rests) {
            trap.eventCheck();
            waitOn(waker, 20ms);
        }
    });
    EXPECT_LT(rests, 500) << "the program never heard that the listener had failed";
    EXPECT_TRUE(listener.failed());
    EXPECT_EQ(program.out.find("\r\nDevice I/O error in module TORVANEL at address "), 0u)
        << program.out;
    EXPECT_FALSE(program.prompted) << "waited for a key that cannot come";
    EXPECT_TRUE(givenBack);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.signal, 0);
}

}  // namespace
}  // namespace torvanel
