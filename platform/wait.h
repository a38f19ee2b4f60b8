// The one wait of the program's thread. It sleeps in a single poll until the
// key listener has news or until what the caller names comes: an instant of
// the real-time clock, a bound on the steady clock, a descriptor to read or
// to write. While it sleeps, the output channels handed to it go out as
// their descriptors take bytes. Its system calls come from outside, so a test
// can run it against a fake.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "console/clock.h"
#include "platform/event_fd.h"
#include "platform/output.h"

namespace torvanel {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The calls the wait makes. The real ones are SystemWaitCalls; tests fake them.
class WaitCalls {
public:
    virtual ~WaitCalls() = default;
    // ppoll(2) without a signal mask; a null timeout waits without bound.
    virtual int poll(pollfd* fds, nfds_t count, const timespec* timeout) = 0;
    virtual SteadyTime steadyNow() = 0;
    virtual Instant realNow() = 0;
    // A timer for an instant of the real-time clock: the descriptor that
    // polls readable once it fires, -1 where there is none.
    virtual int timerFd() = 0;
    // Arms the timer for the instant; false where it could not be armed.
    virtual bool armTimer(Instant deadline) = 0;
    // Takes the timer's firing; true when the system clock was set meanwhile.
    virtual bool takeTimer() = 0;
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

private:
    int timerFd_;
};

class Wait {
public:
    enum class Woken { news, deadline, clockStep, readable, writable, timeout, failed };
    struct For {
        std::optional<Instant> realDeadline{};    // the real-time clock reaching it
        std::optional<SteadyTime> steadyBound{};  // the steady clock reaching it
        int readable = -1;                        // a descriptor to read
        int writable = -1;                        // a descriptor to write
    };

    // news: woken by the listener when it has news; the wait clears it.
    Wait(WaitCalls& calls, const EventFd& news) : calls_(calls), news_(news) {}

    // Output that goes out while the program waits.
    static constexpr std::size_t maxOutlets = 4;
    void addOutlet(Outlet& outlet);
    // Run before every sleep of the wait: bring the display up to date.
    void beforeSleep(std::function<void()> step) { beforeSleep_ = std::move(step); }

    // Sleeps until the listener has news or one of what is named comes. A
    // failure of the poll other than an interruption is `failed`, never a
    // timeout, so that no caller loops on it.
    Woken until(const For& what);

    // What still waits in the channel goes out for a short bounded time,
    // counted from now or from when its descriptor last took bytes,
    // whichever is earlier: one that has long stopped gets nothing more.
    // What is left then is dropped.
    void drain(OutputChannel& channel, std::chrono::milliseconds bound);

    WaitCalls& calls() { return calls_; }

private:
    WaitCalls& calls_;
    const EventFd& news_;
    std::vector<Outlet*> outlets_;
    std::function<void()> beforeSleep_;
};

}  // namespace torvanel
