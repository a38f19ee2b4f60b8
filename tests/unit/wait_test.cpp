// The one wait, against fake system calls: simulated time passes only as the
// wait sleeps, so a wait that spins shows as a count of polls.
#include "platform/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/crash.h"
#include "platform/listener.h"
#include "platform/signals.h"
#include "tests/support/fake_write.h"

namespace torvanel {
namespace {

using namespace std::chrono_literals;
using testing_support::fakeDevice;
using testing_support::fakeWrite;

// Drives Wait through a fake set of system calls and checks why it woke, how much simulated time
// passed and how many polls it took. The fixture hands each test a fresh fake, a real eventfd and
// a Wait joined to both; a test sets flags on the fake, calls until() or drain(), then reads the
// counters. Output channels write through fakeWrite into a shared string. The two descriptor
// numbers here are only labels that the fake compares, and are not opened.
constexpr int fakeTimerFd = 900;
constexpr int pipeFd = 901;

// Fake time, a fake timer and a fake terminal. A poll with nothing ready
// sleeps: the fake moves both clocks on to the first of its timeout, the
// timer's deadline and the next bytes the terminal receives. A poll that
// returns at once still costs a microsecond, so a loop that never sleeps
// runs out of polls long before it runs out of time. Descriptors it does not
// fake (the listener's signalfd and eventfd) are polled for real, at once.
class FakeCalls final : public WaitCalls {
public:
    static constexpr int pollLimit = 10'000;

    int poll(pollfd* fds, nfds_t count, const timespec* timeout) override {
        if (++polls > pollLimit) throw std::runtime_error("the wait spins");
        if (failWith != 0) {
            errno = failWith;
            if (failWith == EINTR) failWith = 0;
            return -1;
        }
        if (const int ready = readyNow(fds, count); ready != 0) return advance(1us), ready;
        std::optional<std::chrono::nanoseconds> sleep;
        if (timeout)
            sleep =
                std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec);
        bool timerPolled = false, ttyPolled = false;
        for (nfds_t i = 0; i < count; ++i) {
            timerPolled |= fds[i].fd == fakeTimerFd;
            ttyPolled |= fds[i].fd == ttyFd;
        }
        std::optional<std::chrono::nanoseconds> toTimer;
        if (timerPolled && armed) toTimer = std::max(between(real, *armed), 1000ns);
        std::optional<std::chrono::nanoseconds> toBytes;
        if (ttyPolled && !arrivals.empty())
            toBytes = std::max<std::chrono::nanoseconds>(arrivals.front().at - steady, 1000ns);
        auto first = [](auto a, auto b) { return !a || (b && *b < *a) ? b : a; };
        const auto wake = first(first(sleep, toTimer), toBytes);
        if (!wake) throw std::runtime_error("the wait would sleep for ever");
        advance(std::max(*wake, std::chrono::nanoseconds(1us)));
        if (wake == toBytes) {
            input += arrivals.front().bytes;
            arrivals.pop_front();
        }
        if (wake == toTimer) {
            for (nfds_t i = 0; i < count; ++i)
                if (fds[i].fd == fakeTimerFd) fds[i].revents = POLLIN;
            return 1;
        }
        return readyNow(fds, count);
    }
    SteadyTime steadyNow() override { return steady; }
    Instant realNow() override { return real; }
    int timerFd() override { return timerWorks ? fakeTimerFd : -1; }
    bool armTimer(Instant deadline) override {
        if (!timerWorks) return false;
        armed = deadline;
        return true;
    }
    bool takeTimer() override {
        armed.reset();
        return clockStepped;
    }
    // A read of the terminal that asks for more than it holds would block
    // on a descriptor shared with the shell.
    ssize_t read(int fd, void* bytes, std::size_t count) override {
        if (fd != ttyFd) return ::read(fd, bytes, count);
        if (background) return errno = EIO, -1;
        if (input.empty() && hungUp) return 0;
        // Another reader of a shared descriptor took them first; raw mode
        // there returns at once with nothing.
        if (stolen) return stolen = false, input.clear(), 0;
        if (count > input.size()) throw std::runtime_error("a read that would block");
        input.copy(static_cast<char*>(bytes), count);
        input.erase(0, count);
        ++ttyReads;
        return static_cast<ssize_t>(count);
    }
    int bytesWaiting(int fd) override { return fd == ttyFd ? static_cast<int>(input.size()) : -1; }
    bool heldByAnother(int) override { return background; }

