// The process's signal policy: which signals end, stop or repaint the
// program, how they are blocked, how one caught by a handler is passed on,
// and how the process ends by one.
#pragma once

#include <signal.h>

#include "console/frame.h"

namespace torvanel {

// The signals that end, stop or repaint the program. They are blocked in
// every thread (call before any thread starts) and read through a signalfd.
// One that the process inherited as ignored (nohup, trap '' HUP, a
// background job of a non-interactive shell) is left out, so that it stays
// ignored: a blocked signal would reach the signalfd even so. The sets are
// decided on the first call and kept for the run.
sigset_t consoleSignals();
void blockConsoleSignals();
// The ending signals that may also be a fault of a thread, never blocked: a
// handler takes each and, for one sent by a process, passes it on here, from
// which the program ends as for the others. Async-signal-safe; false while
// nobody made the descriptor below, so nobody would take it.
sigset_t passedEndingSignals();
bool passEndingSignal(int signal);
// Readable once a signal was passed on; made on the first call and kept for
// the run, as a handler in another thread may be about to write to it. -1
// when it cannot be made.
int passedEndingSignalFd();
// The first signal passed on since the last call, or 0; clears the
// descriptor's readiness.
int takePassedEndingSignal();

// After a write failed with EFBIG: the kernel sent SIGXFSZ to this thread,
// where it is blocked and nobody reads it. Sent on to the process, it ends
// the program as the other ending signals do.
void passOnFileSizeSignal();

// Ends the process by the signal's default action, so the parent sees why.
[[noreturn]] void endBySignal(int signal);
// Ends the process as the run asks, by its signal or with its code. What the
// kernel undoes anyway (descriptors, other threads) is left to it.
[[noreturn]] void leaveProcess(ExitStatus status);

}  // namespace torvanel
