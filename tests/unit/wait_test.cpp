// The one wait, against fake system calls: simulated time passes only as the
// wait sleeps, so a wait that spins shows as a count of polls.
#include "platform/wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "tests/support/fake_write.h"

namespace torvanel {
namespace {

using namespace std::chrono_literals;
using testing_support::fakeDevice;
using testing_support::fakeWrite;

constexpr int fakeTimerFd = 900;
constexpr int pipeFd = 901;

// Fake time and a fake timer. A poll with nothing ready sleeps: the fake
// moves both clocks on to the first of its timeout and the timer's deadline.
// A poll that returns at once still costs a microsecond, so a loop that
// never sleeps runs out of polls long before it runs out of time.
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
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = 0;
            if (fds[i].fd == pipeFd && (fds[i].events & POLLOUT) && pipeWritable) {
                fds[i].revents = POLLOUT;
                ++ready;
            }
            if (fds[i].fd == newsFd && newsReady) {
                fds[i].revents = POLLIN;
                ++ready;
            }
        }
        if (ready != 0) return advance(1us), ready;
        std::optional<std::chrono::nanoseconds> sleep;
        if (timeout)
            sleep =
                std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec);
        bool timerPolled = false;
        for (nfds_t i = 0; i < count; ++i) timerPolled |= fds[i].fd == fakeTimerFd;
        if (timerPolled && armed) {
            const auto toTimer = between(real, *armed);
            if (!sleep || toTimer <= *sleep) {
                advance(std::max(toTimer, std::chrono::nanoseconds(1us)));
                for (nfds_t i = 0; i < count; ++i)
                    if (fds[i].fd == fakeTimerFd) fds[i].revents = POLLIN;
                return 1;
            }
        }
        if (!sleep) throw std::runtime_error("the wait would sleep for ever");
        advance(std::max(*sleep, std::chrono::nanoseconds(1us)));
        return 0;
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

    int polls = 0;
    SteadyTime steady = SteadyClock::now();
    Instant real{1'000'000, 0};
    std::optional<Instant> armed;
    bool timerWorks = true;
    bool clockStepped = false;
    bool pipeWritable = false;
    int failWith = 0;
    // The fake knows nothing of the real eventfd: it reports it readable.
    int newsFd = -1;
    bool newsReady = false;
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
    EventFd news;
    Wait wait{calls, news};
};

Instant nextHalfSecond(Instant now) {
    if (now.nanoseconds < 500'000'000) return Instant{now.seconds, 500'000'000};
    return Instant{now.seconds + 1, 500'000'000};
}

TEST_F(WaitTest, SecondsOfRestingBetweenPassesTakeAPollATurnNotThousands) {
    for (const bool timerWorks : {true, false}) {
        SCOPED_TRACE(timerWorks ? "absolute timer" : "relative timeouts");
        calls.timerWorks = timerWorks;
        calls.polls = 0;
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

TEST_F(WaitTest, NewsFromTheListenerEndsTheWaitAtOnce) {
    news.wake();
    calls.newsFd = news.fd();
    calls.newsReady = true;
    EXPECT_EQ(wait.until(Wait::For{.realDeadline = Instant{calls.real.seconds + 60, 0}}),
              Wait::Woken::news);
    pollfd p{news.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the news was not cleared";
}

TEST_F(WaitTest, AStepOfTheSystemClockIsToldApartFromTheDeadline) {
    calls.clockStepped = true;
    EXPECT_EQ(wait.until(Wait::For{.realDeadline = Instant{calls.real.seconds + 5, 0}}),
              Wait::Woken::clockStep);
}

TEST_F(WaitTest, AFailingPollIsAFailureButAnInterruptedOneGoesOn) {
    calls.failWith = ENOMEM;
    EXPECT_EQ(wait.until(Wait::For{.steadyBound = calls.steadyNow() + 1s}), Wait::Woken::failed);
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
    EXPECT_EQ(shown, calls.polls);
    EXPECT_GE(shown, 1);
}

}  // namespace
}  // namespace torvanel