    static std::chrono::nanoseconds between(Instant from, Instant to) {
        return std::chrono::seconds(to.seconds - from.seconds) +
               std::chrono::nanoseconds(to.nanoseconds - from.nanoseconds);
    }
    void advance(std::chrono::nanoseconds d) {
        steady += std::chrono::duration_cast<SteadyClock::duration>(d);
        const auto total = std::chrono::nanoseconds(real.nanoseconds) + d;
        real.seconds += std::chrono::duration_cast<std::chrono::seconds>(total).count();
        real.nanoseconds = static_cast<long>((total % 1s).count());
    }
    // The terminal receives these bytes after this long.
    void typeAfter(std::chrono::nanoseconds delay, std::string bytes) {
        const SteadyTime at = (arrivals.empty() ? steady : arrivals.back().at) +
                              std::chrono::duration_cast<SteadyClock::duration>(delay);
        arrivals.push_back({at, std::move(bytes)});
    }

    static constexpr int ttyFd = 902;
    int polls = 0;
    int ttyReads = 0;
    SteadyTime steady = SteadyClock::now();
    Instant real{1'000'000, 0};
    std::optional<Instant> armed;
    bool timerWorks = true;
    bool clockStepped = false;
    bool pipeWritable = false;
    int failWith = 0;
    std::string input;  // what the terminal holds
    struct Arrival {
        SteadyTime at;
        std::string bytes;
    };
    std::deque<Arrival> arrivals;
    bool hungUp = false;
    bool background = false;
    bool stolen = false;  // what the terminal holds goes to another reader

private:
    int readyNow(pollfd* fds, nfds_t count) {
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            pollfd& p = fds[i];
            p.revents = 0;
            if (p.fd == pipeFd) {
                if ((p.events & POLLOUT) && pipeWritable) p.revents = POLLOUT;
            } else if (p.fd == ttyFd) {
                if (!input.empty()) p.revents |= POLLIN;
                if (hungUp) p.revents |= POLLHUP;
            } else if (p.fd != fakeTimerFd) {
                pollfd actual{p.fd, p.events, 0};
                if (::poll(&actual, 1, 0) > 0) p.revents = actual.revents;
            }
            if (p.revents != 0) ++ready;
        }
        return ready;
    }
};

class WaitTest : public ::testing::Test {
protected:
    // The wait's view of a pipe: takes everything once writable, nothing
    // before.
    WaitTest() {
        fakeDevice.reset();
        fakeDevice.answers = {0};
    }
    ~WaitTest() override { fakeDevice.reset(); }
    FakeCalls calls;
    Wait wait{calls};
};

// Strictly after now: {10, 0} gives 10.5, but exactly 10.5 gives 11.5. Otherwise a turn that wakes
// right on its deadline would be handed the same one again.
Instant nextHalfSecond(Instant now) {
    if (now.nanoseconds < 500'000'000) return Instant{now.seconds, 500'000'000};
    return Instant{now.seconds + 1, 500'000'000};
}

TEST_F(WaitTest, SecondsOfRestingBetweenPassesTakeAPollATurnNotThousands) {
    for (const bool timerWorks : {true, false}) {
        SCOPED_TRACE(timerWorks ? "absolute timer" : "relative timeouts");
        calls.timerWorks = timerWorks;
        calls.polls = 0;
        // Starting on a whole second puts the deadlines at 0.5, 1.5 and 2.5 s, which is where the
        // 2500ms below comes from.
        calls.real = Instant{calls.real.seconds + 10, 0};
        const Instant start = calls.real;
        // Three seconds: the clock text turns at x.50 of each.
        for (int turn = 0; turn < 3; ++turn) {
            const Instant deadline = nextHalfSecond(calls.realNow());
            ASSERT_EQ(wait.until(Wait::For{.realDeadline = deadline}), Wait::Woken::deadline);
            EXPECT_GE(FakeCalls::between(deadline, calls.realNow()).count(), 0) << "woke early";
        }
        EXPECT_GE(FakeCalls::between(start, calls.realNow()), 2500ms);
        EXPECT_LE(calls.polls, 6) << "more than two polls a turn";
    }
}

TEST_F(WaitTest, ABoundOnTheSteadyClockEndsTheWaitAsATimeout) {
    const SteadyTime bound = calls.steadyNow() + 200ms;
    EXPECT_EQ(wait.until(Wait::For{.steadyBound = bound}), Wait::Woken::timeout);
    EXPECT_GE(calls.steadyNow(), bound);
    EXPECT_LE(calls.polls, 2);
}

