// Crash handlers and what they give back.
#include "platform/crash.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "platform/signals.h"

namespace torvanel {

namespace {

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE};

// Room for the handler and what the sanitizers run around it.
constexpr std::size_t crashStackSize = 64 * 1024;

// The program's thread's; every other thread keeps its own while it runs.
std::optional<CrashStack> programStack;

// Two copies, so that a crash while one is rewritten finds the other whole.
// The index is read by handlers on any thread.
struct CrashCopy {
    int fd = -1;
    termios saved{};
    char bytes[96]{};
    std::size_t length = 0;
};
CrashCopy crashCopies[2];
std::atomic<int> crashCurrent{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read by signal handlers");

void onCrash(int signal) {
    restoreTerminalAfterCrash();
    // The default action is back (SA_RESETHAND, or onEndingOrFault put it
    // back): this raise ends the process.
    raise(signal);
}

// SIGSYS or SIGTRAP. Sent by a process (kill, sigqueue, a timer: codes up to
// 0) it ends the program as SIGTERM does; sent by the kernel it is a fault of
// this thread and takes the way of a crash.
void onEndingOrFault(int signal, siginfo_t* info, void*) {
    if (info->si_code <= 0 && passEndingSignal(signal)) return;
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    onCrash(signal);
}

}  // namespace

CrashStack::CrashStack() {
    const long least = sysconf(_SC_SIGSTKSZ);
    size_ = std::max(crashStackSize, least > 0 ? static_cast<std::size_t>(least) : 0);
    void* memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    // Without one a crash still restores, unless the stack itself is full.
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size_;
    if (sigaltstack(&stack, &previous_) != 0) {
        munmap(memory, size_);
        return;
    }
    memory_ = memory;
}

CrashStack::~CrashStack() {
    if (memory_ == nullptr) return;
    // Called outside any handler, so the thread is not on it.
    if (sigaltstack(&previous_, nullptr) == 0) munmap(memory_, size_);
}

void installCrashHandlers() {
    if (!programStack) programStack.emplace();
    struct sigaction action = {};
    action.sa_handler = onCrash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    for (int s : crashSignals) sigaction(s, &action, nullptr);

    struct sigaction passing = {};
    passing.sa_sigaction = onEndingOrFault;
    sigemptyset(&passing.sa_mask);
    passing.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK | SA_RESTART;
    const sigset_t passed = passedEndingSignals();
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&passed, s) == 1) sigaction(s, &passing, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void removeCrashHandlers() {
    for (int s : crashSignals) signal(s, SIG_DFL);
    const sigset_t passed = passedEndingSignals();
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&passed, s) == 1) signal(s, SIG_DFL);
    programStack.reset();
}

void publishCrashRestore(int fd, const termios& saved, std::string_view bytes) {
    const int next = crashCurrent.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    CrashCopy& copy = crashCopies[next];
    copy.fd = fd;
    copy.saved = saved;
    copy.length = std::min(bytes.size(), sizeof copy.bytes);
    std::memcpy(copy.bytes, bytes.data(), copy.length);
    crashCurrent.store(next, std::memory_order_release);
}

void withdrawCrashRestore() { crashCurrent.store(-1, std::memory_order_release); }

void restoreTerminalAfterCrash() {
    const int current = crashCurrent.load(std::memory_order_acquire);
    // Only a terminal taken for the run needs anything; one given back (a
    // stop, a background job) already has its settings and its cursor.
    if (current < 0) return;
    const CrashCopy& copy = crashCopies[current];
    if (copy.fd < 0) return;
    // The display's modes first, as they were taken last. Non-blocking, as
    // drawing is only done on a descriptor of our own: a terminal that takes
    // nothing must not hold the crash.
    ssize_t ignored = ::write(copy.fd, copy.bytes, copy.length);
    (void)ignored;
    tcsetattr(copy.fd, TCSANOW, &copy.saved);
}

}  // namespace torvanel
