// Legacy keys: the encoder that hands strokes back in legacy bytes, reading
// the decoder's tables the other way.
#include "platform/legacy_keys.h"

#include "platform/cp437.h"
#include "platform/key_sequences.h"

namespace torvanel {

namespace {

// xterm's modifier parameter: 1 + Shift 1 + Alt 2 + Ctrl 4.
void appendModified(std::string& out, std::string_view number, char final, std::uint8_t modifiers) {
    out += "\x1b[";
    out += number;
    // Without a modifier the parameter is left out altogether, so a bare Up is ESC [ A.
    if (modifiers != 0) {
        // The modifier is the second parameter, so an empty first one is filled with 1: Ctrl+Up
        // becomes ESC [ 1 ; 5 A.
        if (number.empty()) out += '1';
        out += ';';
        // One digit is enough, as the mask keeps the sum within 0 to 7: Ctrl+Shift is 5 and gives
        // '6'.
        out += static_cast<char>('1' + (modifiers & 7));
    }
    out += final;
}

// Checks nothing itself; the caller filters the code point first. U+20AC takes the three-byte
// branch and gives E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string legacyBytes(const Stroke& stroke, bool utf8) {
    std::string out;
    const std::uint8_t m = stroke.modifiers & 7;
    const bool alt = (m & mods::alt) != 0;
    switch (stroke.key) {
        case Key::character:
            if (alt) out += '\x1b';
            // Only Alt is taken from the modifiers here, so Shift and Ctrl count only as far as
            // the character already reflects them.
            if (stroke.character < 0x80 || !utf8)
                out += static_cast<char>(stroke.character);
            else
                out += cp437Utf8(stroke.character);
            return out;
        case Key::otherCharacter:
            // Never a control code, nor bytes that are no UTF-8 at all.
            if (!utf8 || !sequences::isTypableCharacter(stroke.codePoint)) return out;
            if (alt) out += '\x1b';
            appendUtf8(out, stroke.codePoint);
            return out;
        case Key::escape:
            return alt ? "\x1b\x1b" : "\x1b";
        case Key::backTab:
            return "\x1b[Z";
        // The search below has no upper bound: a key may join this group only if letterKey gives
        // it a letter from 'A' on.
        case Key::up:
        case Key::down:
        case Key::right:
        case Key::left:
        case Key::home:
        case Key::end:
        case Key::f1:
        case Key::f2:
        case Key::f3:
        case Key::f4: {
            // The decoder's own letters, read the other way.
            char final = 'A';
            while (sequences::letterKey(final) != stroke.key) ++final;
            // Unmodified F1 to F4 go out as ESC O and the letter, which has no room for a
            // modifier; Shift+F1 therefore falls through to ESC [ 1 ; 2 P.
            if (m == 0 && functionKeyNumber(stroke.key) != 0) return std::string("\x1bO") + final;
            appendModified(out, "", final, m);
            return out;
        }
        case Key::insert:
        case Key::del:
        case Key::pageUp:
        case Key::pageDown:
        case Key::f5:
        case Key::f6:
        case Key::f7:
        case Key::f8:
        case Key::f9:
        case Key::f10:
        case Key::f11:
        case Key::f12:
            // The first "CSI n ~" number the decoder takes for the key alone.
            appendModified(out, std::to_string(sequences::tildeNumber(stroke.key)), '~', m);
            return out;
        case Key::printScreen:
        case Key::capsLock:
        case Key::numLock:
        case Key::scrollLock:
        case Key::pause:
        case Key::shift:
        case Key::ctrl:
        case Key::alt:
        case Key::super:
        case Key::hyper:
        case Key::meta:
        case Key::unknown:
        case Key::reply:
            return out;
    }
    return out;
}

std::size_t handBackSize(const Stroke& stroke) {
    const std::string_view raw = stroke.raw;
    // CSI comes either as ESC [ or as the single byte 9B.
    const bool protocolForm =
        (raw.starts_with("\x1b[") || raw.starts_with("\x9b")) && raw.ends_with('u');
    // A key that arrived as ESC [ 27 u and was decoded as Escape counts one byte, not five; one
    // without a legacy form counts zero.
    return protocolForm ? legacyBytes(stroke, true).size() : raw.size();
}

}  // namespace torvanel
