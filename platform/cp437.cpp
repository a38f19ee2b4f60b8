// Code page 437 table. The reverse lookup is derived from the glyph table at
// compile time, so the two can never disagree.
#include "platform/cp437.h"

#include <array>

namespace torvanel {

namespace {

constexpr std::array<std::string_view, 256> glyphs = {
    " ", "☺", "☻",  "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀",  "♪", "♫", "☼",       // 00
    "►", "◄", "↕",  "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟",  "↔", "▲", "▼",       // 10
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",",  "-", ".", "/",       // 20
    "0", "1", "2",  "3", "4", "5", "6", "7", "8", "9", ":", ";", "<",  "=", ">", "?",       // 30
    "@", "A", "B",  "C", "D", "E", "F", "G", "H", "I", "J", "K", "L",  "M", "N", "O",       // 40
    "P", "Q", "R",  "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",       // 50
    "`", "a", "b",  "c", "d", "e", "f", "g", "h", "i", "j", "k", "l",  "m", "n", "o",       // 60
    "p", "q", "r",  "s", "t", "u", "v", "w", "x", "y", "z", "{", "|",  "}", "~", "⌂",       // 70
    "Ç", "ü", "é",  "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î",  "ì", "Ä", "Å",       // 80
    "É", "æ", "Æ",  "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£",  "¥", "₧", "ƒ",       // 90
    "á", "í", "ó",  "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼",  "¡", "«", "»",       // A0
    "░", "▒", "▓",  "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝",  "╜", "╛", "┐",       // B0
    "└", "┴", "┬",  "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠",  "═", "╬", "╧",       // C0
    "╨", "╤", "╥",  "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄",  "▌", "▐", "▀",       // D0
    "α", "ß", "Γ",  "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞",  "φ", "ε", "∩",       // E0
    "≡", "±", "≥",  "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ",  "²", "■", "\u00A0",  // F0
};

// The code point of a glyph of the table (valid UTF-8 by construction).
constexpr std::uint32_t codePointOf(std::string_view utf8) {
    const auto lead = static_cast<std::uint8_t>(utf8[0]);
    if (lead < 0x80) return lead;
    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t codePoint = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i)
        codePoint = (codePoint << 6) | (static_cast<std::uint8_t>(utf8[i]) & 0x3Fu);
    return codePoint;
}

constexpr auto highCodePoints = [] {
    std::array<std::uint32_t, 128> codePoints{};
    for (std::size_t i = 0; i < codePoints.size(); ++i)
        codePoints[i] = codePointOf(glyphs[0x80 + i]);
    return codePoints;
}();

// Look-alikes that people type for a glyph of the table: Greek beta and mu,
// the ohm sign, the element-of sign, the phi symbol.
struct Alias {
    std::uint32_t codePoint;
    std::uint8_t byte;
};
constexpr std::array<Alias, 5> aliases = {{
    {0x03B2, 0xE1},
    {0x03BC, 0xE6},
    {0x2126, 0xEA},
    {0x03D5, 0xED},
    {0x2208, 0xEE},
}};

static_assert(codePointOf(glyphs[0x9E]) == 0x20A7 && codePointOf(glyphs[0xFF]) == 0x00A0);

}  // namespace

std::string_view cp437Utf8(std::uint8_t byte) { return glyphs[byte]; }

std::optional<std::uint8_t> cp437Byte(std::uint32_t codePoint) {
    if (codePoint < 0x80) return static_cast<std::uint8_t>(codePoint);
    for (std::size_t i = 0; i < highCodePoints.size(); ++i)
        if (highCodePoints[i] == codePoint) return static_cast<std::uint8_t>(0x80 + i);
    for (const Alias& alias : aliases)
        if (alias.codePoint == codePoint) return alias.byte;
    return std::nullopt;
}

}  // namespace torvanel
