// Bytes for a terminal whose output is stopped, delivered once it takes
// output again. A pseudo-terminal whose output is stopped takes nothing at
// all, so no room can be kept in it for them; the end must not wait for it
// either. A small process of their own holds them: it writes them as the
// terminal takes them, and ends once all went out or the terminal is gone.
#pragma once

#include <string_view>

namespace torvanel {

// False where no such process could be made; the bytes are then dropped.
bool deliverWhenResumed(int fd, std::string_view bytes);

}  // namespace torvanel
