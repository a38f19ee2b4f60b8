// The key listener, in the program's one wait.
#include "platform/listener.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/signals.h"
#include "platform/terminal.h"

namespace torvanel {

KeyListener::KeyListener(int ttyFd, bool utf8, ListenerRules& rules, ListenerRecords& records,
                         InputQueue& queue, WaitCalls& calls)
    : ttyFd_(ttyFd),
      decoder_(utf8),
      rules_(rules),
      records_(records),
      queue_(queue),
      calls_(calls),
      watching_(ttyFd >= 0) {
    watched_ = consoleSignals();
    signalFd_ = signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK);
    passedFd_ = passedEndingSignalFd();
    strokes_.reserve(16);
}

KeyListener::~KeyListener() {
    if (signalFd_ >= 0) close(signalFd_);
}

// The decoder's delays are steady time: a faked wall clock must not stretch them.
KeyDecoder::Time KeyListener::now() const { return calls_.steadyNow().time_since_epoch(); }

std::size_t KeyListener::watched(pollfd* fds) {
    std::size_t count = 0;
    fds[count++] = pollfd{signalFd_, POLLIN, 0};
    fds[count++] = pollfd{passedFd_, POLLIN, 0};
    if (watching_ && !restTaken_) fds[count++] = pollfd{ttyFd_, POLLIN, 0};
    return count;
}

std::optional<SteadyTime> KeyListener::due() const {
    if (!decoder_.pending() || restTaken_) return std::nullopt;
    return SteadyTime(std::chrono::duration_cast<SteadyClock::duration>(decoder_.deadline()));
}

Watch::Took KeyListener::take(const pollfd* fds) {
    took_ = Took::nothing;
    if (fds[0].revents & POLLIN) handleSignals();
    if (fds[1].revents & POLLIN) takePassedSignal();
    if (watching_ && !restTaken_ && fds[2].revents != 0) readTerminal(fds[2].revents);
    if (decoder_.pending() && now() >= decoder_.deadline()) decoder_.expire(now(), strokes_);
    deliver(!handingBack_);
    return took_;
}

void KeyListener::watchTerminal() { watching_ = ttyFd_ >= 0 && !hungUp_; }

// Only what the terminal holds is read, so that a read never waits, even on
// a blocking descriptor shared with the shell. Nothing held and a hang-up
// polled: one read tells which.
std::size_t KeyListener::readInput(char* buffer, std::size_t most, short revents) {
    const int waiting = calls_.bytesWaiting(ttyFd_);
    std::size_t want = waiting > 0 ? std::min(most, static_cast<std::size_t>(waiting)) : 0;
    const bool ended = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (want == 0) {
        if (!ended) return 0;
        want = 1;
    }
    const ssize_t got = calls_.read(ttyFd_, buffer, want);
    if (got > 0) return static_cast<std::size_t>(got);
    const int error = got < 0 ? errno : 0;
    if (error == EINTR || error == EAGAIN) return 0;
    // Nothing where bytes were told: another reader of a shared descriptor
    // took them.
    if (got == 0 && !ended && waiting > 0) return 0;
    // EIO while another job holds the terminal: no key can come until the
    // program holds it again, and it says so.
    watching_ = false;
    if (error == EIO && calls_.heldByAnother(ttyFd_)) return 0;
    // End of file or an error in the foreground: the terminal hung up.
    hungUp_ = true;
    hangUp();
    return 0;
}

void KeyListener::readTerminal(short revents) {
    char buffer[InputQueue::capacityBytes + 1];
    const std::size_t got = readInput(buffer, sizeof buffer, revents);
    if (got > 0) decoder_.feed(std::string_view(buffer, got), now(), strokes_);
}

void KeyListener::takeTypedAhead(std::size_t count, tcflag_t inputFlags) {
    if (!watching_ || restTaken_ || count == 0) return;
    std::string typed(std::min(count, InputQueue::capacityBytes), '\0');
    const std::size_t got = readInput(typed.data(), typed.size(), 0);
    typed.resize(got);
    // A key typed ahead is whole in what waited: nothing of it follows.
    decoder_.feed(untranslateInput(typed, inputFlags), now(), strokes_);
    decoder_.expire(decoder_.deadline(), strokes_);
    deliver(false);
}

// Keys typed while the program ended wait in the terminal behind what the
// listener read: they are taken too, so that all go back in the order typed.
void KeyListener::takeRest() {
    if (restTaken_) return;
    std::size_t taken = 0;
    char buffer[256];
    // No more than the terminal's input queue can take back: a paste that
    // goes on while the program ends must not hold the end.
    while (watching_ && !hungUp_ && taken < InputQueue::capacityBytes) {
        const std::size_t got =
            readInput(buffer, std::min(sizeof buffer, InputQueue::capacityBytes - taken), 0);
        if (got == 0) break;
        taken += got;
        decoder_.feed(std::string_view(buffer, got), now(), strokes_);
    }
    decoder_.expire(decoder_.deadline(), strokes_);
    restTaken_ = true;
    deliver(false);
}

// ruled: the listener's rules see each stroke; else each is ordinary input.
void KeyListener::deliver(bool ruled) {
    for (auto& stroke : strokes_) {
        if (stroke.key == Key::reply) {
            // Never ordinary input: nobody typed it. No news either: the
            // display looks at it before the next sleep.
            const int before = answers_.attributesReplies.load(std::memory_order_relaxed);
            noteTerminalReply(stroke.raw, answers_);
            if (took_ == Took::nothing) took_ = Took::answer;
            if (answers_.attributesReplies.load(std::memory_order_relaxed) != before) {
                lastAttributesAt_ = calls_.steadyNow();
                if (!firstAttributesAt_) firstAttributesAt_ = lastAttributesAt_;
            }
            continue;
        }
        if (ruled && rules_.onStroke(stroke)) {
            took_ = Took::news;
        } else if (queue_.push(std::move(stroke))) {
            took_ = Took::news;
        } else if (ruled) {
            refuseStroke();
        }
    }
    strokes_.clear();
}

// The queue is full: the stroke is dropped with the bell, as a keyboard buffer
// does. The program's thread rings it; one request stands for a whole burst.
void KeyListener::refuseStroke() {
    if (records_.consoleRequests.load(std::memory_order_relaxed) & consoleRequest::bell) return;
    ask(consoleRequest::bell);
}

void KeyListener::handleSignals() {
    signalfd_siginfo info{};
    while (calls_.read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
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

// An ending signal that a handler caught and passed on.
void KeyListener::takePassedSignal() {
    if (const int sig = takePassedEndingSignal(); sig != 0) ask(consoleRequest::terminate, sig);
}

// Raises a console request for the program. A terminating one names its
// signal; the first signal named is the one kept.
void KeyListener::ask(unsigned bits, int signal) {
    if (signal != 0) {
        int none = 0;
        records_.terminateSignal.compare_exchange_strong(none, signal);
    }
    records_.consoleRequests.fetch_or(bits, std::memory_order_relaxed);
    records_.raiseNews();
    took_ = Took::news;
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

}  // namespace torvanel
