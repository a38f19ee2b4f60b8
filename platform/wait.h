// The one wait of the program's thread. It sleeps in a single poll until the
// key listener has news or until what the caller names comes: an instant of
// the real-time clock, a bound on the steady clock, a descriptor to read or
// to write. The listener's descriptors (the terminal, the signals) are in the
// same poll, and what they bring is taken there, so one thread reads the
// terminal from start to end. While it sleeps, the output channels handed to
// it go out as their descriptors take bytes. Its system calls come from
// outside, so a test can run it against a fake.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/clock.h"
#include "platform/output.h"

namespace torvanel {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The calls the wait makes. The real ones are SystemWaitCalls; tests fake them.
class WaitCalls : public SteadyClockSource {
public:
    // ppoll(2) without a signal mask; a null timeout waits without bound.
    virtual int poll(pollfd* fds, nfds_t count, const timespec* timeout) = 0;
    virtual Instant realNow() = 0;
    // A timer for an instant of the real-time clock: the descriptor that
    // polls readable once it fires, -1 where there is none.
    virtual int timerFd() = 0;
    // Arms the timer for the instant; false where it could not be armed.
    virtual bool armTimer(Instant deadline) = 0;
    // Takes the timer's firing; true when the system clock was set meanwhile.
    virtual bool takeTimer() = 0;
    // read(2), for a descriptor that polled readable.
    virtual ssize_t read(int fd, void* bytes, std::size_t count) = 0;
    // How many bytes a terminal's input holds now (FIONREAD); -1 where it
    // cannot tell.
    virtual int bytesWaiting(int fd) = 0;
    // Whether another process group holds the terminal (a background job).
    virtual bool heldByAnother(int fd) = 0;
};

// ppoll, the steady and real-time clocks, and a timerfd on CLOCK_REALTIME
// with an absolute deadline: no slack, and a step of the clock reports at once.
class SystemWaitCalls final : public WaitCalls {
public:
    SystemWaitCalls();
    ~SystemWaitCalls() override;
    SystemWaitCalls(const SystemWaitCalls&) = delete;
    SystemWaitCalls& operator=(const SystemWaitCalls&) = delete;

    int poll(pollfd* fds, nfds_t count, const timespec* timeout) override;
    SteadyTime steadyNow() override;
    Instant realNow() override;
    int timerFd() override { return timerFd_; }
    bool armTimer(Instant deadline) override;
    bool takeTimer() override;
    ssize_t read(int fd, void* bytes, std::size_t count) override;
    int bytesWaiting(int fd) override;
    bool heldByAnother(int fd) override;

private:
    int timerFd_;
};

// What the wait reads for the program besides what its caller names: the
// terminal's keys and the signals. It is handed the poll's results and acts
// on them before the wait returns.
class Watch {
public:
    virtual ~Watch() = default;
    static constexpr std::size_t maxFds = 3;
    // Puts the descriptors to poll for reading (at most maxFds); returns how many.
    virtual std::size_t watched(pollfd* fds) = 0;
    // When take() must run though nothing came (a key not yet complete).
    virtual std::optional<SteadyTime> due() const = 0;
    // What a take() brought: news or ordinary input for the program, or
    // only an answer of the terminal's.
    enum class Took { nothing, answer, news };
    // Acts on what the poll found (or on due() having come).
    virtual Took take(const pollfd* fds) = 0;
};

class Wait {
public:
    enum class Woken { news, deadline, clockStep, readable, writable, timeout, failed, answer };
    struct For {
        std::optional<Instant> realDeadline{};    // the real-time clock reaching it
        std::optional<SteadyTime> steadyBound{};  // the steady clock reaching it
        int readable = -1;                        // a descriptor to read
        int writable = -1;                        // a descriptor to write
        bool answer = false;                      // an answer of the terminal's
    };

    explicit Wait(WaitCalls& calls) : calls_(calls) {}

    // The listener whose descriptors every sleep watches.
    void watch(Watch& watch) { watch_ = &watch; }
    // Output that goes out while the program waits.
    static constexpr std::size_t maxOutlets = 4;
    void addOutlet(Outlet& outlet);
    // Run before every sleep of until(): bring the display up to date.
    void beforeSleep(std::function<void()> step) { beforeSleep_ = std::move(step); }

    // Sleeps until the listener has news or one of what is named comes. A
    // failure of the poll other than an interruption is `failed`, never a
    // timeout, so that no caller loops on it.
    Woken until(const For& what) { return sleep(what, true); }
    // The same without the step before each sleep: for the display's own
    // hand-back, which that step must not re-enter.
    Woken aside(const For& what) { return sleep(what, false); }

    // What still waits in the channel goes out for a short bounded time,
    // counted from now or from when its descriptor last took bytes,
    // whichever is earlier: one that has long stopped gets nothing more.
    // What is left then is dropped, or handed to `left`. Its sleeps are
    // aside(). True when everything went out.
    bool drain(OutputChannel& channel, std::chrono::milliseconds bound,
               std::string* left = nullptr);

    WaitCalls& calls() { return calls_; }

private:
    Woken sleep(const For& what, bool step);

    WaitCalls& calls_;
    Watch* watch_ = nullptr;
    std::vector<Outlet*> outlets_;
    std::function<void()> beforeSleep_;
};

}  // namespace torvanel
