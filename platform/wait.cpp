// The one wait of the program's thread.
#include "platform/wait.h"

#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stdexcept>

namespace torvanel {

namespace {

// A negative span becomes zero, so a bound that has already passed makes ppoll return at once
// instead of failing with EINVAL. 1500 ms gives {1, 500000000}.
timespec toTimespec(std::chrono::nanoseconds d) {
    if (d.count() < 0) d = d.zero();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    return timespec{static_cast<time_t>(s.count()), static_cast<long>((d - s).count())};
}

// Negative once `to` lies in the past. The nanosecond parts may differ either way: from 10 s
// 900000000 ns to 12 s 100000000 ns is 2 s minus 0.8 s, so 1.2 s.
std::chrono::nanoseconds between(Instant from, Instant to) {
    return std::chrono::seconds(to.seconds - from.seconds) +
           std::chrono::nanoseconds(to.nanoseconds - from.nanoseconds);
}

}  // namespace

SystemWaitCalls::SystemWaitCalls()
    : timerFd_(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {}

SystemWaitCalls::~SystemWaitCalls() {
    if (timerFd_ >= 0) close(timerFd_);
}

int SystemWaitCalls::poll(pollfd* fds, nfds_t count, const timespec* timeout) {
    return ::ppoll(fds, count, timeout, nullptr);
}

SteadyTime SystemWaitCalls::steadyNow() { return SteadyClock::now(); }

Instant SystemWaitCalls::realNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Instant{now.tv_sec, now.tv_nsec};
}

bool SystemWaitCalls::armTimer(Instant deadline) {
    if (timerFd_ < 0) return false;
    itimerspec when{};
    when.it_value = timespec{static_cast<time_t>(deadline.seconds), deadline.nanoseconds};
    // A zero value would disarm the timer instead of firing it at once.
    if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) when.it_value.tv_nsec = 1;
    // The absolute time keeps the deadline tied to the wall clock, and the cancel flag makes a
    // pending read fail with ECANCELED when that clock is set, which takeTimer() relies on.
    return timerfd_settime(timerFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) ==
           0;
}

// Only ECANCELED counts as a clock step. An ordinary expiration gives false, and so does a read
// that finds nothing, since the descriptor does not block.
bool SystemWaitCalls::takeTimer() {
    std::uint64_t expirations = 0;
    const ssize_t got = read(timerFd_, &expirations, sizeof expirations);
    return got < 0 && errno == ECANCELED;
}

ssize_t SystemWaitCalls::read(int fd, void* bytes, std::size_t count) {
    return ::read(fd, bytes, count);
}

int SystemWaitCalls::bytesWaiting(int fd) {
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : -1;
}

// A terminal whose session is going away has no foreground group (0): that
// is a hang-up on its way, not another job.
bool SystemWaitCalls::heldByAnother(int fd) {
    const pid_t holder = tcgetpgrp(fd);
    return holder > 0 && holder != getpgrp();
}

void Wait::addOutlet(Outlet& outlet) {
    // sleep() keeps its poll entries in arrays of fixed size, so one outlet more would write past
    // their end.
    if (outlets_.size() >= maxOutlets) throw std::logic_error("too many outlets");
    outlets_.push_back(&outlet);
}

