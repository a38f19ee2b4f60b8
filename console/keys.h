// Key vocabulary: the strokes that the key listener hands to the console
// services, as keys with Shift, Alt and Ctrl, whatever bytes made them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
    // Keys that only a terminal reporting every key sends: the lock keys,
    // Pause, and a modifier pressed alone (left and right alike).
    capsLock,
    numLock,
    scrollLock,
    pause,
    shift,
    ctrl,
    alt,  // AltGr too: on the PC it is the right Alt key
    super,
    hyper,
    meta,
    otherCharacter,  // a character that code page 437 lacks: types nothing; see codePoint
    unknown,         // a complete sequence that names no key we know
    // What no key sends: the terminal's answers to the program's requests,
    // its reports (mouse, focus, cursor position), a sequence cut off. Never
    // typed, never handed back.
    reply,
};

// F1..F12 follow one another, so that a function key's number maps onto the
// enum by arithmetic (the decoder's and the key trap's tables rely on it).
static_assert(static_cast<int>(Key::f12) - static_cast<int>(Key::f1) == 11);

// Function key n, 1..12.
constexpr Key functionKey(int n) { return static_cast<Key>(static_cast<int>(Key::f1) + n - 1); }
// The number of a function key, 1..12, or 0 for any other key.
constexpr int functionKeyNumber(Key key) {
    if (key < Key::f1 || key > Key::f12) return 0;
    return 1 + static_cast<int>(key) - static_cast<int>(Key::f1);
}

// Every key but reply, which is none: the keys a stroke of ordinary input can name.
inline constexpr int typedKeyCount = static_cast<int>(Key::reply);

constexpr std::string_view keyName(Key key) {
    switch (key) {
        case Key::character:
            return "character";
        case Key::escape:
            return "escape";
        case Key::up:
            return "up";
        case Key::down:
            return "down";
        case Key::left:
            return "left";
        case Key::right:
            return "right";
        case Key::home:
            return "home";
        case Key::end:
            return "end";
        case Key::insert:
            return "insert";
        case Key::del:
            return "del";
        case Key::pageUp:
            return "pageUp";
        case Key::pageDown:
            return "pageDown";
        case Key::backTab:
            return "backTab";
        case Key::f1:
            return "F1";
        case Key::f2:
            return "F2";
        case Key::f3:
            return "F3";
        case Key::f4:
            return "F4";
        case Key::f5:
            return "F5";
        case Key::f6:
            return "F6";
        case Key::f7:
            return "F7";
        case Key::f8:
            return "F8";
        case Key::f9:
            return "F9";
        case Key::f10:
            return "F10";
        case Key::f11:
            return "F11";
        case Key::f12:
            return "F12";
        case Key::printScreen:
            return "printScreen";
        case Key::capsLock:
            return "capsLock";
        case Key::numLock:
            return "numLock";
        case Key::scrollLock:
            return "scrollLock";
        case Key::pause:
            return "pause";
        case Key::shift:
            return "shift";
        case Key::ctrl:
            return "ctrl";
        case Key::alt:
            return "alt";
        case Key::super:
            return "super";
        case Key::hyper:
            return "hyper";
        case Key::meta:
            return "meta";
        case Key::otherCharacter:
            return "otherCharacter";
        case Key::unknown:
            return "unknown";
        case Key::reply:
            return "reply";
    }
    return "?";
}

namespace mods {
inline constexpr std::uint8_t shift = 1;
inline constexpr std::uint8_t alt = 2;
inline constexpr std::uint8_t ctrl = 4;
}  // namespace mods

struct Stroke {
    Key key = Key::character;
    std::uint8_t modifiers = 0;   // mods:: bits
    std::uint8_t character = 0;   // Key::character: the byte (code page 437)
    std::string raw;              // the bytes that made it, for giving back
    std::uint32_t codePoint = 0;  // Key::otherCharacter: the Unicode character
    friend bool operator==(const Stroke&, const Stroke&) = default;
};

// Ctrl-Break: Scroll Lock with Ctrl, without Alt, as on the PC, where the
// Pause key with Ctrl sends the same. It gives the code of Ctrl-C.
inline bool isBreakKey(const Stroke& stroke) {
    const bool lockOrPause = stroke.key == Key::scrollLock || stroke.key == Key::pause;
    return lockOrPause && (stroke.modifiers & (mods::ctrl | mods::alt)) == mods::ctrl;
}

// Whether the key would put a code in the PC's keyboard buffer: a modifier,
// a lock key or Pause pressed alone puts none, so it answers no key prompt.
inline bool givesKeyCode(const Stroke& stroke) {
    switch (stroke.key) {
        case Key::shift:
        case Key::ctrl:
        case Key::alt:
        case Key::super:
        case Key::hyper:
        case Key::meta:
        case Key::capsLock:
        case Key::numLock:
            return false;
        case Key::scrollLock:
        case Key::pause:
            return isBreakKey(stroke);
        default:
            return true;
    }
}

}  // namespace torvanel
