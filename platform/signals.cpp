// The process's signal policy.
#include "platform/signals.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace torvanel {

namespace {

bool inheritedAsIgnored(int sig) {
    struct sigaction action = {};
    return sigaction(sig, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
           action.sa_handler == SIG_IGN;
}

// The signals that end the program: every one whose default action ends the
// process but the crash signals and SIGPIPE (ignored: a write to a closed
// pipe fails with EPIPE), with the real-time ones added where the sets are
// decided. Each runs the ending without a report, then ends the process by
// itself.
//
// SIGSYS and SIGTRAP are also sent by the kernel for a fault of the thread
// itself (a seccomp trap, a breakpoint), and such a signal that finds itself
// blocked kills the process outright, leaving the terminal raw. So they are
// never blocked: a handler passes one sent by a process on, and takes a
// fault the way of a crash.
struct EndingSignal {
    int number;
    bool mayBeFault;
};
constexpr EndingSignal endingSignals[] = {
    {SIGTERM, false}, {SIGHUP, false},    {SIGINT, false},  {SIGQUIT, false},
    {SIGUSR1, false}, {SIGUSR2, false},   {SIGALRM, false}, {SIGVTALRM, false},
    {SIGPROF, false}, {SIGXCPU, false},   {SIGXFSZ, false}, {SIGPWR, false},
    {SIGIO, false},   {SIGSTKFLT, false}, {SIGSYS, true},   {SIGTRAP, true},
};

struct SignalSets {
    sigset_t watched;  // read through the signalfd, blocked in every thread
    sigset_t passed;   // caught by a handler and passed on
};

SignalSets decideSignals() {
    SignalSets sets{};
    sigemptyset(&sets.watched);
    sigemptyset(&sets.passed);
    // Whoever started the program may have taken these away by ignoring them.
    auto take = [&](int sig, bool mayBeFault) {
        if (!inheritedAsIgnored(sig)) sigaddset(mayBeFault ? &sets.passed : &sets.watched, sig);
    };
    for (const EndingSignal& s : endingSignals) take(s.number, s.mayBeFault);
    // SIGRTMIN leaves out the ones the C library keeps for itself.
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) take(s, false);
    for (int s : {SIGTSTP, SIGTTIN, SIGTTOU}) take(s, false);
    // These only repaint: a continue happens whatever their action.
    for (int s : {SIGCONT, SIGWINCH}) sigaddset(&sets.watched, s);
    return sets;
}

const SignalSets& signalSets() {
    static const SignalSets sets = decideSignals();
    return sets;
}

// What a handler passes on, kept for the run: a descriptor closed while a
// handler in another thread is about to write to it could be another file.
std::atomic<int> passedSignal{0};
std::atomic<int> passedFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read by signal handlers");

}  // namespace

sigset_t consoleSignals() { return signalSets().watched; }

sigset_t passedEndingSignals() { return signalSets().passed; }

bool passEndingSignal(int sig) {
    const int fd = passedFd.load();
    if (fd < 0) return false;
    int none = 0;
    passedSignal.compare_exchange_strong(none, sig);
    std::uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
    return true;
}

int passedEndingSignalFd() {
    static const int fd = [] {
        const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        passedFd.store(made);
        return made;
    }();
    return fd;
}

int takePassedEndingSignal() {
    const int fd = passedFd.load();
    if (fd < 0) return 0;
    std::uint64_t count = 0;
    ssize_t ignored = read(fd, &count, sizeof count);
    (void)ignored;
    return passedSignal.exchange(0);
}

void blockConsoleSignals() {
    sigset_t set = consoleSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Blocked, a fault would kill outright, whoever blocked them.
    set = passedEndingSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void passOnFileSizeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGXFSZ);
    const timespec now{};
    // Where it is ignored, none was sent.
    if (sigtimedwait(&set, nullptr, &now) == SIGXFSZ) kill(getpid(), SIGXFSZ);
}

void endBySignal(int sig) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // SIGTSTP and the like do not end a process; nothing else should come here.
    _exit(128 + sig);
}

void leaveProcess(ExitStatus status) {
    if (status.signal != 0) endBySignal(status.signal);
    std::exit(status.code);
}

}  // namespace torvanel
