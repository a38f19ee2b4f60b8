// The key listener thread.
#include "platform/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace torvanel {

namespace {

KeyDecoder::Time monotonicNow() {
    // The decoder's delays are real time: a faked wall clock must not stretch them.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

timespec toTimespec(std::chrono::nanoseconds d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    return timespec{static_cast<time_t>(s.count()), static_cast<long>((d - s).count())};
}

}  // namespace

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
    if (fd_ >= 0) close(fd_);
}

void Waker::wake() const {
    std::uint64_t one = 1;
    ssize_t ignored = write(fd_, &one, sizeof one);
    (void)ignored;
}

bool Waker::wait(std::chrono::nanoseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    timespec ts{};
    if (timeout.count() >= 0) ts = toTimespec(timeout);
    int n = ppoll(&p, 1, timeout.count() >= 0 ? &ts : nullptr, nullptr);
    if (n > 0) {
        std::uint64_t count = 0;
        ssize_t ignored = read(fd_, &count, sizeof count);
        (void)ignored;
        return true;
    }
    return false;
}

namespace {

bool inheritedAsIgnored(int sig) {
    struct sigaction action {};
    return sigaction(sig, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
           action.sa_handler == SIG_IGN;
}

sigset_t decideConsoleSignals() {
    sigset_t set;
    sigemptyset(&set);
    // These end or stop the program; whoever started it may have taken that away.
    for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
        if (!inheritedAsIgnored(s)) sigaddset(&set, s);
    // These only repaint: a continue happens whatever their action.
    for (int s : {SIGCONT, SIGWINCH}) sigaddset(&set, s);
    return set;
}

}  // namespace

sigset_t consoleSignals() {
    static const sigset_t set = decideConsoleSignals();
    return set;
}

void blockConsoleSignals() {
    sigset_t set = consoleSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

KeyListener::KeyListener(int ttyFd, bool utf8, ListenerRules& rules, ListenerRecords& records,
                         InputQueue& queue, const Waker& waker, PollFunction poll)
    : ttyFd_(ttyFd),
      decoder_(utf8),
      rules_(rules),
      records_(records),
      queue_(queue),
      waker_(waker),
      poll_(poll) {
    sigset_t set = consoleSignals();
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

KeyListener::~KeyListener() {
    stop();
    if (signalFd_ >= 0) close(signalFd_);
    if (stopFd_ >= 0) close(stopFd_);
}

bool KeyListener::start() {
    if (thread_.joinable()) return true;
    if (signalFd_ < 0 || stopFd_ < 0) return false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

std::string KeyListener::stop() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        ssize_t ignored = write(stopFd_, &one, sizeof one);
        (void)ignored;
        thread_.join();
    }
    return decoder_.takePending();
}

void KeyListener::deliver(std::vector<Stroke>& strokes) {
    bool queued = false;
    for (auto& stroke : strokes) {
        if (!rules_.onStroke(stroke)) {
            if (queue_.push(std::move(stroke)))
                queued = true;
            else
                refuseStroke();
        }
    }
    strokes.clear();
    if (queued || records_.eventNews.load(std::memory_order_acquire)) waker_.wake();
}

// The queue is full: the stroke is dropped with the bell, as a keyboard buffer
// does. The program's thread rings it; one request stands for a whole burst.
void KeyListener::refuseStroke() {
    unsigned before =
        records_.consoleRequests.fetch_or(consoleRequest::bell, std::memory_order_acq_rel);
    if (before & consoleRequest::bell) return;
    records_.raiseNews();
}

void KeyListener::handleSignals() {
    signalfd_siginfo info{};
    while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int sig = static_cast<int>(info.ssi_signo);
        unsigned bits = 0;
        switch (sig) {
            case SIGTERM:
            case SIGHUP:
            case SIGINT:
            case SIGQUIT: {
                int none = 0;
                records_.terminateSignal.compare_exchange_strong(none, sig);
                bits = consoleRequest::terminate;
                break;
            }
            case SIGTSTP:
            case SIGTTIN:
            case SIGTTOU:
                bits = consoleRequest::suspend;
                break;
            default:  // SIGCONT, SIGWINCH
                bits = consoleRequest::repaint;
                break;
        }
        records_.consoleRequests.fetch_or(bits, std::memory_order_acq_rel);
        records_.raiseNews();
        waker_.wake();
    }
}

// The thread cannot wait any more. Ending quietly would leave the program deaf
// to F10 and to every signal, so it is told to end.
void KeyListener::giveUp() {
    failed_.store(true, std::memory_order_release);
    records_.consoleRequests.fetch_or(consoleRequest::listenerFailed, std::memory_order_acq_rel);
    records_.raiseNews();
    waker_.wake();
}

void KeyListener::run() {
    std::vector<Stroke> strokes;
    strokes.reserve(16);
    char buffer[256];
    bool ttyUsable = ttyFd_ >= 0;
    int quietRounds = 0;  // while a background read fails, look again later
    for (;;) {
        pollfd fds[3] = {{stopFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (ttyUsable && quietRounds == 0) fds[2].fd = ttyFd_;
        int timeoutMs = -1;
        if (decoder_.pending()) {
            auto left = decoder_.deadline() - monotonicNow();
            timeoutMs = static_cast<int>(
                std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        if (quietRounds > 0) timeoutMs = timeoutMs < 0 ? 100 : std::min(timeoutMs, 100);
        int n = poll_(fds, 3, timeoutMs);
        if (n < 0 && errno != EINTR) return giveUp();
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & POLLIN) handleSignals();
        if (quietRounds > 0) --quietRounds;
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = read(ttyFd_, buffer, sizeof buffer);
            if (got > 0) {
                decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(got)),
                              monotonicNow(), strokes);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // EIO while in the background, or a hung-up terminal: no key can
                // come now; try again a little later instead of spinning.
                quietRounds = 10;
            }
        }
        if (decoder_.pending() && monotonicNow() >= decoder_.deadline())
            decoder_.expire(monotonicNow(), strokes);
        if (!strokes.empty()) deliver(strokes);
    }
}

}  // namespace torvanel
