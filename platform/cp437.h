// Code page 437: the glyph of each byte, and the byte of each glyph, from one
// table, so that what the screen shows and what typing gives always agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace torvanel {

// The UTF-8 form of a byte's glyph. 00h shows as a blank; 01h..1Fh and 7Fh
// are the display glyphs, not control codes, because the screen model stores
// them as characters.
std::string_view cp437Utf8(std::uint8_t byte);

// The byte that typing the character gives: ASCII as itself, a glyph of
// 80h..FFh (or a look-alike people type for one) as its byte. The glyphs of
// the control bytes give none: a typed note or arrow must not act as Enter,
// Esc or Backspace.
std::optional<std::uint8_t> cp437Byte(std::uint32_t codePoint);

}  // namespace torvanel
