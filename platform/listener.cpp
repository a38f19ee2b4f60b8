// The key listener thread.
#include "platform/listener.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/crash.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace torvanel {

namespace {

KeyDecoder::Time monotonicNow() {
    // The decoder's delays are real time: a faked wall clock must not stretch them.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

KeyListener::KeyListener(int ttyFd, bool utf8, ListenerRules& rules, ListenerRecords& records,
                         InputQueue& queue, const Waker& waker, PollFunction poll)
    : ttyFd_(ttyFd),
      decoder_(utf8),
      rules_(rules),
      records_(records),
      queue_(queue),
      waker_(waker),
      poll_(poll) {
    watched_ = consoleSignals();
    signalFd_ = signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK);
    passedFd_ = passedEndingSignalFd();
}

KeyListener::~KeyListener() {
    stop();
    if (signalFd_ >= 0) close(signalFd_);
}

void KeyListener::kick() { kick_.wake(); }

void KeyListener::requestStop() {
    if (stopping_.exchange(true, std::memory_order_acq_rel)) return;
    kick();
}

void KeyListener::watchTerminal() {
    watchAgain_.store(true, std::memory_order_release);
    kick();
}

bool KeyListener::start() {
    if (thread_.joinable()) return true;
    if (signalFd_ < 0 || !kick_.ready() || passedFd_ < 0) return false;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

std::string KeyListener::stop() {
    if (thread_.joinable()) {
        requestStop();
        thread_.join();
    }
    return decoder_.takePending();
}

void KeyListener::untranslateFirst(std::size_t count, tcflag_t inputFlags) {
    untranslateFlags_.store(inputFlags, std::memory_order_release);
    untranslate_.store(count, std::memory_order_release);
}

// Keys typed while the program ended wait in the terminal behind what the
// listener read: they are taken too, so that all go back in the order typed.
std::vector<Stroke> KeyListener::stopAndTakeRest() {
    const std::lock_guard lock(busy_);
    stopped_ = true;
    std::vector<Stroke> strokes;
    char buffer[256];
    // No more than the terminal's input queue can take back: a paste that
    // goes on while the program ends must not hold the end.
    std::size_t taken = 0;
    while (ttyFd_ >= 0 && !hungUp_ && taken < InputQueue::capacityBytes) {
        const ssize_t got =
            read(ttyFd_, buffer, std::min(sizeof buffer, InputQueue::capacityBytes - taken));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        taken += static_cast<std::size_t>(got);
        decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(got)), monotonicNow(),
                      strokes);
    }
    decoder_.expire(decoder_.deadline(), strokes);
    std::erase_if(strokes, [](const Stroke& s) { return s.key == Key::reply; });
    return strokes;
}

void KeyListener::deliver(std::vector<Stroke>& strokes) {
    bool queued = false;
    for (auto& stroke : strokes) {
        if (stroke.key == Key::reply) {
            // Never ordinary input: nobody typed it. The program's thread
            // wakes to look at it, but it is no news to act on: a rest
            // between passes goes on.
            noteTerminalReply(stroke.raw, answers_);
            queued = true;
            continue;
        }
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
    if (records_.consoleRequests.load(std::memory_order_acquire) & consoleRequest::bell) return;
    ask(consoleRequest::bell);
}

void KeyListener::handleSignals() {
    signalfd_siginfo info{};
    while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (const int sig = static_cast<int>(info.ssi_signo)) {
            case SIGTSTP:
            case SIGTTIN:
            case SIGTTOU:
                ask(consoleRequest::suspend);
                break;
            case SIGCONT:
            case SIGWINCH:
                ask(consoleRequest::repaint);
                break;
            default:  // one of the ending signals
                ask(consoleRequest::terminate, sig);
                break;
        }
    }
}

// An ending signal that a handler caught in some thread and passed on.
void KeyListener::takePassedSignal() {
    if (const int sig = takePassedEndingSignal(); sig != 0) ask(consoleRequest::terminate, sig);
}