Wait::Woken Wait::sleep(const For& what, bool step) {
    // Armed once for all rounds of the loop. Where that fails, the deadline becomes one of the
    // relative bounds below and is compared with realNow() instead.
    const bool timed = what.realDeadline && calls_.armTimer(*what.realDeadline);
    for (;;) {
        // Runs before the outlets are asked for their descriptors, so output it leaves waiting in
        // one is polled for in this same round.
        if (step && beforeSleep_) beforeSleep_();
        // The 3 are the timer, `readable` and `writable`.
        pollfd fds[Watch::maxFds + 3 + maxOutlets];
        int outletAt[maxOutlets];
        nfds_t count = 0;
        auto add = [&](int fd, short events) {
            fds[count] = pollfd{fd, events, 0};
            return static_cast<int>(count++);
        };
        // The listener's entries must come first, because take() is handed the array from its
        // start.
        const std::size_t watched = watch_ ? watch_->watched(fds) : 0;
        count = watched;
        const int timer = timed ? add(calls_.timerFd(), POLLIN) : -1;
        for (std::size_t i = 0; i < outlets_.size(); ++i) {
            const int fd = outlets_[i]->waitingFd();
            outletAt[i] = fd >= 0 ? add(fd, POLLOUT) : -1;
        }
        const int in = what.readable >= 0 ? add(what.readable, POLLIN) : -1;
        const int out = what.writable >= 0 ? add(what.writable, POLLOUT) : -1;

        // Relative bounds are real time: ppoll's timeout is not faked.
        const SteadyTime now = calls_.steadyNow();
        // The nearest of the bounds; empty means ppoll waits without a timeout.
        std::optional<std::chrono::nanoseconds> left;
        auto bound = [&](std::chrono::nanoseconds d) { left = left ? std::min(*left, d) : d; };
        if (what.steadyBound) bound(*what.steadyBound - now);
        if (what.realDeadline && !timed) bound(between(calls_.realNow(), *what.realDeadline));
        const std::optional<SteadyTime> due = watch_ ? watch_->due() : std::nullopt;
        if (due) bound(*due - now);
        timespec timeout{};
        if (left) timeout = toTimespec(*left);
        if (calls_.poll(fds, count, left ? &timeout : nullptr) < 0) {
            // The next round works out every timeout afresh, so repeated signals do not push a
            // bound back.
            if (errno == EINTR) continue;
            return Woken::failed;
        }
        // Errors and hang-ups go to the outlet too: ppoll reports them unasked and would keep
        // returning at once while they last.
        constexpr short takes = POLLOUT | POLLERR | POLLHUP | POLLNVAL;
        for (std::size_t i = 0; i < outlets_.size(); ++i)
            if (outletAt[i] >= 0 && (fds[outletAt[i]].revents & takes)) outlets_[i]->takeSome();
        bool came = false;
        for (std::size_t i = 0; i < watched; ++i) came |= fds[i].revents != 0;
        // The listener comes before the timer and the caller's descriptors, so news wins when
        // several arrive together. An answer nobody asked for is taken here and the checks below
        // go on.
        if (came || (due && calls_.steadyNow() >= *due)) {
            const Watch::Took took = watch_->take(fds);
            if (took == Watch::Took::news) return Woken::news;
            if (took == Watch::Took::answer && what.answer) return Woken::answer;
        }
        if (timer >= 0 && (fds[timer].revents & POLLIN))
            return calls_.takeTimer() ? Woken::clockStep : Woken::deadline;
        // Any event counts, a hang-up included, so the caller's own read meets the end or the
        // error.
        if (in >= 0 && fds[in].revents != 0) return Woken::readable;
        if (out >= 0 && fds[out].revents != 0) return Woken::writable;
        // The clock decides, not ppoll's result: the timeout may have belonged to another bound,
        // and then the loop sleeps again.
        if (what.steadyBound && calls_.steadyNow() >= *what.steadyBound) return Woken::timeout;
        if (what.realDeadline && !timed &&
            between(calls_.realNow(), *what.realDeadline).count() <= 0)
            return Woken::deadline;
    }
}

bool Wait::drain(OutputChannel& channel, std::chrono::milliseconds bound, std::string* left) {
    const SteadyTime start = calls_.steadyNow();
    for (;;) {
        channel.writeSome();
        if (!channel.pending()) return true;
        // With a start at 10.0 s, a bound of 500 ms and bytes last taken at 9.8 s, the end is 10.3
        // s. Later progress can move it to 10.5 s at most, as `start` caps it.
        const SteadyTime end = std::min(start, channel.waitingSince()) + bound;
        if (calls_.steadyNow() >= end) break;
        // Every other result, news included, just leads to another writeSome() and a new look at
        // the end.
        if (aside(For{.steadyBound = end}) == Woken::failed) break;
    }
    if (left) {
        *left = channel.takeWaiting();
    } else {
        channel.discard();
    }
    return false;
}

}  // namespace torvanel
