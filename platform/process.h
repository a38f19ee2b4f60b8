// Process glue: the raw command tail, crash handlers, and ending by a signal.
#pragma once

#include <cstddef>
#include <string>

namespace torvanel {

inline constexpr std::size_t maxRawTail = 126;

// The arguments after the program's name joined by single blanks behind one
// leading blank, bytes as given, cut to maxRawTail bytes.
std::string rawCommandTail(int argc, const char* const* argv);

// Crash signals put the terminal back before the process dies of them.
void installCrashHandlers();
void removeCrashHandlers();

// Ends the process by the signal's default action, so the parent sees why.
[[noreturn]] void endBySignal(int signal);

}  // namespace torvanel