TEST_F(WaitTest, AStepOfTheSystemClockIsToldApartFromTheDeadline) {
    // The timer fires as it would for a deadline; only takeTimer's answer differs.
    calls.clockStepped = true;
    EXPECT_EQ(wait.until(Wait::For{.realDeadline = Instant{calls.real.seconds + 5, 0}}),
              Wait::Woken::clockStep);
}

TEST_F(WaitTest, AFailingPollIsAFailureButAnInterruptedOneGoesOn) {
    calls.failWith = ENOMEM;
    EXPECT_EQ(wait.until(Wait::For{.steadyBound = calls.steadyNow() + 1s}), Wait::Woken::failed);
    // Fails just the first poll, so reaching the timeout proves that the wait polled again.
    calls.failWith = EINTR;
    EXPECT_EQ(wait.until(Wait::For{.steadyBound = calls.steadyNow() + 1s}), Wait::Woken::timeout);
}

TEST_F(WaitTest, WhatWaitsForAPipeGoesOutWhenThePipeTurnsWritable) {
    OutputChannel channel(pipeFd, 0, fakeWrite);
    wait.addOutlet(channel);
    channel.offer("banner\r\n");
    ASSERT_TRUE(channel.pending());
    fakeDevice.answers.clear();  // writable
    calls.pipeWritable = true;
    // The caller waits for something else entirely; the pipe drains meanwhile.
    EXPECT_EQ(wait.until(Wait::For{.steadyBound = calls.steadyNow() + 1s}), Wait::Woken::timeout);
    EXPECT_FALSE(channel.pending());
    EXPECT_EQ(fakeDevice.taken, "banner\r\n");
}

TEST_F(WaitTest, AnOutletWithNothingWaitingIsNotPolled) {
    OutputChannel channel(pipeFd, 0, fakeWrite);
    wait.addOutlet(channel);
    calls.pipeWritable = true;  // a writable pipe with nothing to write must not wake the wait
    EXPECT_EQ(wait.until(Wait::For{.steadyBound = calls.steadyNow() + 1s}), Wait::Woken::timeout);
    // Polling the idle pipe for POLLOUT would return at once each time and drive this count up.
    EXPECT_LE(calls.polls, 2);
}

TEST_F(WaitTest, TheEndsOfferIsBoundedAndDropsWhatAReaderNeverTakes) {
    OutputChannel channel(pipeFd, 0, fakeWrite);
    channel.offer("status line");
    const SteadyTime start = calls.steadyNow();
    wait.drain(channel, 100ms);
    EXPECT_FALSE(channel.pending());
    EXPECT_EQ(fakeDevice.taken, "");
    EXPECT_LE(calls.steadyNow() - start, 150ms);
    EXPECT_LE(calls.polls, 3);
}

TEST_F(WaitTest, TheEndsOfferGivesAReaderThatTakesEverything) {
    OutputChannel channel(pipeFd, 0, fakeWrite);
    wait.addOutlet(channel);
    channel.offer("last line\r\n");
    fakeDevice.answers.clear();  // writable
    calls.pipeWritable = true;
    wait.drain(channel, 100ms);
    EXPECT_EQ(fakeDevice.taken, "last line\r\n");
}

TEST_F(WaitTest, EverySleepFirstBringsTheDisplayUpToDate) {
    int shown = 0;
    wait.beforeSleep([&] { ++shown; });
    wait.until(Wait::For{.steadyBound = calls.steadyNow() + 10ms});
    // Equality means one call for each poll, including any that follow the first.
    EXPECT_EQ(shown, calls.polls);
    EXPECT_GE(shown, 1);
}

TEST_F(WaitTest, TheEndsOfferCountsFromWhenTheReaderLastTookBytes) {
    OutputChannel channel(pipeFd, 0, fakeWrite);
    channel.setClock(calls);
    channel.offer("status line");
    calls.advance(1s);  // the reader has taken nothing for a second
    const SteadyTime start = calls.steadyNow();
    EXPECT_FALSE(wait.drain(channel, 100ms));
    EXPECT_FALSE(channel.pending());
    EXPECT_LT(calls.steadyNow() - start, 10ms) << "a reader that long stopped got more time";
}

