// Legacy keys: a stroke in the bytes an xterm sends for it without the
// keyboard enhancement protocol, for handing keys back to a reader that
// pushed no flags.
#pragma once

#include <cstddef>
#include <string>

#include "console/keys.h"

namespace torvanel {

// A character as itself (as UTF-8 on a utf8 terminal), Enter as CR, an
// editing or function key as its sequence with the modifier parameter, Alt
// as an ESC before a character. Empty for a stroke that has no such form (a
// lock key, a modifier alone, an unknown key, an answer).
std::string legacyBytes(const Stroke& stroke, bool utf8);

// The bytes a stroke takes in the terminal's input queue when it is handed
// back: a key in the keyboard protocol's own form (CSI ... u) goes back in
// its legacy bytes (counted in UTF-8, the longer form), any other as it came.
std::size_t handBackSize(const Stroke& stroke);

}  // namespace torvanel
