// Key vocabulary: the strokes that the key listener hands to the console
// services, as keys with Shift, Alt and Ctrl, whatever bytes made them.
#pragma once

#include <cstdint>
#include <string>

namespace torvanel {

enum class Key : std::uint8_t {
    character,  // a single byte, control bytes and DEL included; see Stroke::character
    escape,     // a lone ESC
    up,
    down,
    left,
    right,
    home,
    end,
    insert,
    del,
    pageUp,
    pageDown,
    backTab,  // Shift-Tab (CSI Z)
    f1,
    f2,
    f3,
    f4,
    f5,
    f6,
    f7,
    f8,
    f9,
    f10,
    f11,
    f12,
    printScreen,
    unknown,  // a complete sequence that names no key we know
    reply,    // the terminal's answer to a request of the program's: no key at all
};

namespace mods {
inline constexpr std::uint8_t shift = 1;
inline constexpr std::uint8_t alt = 2;
inline constexpr std::uint8_t ctrl = 4;
}  // namespace mods

struct Stroke {
    Key key = Key::character;
    std::uint8_t modifiers = 0;  // mods:: bits
    std::uint8_t character = 0;  // Key::character: the byte (code page 437)
    std::string raw;             // the bytes that made it, for giving back
    friend bool operator==(const Stroke&, const Stroke&) = default;
};

}  // namespace torvanel