// A step of the system clock reports at once only where the timer was armed
// to be cancelled by one; the kernel shows the flags it was armed with.
TEST(SystemWaitCalls, TheTimerIsCancelledByAStepOfTheClock) {
    SystemWaitCalls calls;
    ASSERT_GE(calls.timerFd(), 0);
    const Instant now = calls.realNow();
    ASSERT_TRUE(calls.armTimer(Instant{now.seconds + 60, now.nanoseconds}));
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(calls.timerFd()));
    std::string line;
    std::optional<int> flags;
    while (std::getline(info, line))
        if (line.starts_with("settime flags:")) flags = std::stoi(line.substr(14), nullptr, 8);
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(*flags & TFD_TIMER_ABSTIME, TFD_TIMER_ABSTIME);
    EXPECT_EQ(*flags & TFD_TIMER_CANCEL_ON_SET, TFD_TIMER_CANCEL_ON_SET);
}

// ---- the key listener in the wait ------------------------------------------

const std::string f10 = "\x1b[21~";

class ListenerInTheWait : public ::testing::Test {
protected:
    ListenerInTheWait() {
        blockConsoleSignals();  // as main does
        records.matchingOn = true;
        records.pauseKeysOn = true;
        wait.watch(listener);
    }
    // The program resting for a while: it takes whatever comes meanwhile.
    int restFor(std::chrono::milliseconds d) {
        const SteadyTime until = calls.steadyNow() + d;
        int news = 0;
        while (calls.steadyNow() < until) {
            const Wait::Woken woken = wait.until(Wait::For{.steadyBound = until});
            if (woken == Wait::Woken::failed) throw std::runtime_error("the wait failed");
            news += woken == Wait::Woken::news;
        }
        return news;
    }

    FakeCalls calls;
    ListenerRecords records;
    ListenerRules rules{records};
    InputQueue queue;
    KeyListener listener{FakeCalls::ttyFd, false, rules, records, queue, calls};
    Wait wait{calls};
};

// Whether every byte of `part` comes in `whole`, in order.
bool inOrderWithin(const std::string& part, const std::string& whole) {
    std::size_t at = 0;
    for (char c : part) {
        at = whole.find(c, at);
        if (at == std::string::npos) return false;
        ++at;
    }
    return true;
}

// Keys split across reads at every point, the pieces close together or past
// the escape delay: every byte is queued or, for the trapped F10, recorded,
// once and in order. Past the delay a cut-off sequence is the decoder's to
// drop.
TEST_F(ListenerInTheWait, EveryByteIsQueuedOrRecordedOnceInOrderWhereverTheReadsSplit) {
    const std::string typed = "ab" + f10 + "\x1b[20~c\x1bOPd\x1b";
    const std::string others = "ab\x1b[20~c\x1bOPd\x1b";
    records.trapped[keyF10] = true;
    for (const auto gap : {5ms, 40ms}) {
        for (std::size_t cut = 0; cut <= typed.size(); ++cut) {
            SCOPED_TRACE("gap " + std::to_string(gap.count()) + " ms, cut at " +
                         std::to_string(cut));
            calls.typeAfter(1ms, typed.substr(0, cut));
            calls.typeAfter(gap, typed.substr(cut));
            const int pollsBefore = calls.polls;
            restFor(200ms);
            const bool pressed = records.pressed[keyF10].exchange(false);
            const std::string got = queue.takeRawBytes();
            if (gap == 5ms) {
                EXPECT_TRUE(pressed);
                EXPECT_EQ(got, others);
            } else {
                EXPECT_TRUE(inOrderWithin(got, pressed ? others : typed)) << got;
                EXPECT_TRUE(got.starts_with(typed.substr(0, std::min<std::size_t>(cut, 2))));
            }
            EXPECT_TRUE(calls.input.empty());
            EXPECT_LE(calls.polls - pollsBefore, 12) << "the wait spun";
        }
    }
}

// A lone Esc waits for what may follow it; the wait's own sleep is bounded
// by that delay though its caller names no bound.
TEST_F(ListenerInTheWait, ALoneEscapeIsAKeyOnceItsDelayHasPassed) {
    calls.typeAfter(1ms, "\x1b");
    const SteadyTime start = calls.steadyNow();
    ASSERT_EQ(wait.until(Wait::For{}), Wait::Woken::news);
    const std::optional<Stroke> stroke = queue.tryPop();
    ASSERT_TRUE(stroke.has_value());
    EXPECT_EQ(stroke->key, Key::escape);
    EXPECT_GE(calls.steadyNow() - start, 1ms + KeyDecoder::escapeDelay);
    EXPECT_LE(calls.polls, 4);
}

