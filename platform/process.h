// Process glue: the raw command tail and the exit path.
#pragma once

#include <cstddef>
#include <string>

namespace torvanel {

inline constexpr std::size_t maxRawTail = 126;

// The arguments after the program's name joined by single blanks behind one
// leading blank, bytes as given, cut to maxRawTail bytes.
std::string rawCommandTail(int argc, const char* const* argv);

// The libraries' finalizers, which exit runs, lie in code pages nothing else
// touches: each would fault at the end, where the user waits for it. Read
// once beforehand, they are in place.
void touchExitPath();

}  // namespace torvanel
