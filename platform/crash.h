// Crash handlers: a fault of any thread gives the terminal back before the
// process dies of it.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <string_view>

namespace torvanel {

// An alternate signal stack for the calling thread while this lives, so that
// a stack overflow still leaves a crash handler room to give the terminal
// back. Every thread of the program makes one first. The thread's previous
// one (a sanitizer's) comes back when it goes.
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

// What a crash gives back, kept where a handler on any thread reads it
// without locks: the terminal's settings found at start, written to fd after
// the bytes that give the display's modes back (cut to a fixed room). Called
// by the program's thread alone, whenever one of them changes.
void publishCrashRestore(int fd, const termios& saved, std::string_view bytes);
// Nothing to give back: the terminal is not taken, or was given back.
void withdrawCrashRestore();

// For crash handlers: gives back what was published, with async-signal-safe
// calls only.
void restoreTerminalAfterCrash();

}  // namespace torvanel