TEST_F(ListenerInTheWait, TheListenersRulesApplyToEveryStroke) {
    struct Case {
        const char* name;
        std::string bytes;
        bool f10Trapped;
        std::string queued;
        std::atomic<bool> ListenerRecords::*raised;
    };
    const Case cases[] = {
        {"a trapped F10 is swallowed and recorded", f10, true, "", nullptr},
        {"an F10 not trapped is ordinary input", f10, false, f10, nullptr},
        {"Ctrl-S asks for the pause", "\x13", false, "", &ListenerRecords::pauseRequest},
        // The key itself goes on to whoever reads.
        {"Ctrl+PrtSc asks for the printer echo", "\x1b[57361;5u", false, "\x1b[57361;5u",
         &ListenerRecords::printerEchoRequest},
        {"Ctrl-C is ordinary input", "\x03", true, "\x03", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records.trapped[keyF10] = c.f10Trapped;
        records.eventNews = false;
        calls.typeAfter(1ms, c.bytes);
        EXPECT_EQ(wait.until(Wait::For{.steadyBound = calls.steadyNow() + 1s}), Wait::Woken::news);
        EXPECT_EQ(queue.takeRawBytes(), c.queued);
        EXPECT_EQ(records.pressed[keyF10].exchange(false), c.f10Trapped && c.queued.empty());
        EXPECT_TRUE(!c.raised || (records.*c.raised).exchange(false));
        EXPECT_EQ(records.eventNews.load(), c.queued.empty() || c.raised);
    }
}

// Keys typed before raw mode was taken are ordinary input, as the PC's
// type-ahead buffer: an F10 among them ends nothing. What follows them is
// the listener's as ever.
TEST_F(ListenerInTheWait, KeysTypedBeforeRawModeAreOrdinaryInputUntranslated) {
    records.trapped[keyF10] = true;
    calls.input = "x\n" + f10;
    // Counted as waiting when raw mode was taken: more than is left is no
    // reason to wait for more.
    listener.takeTypedAhead(calls.input.size() + 10, ICRNL);
    EXPECT_EQ(queue.takeRawBytes(), "x\r" + f10);
    EXPECT_FALSE(records.pressed[keyF10].load());
    calls.typeAfter(1ms, f10);
    restFor(100ms);
    EXPECT_TRUE(records.pressed[keyF10].load());
    EXPECT_TRUE(queue.empty());
}

// At the end every key goes back: from the hand-back on no rule sees them,
// and the rest is what the terminal holds then, whatever was not decoded
// yet included; nothing that comes after is read.
TEST_F(ListenerInTheWait, TheEndTakesEveryKeyInOrderAndReadsNothingAfter) {
    records.trapped[keyF10] = true;
    calls.typeAfter(1ms, "ab");
    restFor(10ms);
    listener.handBack();
    calls.typeAfter(1ms, f10 + "c");
    restFor(10ms);
    EXPECT_FALSE(records.pressed[keyF10].load());
    // An answer among the keys, and half a key, which is no key.
    calls.input += "d\x1b[?62;22c\x1b[2";
    listener.takeRest();
    EXPECT_EQ(queue.takeRawBytes(), "ab" + f10 + "cd");
    EXPECT_EQ(listener.answers().attributesReplies.load(), 1);
    calls.input += "ef";
    restFor(10ms);
    EXPECT_EQ(calls.input, "ef");
    EXPECT_TRUE(queue.empty());
}

// The terminal's answers are noted, never queued, and are no news; a wait
// that asks for them ends at one.
TEST_F(ListenerInTheWait, AnAnswerIsNotedAndIsNoNews) {
    calls.typeAfter(3ms, "\x1b[?62;22c");
    const SteadyTime start = calls.steadyNow();
    EXPECT_EQ(restFor(50ms), 0);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(listener.answers().attributesReplies.load(), 1);
    ASSERT_TRUE(listener.firstAttributesAt().has_value());
    EXPECT_EQ(*listener.firstAttributesAt() - start, 3ms);

    calls.typeAfter(3ms, "\x1b[?62;22c");
    EXPECT_EQ(wait.until(Wait::For{.steadyBound = calls.steadyNow() + 1s, .answer = true}),
              Wait::Woken::answer);
    EXPECT_EQ(listener.answers().attributesReplies.load(), 2);
    EXPECT_EQ(*listener.lastAttributesAt() - start, 53ms);
}

TEST_F(ListenerInTheWait, StrokesBeyondAFullQueueAreRefusedWithTheBell) {
    std::string typedBytes;
    for (int i = 0; i < 5000; ++i) typedBytes += static_cast<char>('a' + i % 26);
    calls.typeAfter(1ms, typedBytes);
    restFor(50ms);
    EXPECT_TRUE(records.consoleRequests.load() & consoleRequest::bell);
    EXPECT_EQ(queue.takeRawBytes(), typedBytes.substr(0, InputQueue::capacityBytes));
}

TEST_F(ListenerInTheWait, SignalsBecomeConsoleRequests) {
    struct Case {
        int signal;
        unsigned request;
    };
    for (Case c : {Case{SIGWINCH, consoleRequest::repaint}, Case{SIGTSTP, consoleRequest::suspend},
                   Case{SIGTERM, consoleRequest::terminate}}) {
        SCOPED_TRACE(c.signal);
        records.consoleRequests = 0;
        ASSERT_EQ(kill(getpid(), c.signal), 0);
        EXPECT_EQ(wait.until(Wait::For{.steadyBound = calls.steadyNow() + 1s}), Wait::Woken::news);
        EXPECT_EQ(records.consoleRequests.load(), c.request);
    }
    EXPECT_EQ(records.terminateSignal.load(), SIGTERM);
}

// SIGSYS and SIGTRAP are never blocked: their handler records one sent by a
// process and wakes the wait. The handlers the test process had come back.
TEST_F(ListenerInTheWait, SignalsThatMayBeFaultsArePassedOnByTheirHandler) {
    const int replaced[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE, SIGPIPE, SIGSYS, SIGTRAP};
    struct sigaction before[std::size(replaced)]{};
    for (std::size_t i = 0; i < std::size(replaced); ++i)
        sigaction(replaced[i], nullptr, &before[i]);
    installCrashHandlers();
    for (int signal : {SIGTRAP, SIGSYS}) {
        SCOPED_TRACE(signal);
        records.consoleRequests = 0;
        records.terminateSignal = 0;
        ASSERT_EQ(sigqueue(getpid(), signal, sigval{}), 0);
        EXPECT_EQ(wait.until(Wait::For{.steadyBound = calls.steadyNow() + 1s}), Wait::Woken::news);
        EXPECT_EQ(records.consoleRequests.load(), consoleRequest::terminate);
        EXPECT_EQ(records.terminateSignal.load(), signal);
    }
    removeCrashHandlers();
    for (std::size_t i = 0; i < std::size(replaced); ++i)
        sigaction(replaced[i], &before[i], nullptr);
}

TEST_F(ListenerInTheWait, ATerminalThatHangsUpEndsTheProgramAsItsSignalWould) {
    calls.hungUp = true;
    EXPECT_EQ(wait.until(Wait::For{.steadyBound = calls.steadyNow() + 1s}), Wait::Woken::news);
    EXPECT_EQ(records.consoleRequests.load(), consoleRequest::terminate);
    EXPECT_EQ(records.terminateSignal.load(), SIGHUP);
    // Not polled again: a hung-up terminal polls readable for ever.
    records.consoleRequests = 0;
    EXPECT_EQ(wait.until(Wait::For{.steadyBound = calls.steadyNow() + 1s}), Wait::Woken::timeout);
}

// On the descriptor shared with the shell another reader may take the bytes
// that the poll saw: the read gets nothing, which is no hang-up.
TEST_F(ListenerInTheWait, BytesAnotherReaderTookAreNoHangUp) {
    calls.input = "x";
    calls.stolen = true;
    EXPECT_EQ(wait.until(Wait::For{.steadyBound = calls.steadyNow() + 50ms}), Wait::Woken::timeout);
    EXPECT_EQ(records.consoleRequests.load(), 0u);
    calls.typeAfter(1ms, "y");
    restFor(10ms);
    EXPECT_EQ(queue.takeRawBytes(), "y");
}

// In the background the terminal's keys are not the program's: it stops
// reading until it holds the terminal again.
TEST_F(ListenerInTheWait, InTheBackgroundTheTerminalIsLeftAloneUntilHeldAgain) {
    calls.background = true;
    calls.typeAfter(1ms, "a");
    restFor(50ms);
    EXPECT_EQ(calls.input, "a");
    EXPECT_EQ(records.consoleRequests.load(), 0u);
    EXPECT_LE(calls.polls, 4) << "a terminal it cannot read was polled again and again";
    calls.background = false;
    listener.watchTerminal();
    restFor(10ms);
    EXPECT_EQ(queue.takeRawBytes(), "a");
}

}  // namespace
}  // namespace torvanel
