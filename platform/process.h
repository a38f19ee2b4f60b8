// Process glue: the raw command tail, crash handlers, and ending by a signal.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

#include "console/frame.h"

namespace torvanel {

inline constexpr std::size_t maxRawTail = 126;

// The arguments after the program's name joined by single blanks behind one
// leading blank, bytes as given, cut to maxRawTail bytes.
std::string rawCommandTail(int argc, const char* const* argv);

// An alternate signal stack for the calling thread while this lives, so that
// a stack overflow still leaves a crash handler room to give the terminal
// back. The thread's previous one (a sanitizer's) comes back when it goes.
class CrashStack {
public:
    CrashStack();
    ~CrashStack();
    CrashStack(const CrashStack&) = delete;
    CrashStack& operator=(const CrashStack&) = delete;

private:
    void* memory_ = nullptr;
    std::size_t size_ = 0;
    stack_t previous_{};
};

// Crash signals put the terminal back before the process dies of them; they
// run on a CrashStack, which the calling thread (the program's) gets here
// and gives up on removal. Also takes the ending signals that may be faults.
void installCrashHandlers();
void removeCrashHandlers();

// After a write failed with EFBIG: the kernel sent SIGXFSZ to this thread,
// where it is blocked and the listener cannot read it. Sent on to the
// process, it ends the program as the other ending signals do.
void passOnFileSizeSignal();

// Ends the process by the signal's default action, so the parent sees why.
[[noreturn]] void endBySignal(int signal);
// Ends the process as the run asks, by its signal or with its code. What the
// kernel undoes anyway (descriptors, other threads) is left to it.
[[noreturn]] void leaveProcess(ExitStatus status);
// The libraries' finalizers, which exit runs, lie in code pages nothing else
// touches: each would fault at the end, where the user waits for it. Read
// once beforehand, they are in place.
void touchExitPath();

}  // namespace torvanel
