// The program's executable image.
#include "platform/executable.h"

extern "C" char __executable_start;  // provided by the linker: the image's first byte

namespace torvanel {

std::uintptr_t executableBase() { return reinterpret_cast<std::uintptr_t>(&__executable_start); }

}  // namespace torvanel
