// The program's executable image as the loader placed it.
#pragma once

#include <cstdint>

namespace torvanel {

// The address of the image's first byte.
std::uintptr_t executableBase();

}  // namespace torvanel
