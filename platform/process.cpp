// Process glue.
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/terminal_modes.h"

namespace torvanel {

namespace {

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE};

void onCrash(int signal) {
    restoreTerminalAfterCrash();
    // SA_RESETHAND put the default action back: this raise ends the process.
    raise(signal);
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

void installCrashHandlers() {
    struct sigaction action = {};
    action.sa_handler = onCrash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int s : crashSignals) sigaction(s, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void removeCrashHandlers() {
    for (int s : crashSignals) signal(s, SIG_DFL);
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

}  // namespace torvanel