// Raises a console request for the program's thread and wakes it. A
// terminating one names its signal; the first signal named is the one kept.
void KeyListener::ask(unsigned bits, int signal) {
    if (signal != 0) {
        int none = 0;
        records_.terminateSignal.compare_exchange_strong(none, signal);
    }
    records_.consoleRequests.fetch_or(bits, std::memory_order_acq_rel);
    records_.raiseNews();
    waker_.wake();
}

// A terminal that is gone ends the program as its hang-up signal would,
// unless that signal is ignored: then the run goes on without it.
void KeyListener::hangUp() {
    if (sigismember(&watched_, SIGHUP) == 1) {
        ask(consoleRequest::terminate, SIGHUP);
    } else {
        ask(consoleRequest::hangUp);
    }
}

// The thread cannot wait any more. Ending quietly would leave the program deaf
// to F10 and to every signal, so it is told to end.
void KeyListener::giveUp() {
    failed_.store(true, std::memory_order_release);
    ask(consoleRequest::listenerFailed);
}

void KeyListener::readTerminal(std::vector<Stroke>& strokes, bool& watching) {
    char buffer[256];
    const ssize_t got = read(ttyFd_, buffer, sizeof buffer);
    if (got > 0) {
        std::string_view bytes(buffer, static_cast<std::size_t>(got));
        std::string untranslated;
        if (std::size_t ahead = untranslate_.load(std::memory_order_acquire); ahead != 0) {
            const std::size_t n = std::min(ahead, bytes.size());
            untranslated = untranslateInput(bytes.substr(0, n),
                                            untranslateFlags_.load(std::memory_order_acquire));
            untranslated += bytes.substr(n);
            untranslate_.store(ahead - n, std::memory_order_release);
            bytes = untranslated;
        }
        decoder_.feed(bytes, monotonicNow(), strokes);
        return;
    }
    const int error = got < 0 ? errno : 0;
    if (error == EINTR || error == EAGAIN) return;
    // EIO while another job holds the terminal: no key can come until the
    // program holds it again, and it says so.
    const pid_t holder = tcgetpgrp(ttyFd_);
    watching = false;
    if (error == EIO && holder >= 0 && holder != getpgrp()) return;
    // End of file or an error in the foreground: the terminal hung up.
    hungUp_ = true;
    hangUp();
}

// Sleeps in one poll until a key, a signal, a word from the program's thread
// or the end of the lone-Esc delay: nothing wakes it periodically.
void KeyListener::run() {
    // Its own: the alternate stack belongs to one thread.
    const CrashStack crashStack;
    std::vector<Stroke> strokes;
    strokes.reserve(16);
    bool watching = ttyFd_ >= 0;
    std::unique_lock lock(busy_);
    for (;;) {
        if (stopped_) break;
        pollfd fds[4] = {{kick_.fd(), POLLIN, 0},
                         {signalFd_, POLLIN, 0},
                         {-1, POLLIN, 0},
                         {passedFd_, POLLIN, 0}};
        if (watching) fds[2].fd = ttyFd_;
        int timeoutMs = -1;
        if (decoder_.pending()) {
            auto left = decoder_.deadline() - monotonicNow();
            timeoutMs = static_cast<int>(
                std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        lock.unlock();
        int n = poll_(fds, 4, timeoutMs);
        const int pollError = errno;  // before the lock, which may set it
        lock.lock();
        if (stopped_) break;
        if (n < 0 && pollError != EINTR) return giveUp();
        if (fds[0].revents & POLLIN) {
            kick_.clear();
            if (stopping_.load(std::memory_order_acquire)) break;
            if (watchAgain_.exchange(false, std::memory_order_acq_rel))
                watching = ttyFd_ >= 0 && !hungUp_;
        }
        if (fds[1].revents & POLLIN) handleSignals();
        if (fds[3].revents & POLLIN) takePassedSignal();
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
            readTerminal(strokes, watching);
        if (decoder_.pending() && monotonicNow() >= decoder_.deadline())
            decoder_.expire(monotonicNow(), strokes);
        if (!strokes.empty()) deliver(strokes);
    }
}

}  // namespace torvanel
