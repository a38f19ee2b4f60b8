// Process glue.
#include "platform/process.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/listener.h"
#include "platform/terminal_modes.h"

namespace torvanel {

namespace {

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE};

// Room for the handler and what the sanitizers run around it.
constexpr std::size_t crashStackSize = 64 * 1024;

// The program's thread's; the listener keeps its own while it runs.
std::optional<CrashStack> programStack;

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

std::string rawCommandTail(int argc, const char* const* argv) {
    std::string tail;
    for (int i = 1; i < argc && tail.size() < maxRawTail; ++i) {
        tail += ' ';
        tail += argv[i];
    }
    if (tail.size() > maxRawTail) tail.resize(maxRawTail);
    return tail;
}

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

void touchExitPath() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            auto touch = [](ElfW(Addr) address) {
                if (address == 0) return;
                (void)*reinterpret_cast<const volatile unsigned char*>(address);
            };
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_DYNAMIC) continue;
                const auto* entry =
                    reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + segment.p_vaddr);
                const ElfW(Addr)* finalizers = nullptr;
                std::size_t count = 0;
                for (; entry->d_tag != DT_NULL; ++entry) {
                    if (entry->d_tag == DT_FINI) touch(info->dlpi_addr + entry->d_un.d_ptr);
                    if (entry->d_tag == DT_FINI_ARRAY)
                        finalizers = reinterpret_cast<const ElfW(Addr)*>(info->dlpi_addr +
                                                                         entry->d_un.d_ptr);
                    if (entry->d_tag == DT_FINI_ARRAYSZ)
                        count = entry->d_un.d_val / sizeof(ElfW(Addr));
                }
                for (std::size_t f = 0; finalizers && f < count; ++f) touch(finalizers[f]);
            }
            return 0;
        },
        nullptr);
}

void leaveProcess(ExitStatus status) {
    if (status.signal != 0) endBySignal(status.signal);
    std::exit(status.code);
}

}  // namespace torvanel
