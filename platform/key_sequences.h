// Key sequences: the key that a complete CSI or SS3 sequence names, found by
// its parameters and final byte in the tables of xterm, VTE, rxvt, the Linux
// console, st and the keyboard enhancement protocol. The key decoder finds
// where a sequence ends; this says what it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/keys.h"

namespace torvanel::sequences {

// A stroke decoded from the start of some bytes.
struct Decoded {
    std::size_t length = 0;
    Stroke stroke;
    bool release = false;  // a key's release: no stroke, its bytes dropped
    std::size_t dropped = 0;
    bool cut = false;  // a reply that is a sequence cut off, no answer
};

inline Decoded make(std::string_view raw, Key key, std::uint8_t modifiers = 0,
                    std::uint8_t character = 0) {
    return {raw.size(), Stroke{key, modifiers, character, std::string(raw)}};
}

inline Decoded character(std::string_view raw, std::uint8_t byte, std::uint8_t modifiers = 0) {
    return make(raw, Key::character, modifiers, byte);
}

inline Decoded unknown(std::string_view raw) { return make(raw, Key::unknown); }

// A sequence that never ended, or that a byte which cannot continue it cut
// off: no key, so a reply that nobody reads and nothing hands back.
inline Decoded cutOff(std::string_view raw) {
    Decoded d = make(raw, Key::reply);
    d.cut = true;
    return d;
}

inline Decoded otherCharacter(std::string_view raw, std::uint32_t codePoint,
                              std::uint8_t modifiers = 0) {
    Decoded d = make(raw, Key::otherCharacter, modifiers);
    d.stroke.codePoint = codePoint;
    return d;
}

// Up to three fields of up to three sub-parameters (kitty's "code:shifted:base;
// modifiers:event;text"); an empty value is 0.
struct Params {
    std::array<std::array<unsigned, 3>, 3> value{};
    std::array<std::size_t, 3> subCount{};  // values given in each field, empty ones too
    std::size_t count = 0;                  // fields; 0 for an empty list
    bool plain = true;                      // digits, ';' and ':' only: no marker, no intermediate
    bool intermediate = false;              // a byte 20h..2Fh among them

    unsigned at(std::size_t field, std::size_t sub = 0) const {
        return field < value.size() && sub < value[field].size() ? value[field][sub] : 0;
    }
};

Params parseParams(std::string_view text);

// A complete CSI sequence: raw is all of it, body what follows the CSI, final
// its last byte. protocol: the terminal speaks the keyboard protocol.
Decoded lookupCsi(std::string_view raw, std::string_view body, const Params& p, char final,
                  bool protocol);
// A complete SS3 sequence.
Decoded lookupSs3(std::string_view raw, const Params& p, char final);

// st's Ctrl+Del, CSI M, which also begins an X10 mouse report: it is the key
// only when nothing follows it.
inline constexpr std::string_view stCtrlDel = "M";

// Final bytes that name a key alone, as xterm sends them after CSI or SS3
// ("CSI 1;5A" with modifiers).
std::optional<Key> letterKey(char final);
// The first "CSI n ~" number taken for the key alone; 0 for a key that has none.
unsigned tildeNumber(Key key);

// A character that a field of the terminal's may name as typed: a Unicode
// scalar value that is no control code. Anything else in a text or
// shifted-key field makes the stroke type nothing.
bool isTypableCharacter(std::uint32_t c);

}  // namespace torvanel::sequences
