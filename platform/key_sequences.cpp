// Key sequences: the tables of what each terminal sends for a key, and the
// keyboard enhancement protocol's keys given by their code.
#include "platform/key_sequences.h"

#include "platform/cp437.h"

namespace torvanel::sequences {

namespace {

Decoded release(std::string_view raw) {
    Decoded d;
    d.length = raw.size();
    d.release = true;
    d.dropped = raw.size();
    return d;
}

// The modifier parameter: 1 + Shift 1 + Alt 2 + Ctrl 4. Higher bits (Super,
// Hyper, Meta and the lock states) are no modifiers of ours.
std::uint8_t modifierBits(unsigned parameter) {
    return parameter <= 1 ? 0 : static_cast<std::uint8_t>((parameter - 1) & 7);
}

// The protocol's event type after the modifiers: 3 is a release.
bool isRelease(const Params& p) { return p.count >= 2 && p.subCount[1] >= 2 && p.at(1, 1) == 3; }

struct KeyMods {
    Key key;
    std::uint8_t modifiers;
};

// rxvt's lowercase arrows: Shift after CSI, Ctrl after SS3.
std::optional<Key> rxvtArrow(char final) {
    switch (final) {
        case 'a':
            return Key::up;
        case 'b':
            return Key::down;
        case 'c':
            return Key::right;
        case 'd':
            return Key::left;
        default:
            return std::nullopt;
    }
}

// "CSI n ~" numbers. 25..34 are what rxvt-unicode and the Linux console send
// for Shift+F3..Shift+F10; their Shift+F1 and Shift+F2 (23, 24) cannot be told
// from F11 and F12 and are taken as those.
struct TildeKey {
    unsigned number;
    Key key;
    std::uint8_t modifiers;
};
constexpr std::array<TildeKey, 28> tildeKeys = {{
    {1, Key::home, 0},          {2, Key::insert, 0},
    {3, Key::del, 0},           {4, Key::end, 0},
    {5, Key::pageUp, 0},        {6, Key::pageDown, 0},
    {7, Key::home, 0},          {8, Key::end, 0},
    {11, Key::f1, 0},           {12, Key::f2, 0},
    {13, Key::f3, 0},           {14, Key::f4, 0},
    {15, Key::f5, 0},           {17, Key::f6, 0},
    {18, Key::f7, 0},           {19, Key::f8, 0},
    {20, Key::f9, 0},           {21, Key::f10, 0},
    {23, Key::f11, 0},          {24, Key::f12, 0},
    {25, Key::f3, mods::shift}, {26, Key::f4, mods::shift},
    {28, Key::f5, mods::shift}, {29, Key::f6, mods::shift},
    {31, Key::f7, mods::shift}, {32, Key::f8, mods::shift},
    {33, Key::f9, mods::shift}, {34, Key::f10, mods::shift},
}};

std::optional<KeyMods> tildeKey(unsigned number) {
    for (const TildeKey& t : tildeKeys)
        if (t.number == number) return KeyMods{t.key, t.modifiers};
    return std::nullopt;
}

// --- Keys given by their code (the keyboard enhancement protocol) -----------

namespace protocol {
// Bits of the modifier parameter; its low three are the mods:: bits as they stand.
constexpr unsigned shift = 1, super = 8, hyper = 16, meta = 32, capsLock = 64;
constexpr unsigned escape = 27, enter = 13, tab = 9, backspace = 127;
constexpr unsigned firstKeypad = 57399;
constexpr unsigned firstFunctional = 57344;  // the private-use codes of keys that type nothing

struct CodeKey {
    unsigned code;
    Key key;
};
constexpr std::array<CodeKey, 27> codeKeys = {{
    {57358, Key::capsLock},    {57359, Key::scrollLock}, {57360, Key::numLock},
    {57361, Key::printScreen}, {57362, Key::pause},      {57441, Key::shift},
    {57442, Key::ctrl},        {57443, Key::alt},        {57444, Key::super},
    {57445, Key::hyper},       {57446, Key::meta},       {57447, Key::shift},
    {57448, Key::ctrl},        {57449, Key::alt},        {57450, Key::super},
    {57451, Key::hyper},       {57452, Key::meta},       {57453, Key::alt},  // AltGr
    {57417, Key::left},        {57418, Key::right},      {57419, Key::up},
    {57420, Key::down},        {57421, Key::pageUp},     {57422, Key::pageDown},
    {57423, Key::home},        {57424, Key::end},        {57425, Key::insert},
}};
constexpr unsigned keypadDelete = 57426;

// The keypad's keys that type: 0..9 . / * - + Enter = ,
constexpr std::string_view keypadCharacters = "0123456789./*-+\r=,";
}  // namespace protocol

// The control byte that Ctrl with a character gives on a terminal: Ctrl-A is
// 01h, Ctrl-[ is ESC, Ctrl-Space and Ctrl-@ are NUL, Ctrl-? is DEL.
std::optional<std::uint8_t> controlByte(std::uint32_t c) {
    if (c >= '@' && c <= '_') return static_cast<std::uint8_t>(c - '@');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 1);
    if (c == ' ') return 0;
    if (c == '?') return 0x7F;
    return std::nullopt;
}

// The case of a letter of the alphabets that keyboard layouts type (Latin,
// Greek, Cyrillic), and the letter of the other case.
struct LetterCase {
    bool upper;
    std::uint32_t other;
};

std::optional<LetterCase> letterCase(std::uint32_t c) {
    const auto lower = [](std::uint32_t upper) { return LetterCase{false, upper}; };
    const auto upper = [](std::uint32_t lowerCase) { return LetterCase{true, lowerCase}; };
    if (c >= 'a' && c <= 'z') return lower(c - 0x20);
    if (c >= 'A' && c <= 'Z') return upper(c + 0x20);
    if (c < 0xC0) return std::nullopt;
    if (c <= 0xDE) return c == 0xD7 ? std::nullopt : std::optional(upper(c + 0x20));
    if (c == 0xDF) return std::nullopt;  // sharp s: no capital of one letter
    if (c <= 0xFE) return c == 0xF7 ? std::nullopt : std::optional(lower(c - 0x20));
    if (c == 0xFF) return lower(0x178);
    if (c == 0x178) return upper(0xFF);
    if (c >= 0x100 && c <= 0x17E && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149) {
        // Pairs, the capital first: on an even code, but on an odd one in
        // 139h..148h and 179h..17Eh.
        const bool oddCapitals = (c >= 0x139 && c <= 0x148) || c >= 0x179;
        const bool isUpper = (c % 2 == 1) == oddCapitals;
        return isUpper ? upper(c + 1) : lower(c - 1);
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return upper(c + 0x20);
    if (c == 0x3C2) return lower(0x3A3);  // final sigma
    if (c >= 0x3B1 && c <= 0x3C9) return lower(c - 0x20);
    if (c >= 0x400 && c <= 0x40F) return upper(c + 0x50);
    if (c >= 0x410 && c <= 0x42F) return upper(c + 0x20);
    if (c >= 0x430 && c <= 0x44F) return lower(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return lower(c - 0x50);
    return std::nullopt;
}

// The character of a key that reported no text (Ctrl or Alt held, or a dead
// key in kitty): its code, which the protocol gives unshifted, with Shift
// taking the shifted key and Caps Lock turning the case of a letter. A code
// that is already a capital is what a dead key composed, with Shift and Caps
// Lock in it. The base-layout key is never what the key typed.
std::optional<std::uint32_t> untextedCharacter(const Params& p, std::uint32_t code, unsigned bits) {
    const std::optional<LetterCase> codeCase = letterCase(code);
    if (codeCase && codeCase->upper) return code;
    std::uint32_t c = code;
    if (bits & protocol::shift) {
        const std::uint32_t shifted = p.subCount[0] >= 2 ? p.at(0, 1) : 0;
        if (shifted != 0) {
            if (!isTypableCharacter(shifted)) return std::nullopt;
            c = shifted;
        } else if (codeCase) {
            c = codeCase->other;
        }
    }
    if (bits & protocol::capsLock) {
        if (const auto now = letterCase(c)) c = now->other;
    }
    return c;
}

// A key that types: the stroke the same key gives without the protocol. A
// character comes as its byte without Shift (the case already says it), Ctrl
// with a letter as its control byte, Alt as a modifier. Enter, Tab, Backspace
// and Esc keep their modifiers, as their sequences do.
Decoded typingKey(std::string_view raw, const Params& p, std::uint32_t code, unsigned bits) {
    const std::uint8_t modifiers = static_cast<std::uint8_t>(bits & 7);
    if (code == protocol::escape) return make(raw, Key::escape, modifiers);
    if (code == protocol::tab && modifiers & mods::shift)
        return make(raw, Key::backTab, modifiers & ~mods::shift);
    if (code == protocol::enter || code == protocol::tab || code == protocol::backspace)
        return character(raw, static_cast<std::uint8_t>(code), modifiers);
    if (bits & (protocol::super | protocol::hyper | protocol::meta)) return unknown(raw);

    // The text that the key typed says it all.
    std::uint32_t c = code;
    const std::size_t textLength = p.count >= 3 && p.at(2) != 0 ? p.subCount[2] : 0;
    if (textLength > 1) return unknown(raw);  // more than one character
    if (textLength == 1) {
        c = p.at(2);
        if (!isTypableCharacter(c)) return unknown(raw);
    } else if (const auto untexted = untextedCharacter(p, code, bits)) {
        c = *untexted;
    } else {
        return unknown(raw);
    }
    std::uint8_t rest = modifiers & ~mods::shift;
    if (rest & mods::ctrl) {
        // On a layout of another alphabet the key that Ctrl goes with is the
        // one in the same place on the base layout, as for a shell's Ctrl-C.
        const std::uint32_t base = p.subCount[0] >= 3 ? p.at(0, 2) : 0;
        if (auto control = controlByte(code >= 0x80 && base != 0 ? base : c)) {
            rest &= ~mods::ctrl;
            if (*control == 0x1B) return make(raw, Key::escape, rest);
            return character(raw, *control, rest);
        }
    }
    if (c < 0x20 || c == 0x7F) return character(raw, static_cast<std::uint8_t>(c), rest);
    if (auto byte = cp437Byte(c)) return character(raw, *byte, rest);
    return otherCharacter(raw, c, rest);
}

// "CSI code[:shifted[:base]] [; modifiers[:event] [; text]] u".
Decoded protocolKey(std::string_view raw, const Params& p) {
    if (isRelease(p)) return release(raw);
    const std::uint32_t code = p.at(0);
    const unsigned parameter = p.count >= 2 ? p.at(1) : 1;
    const unsigned bits = parameter >= 1 ? parameter - 1 : 0;
    const std::uint8_t modifiers = static_cast<std::uint8_t>(bits & 7);
    for (const protocol::CodeKey& k : protocol::codeKeys)
        if (k.code == code) return make(raw, k.key, modifiers);
    if (code == protocol::keypadDelete) return make(raw, Key::del, modifiers);
    if (code >= protocol::firstKeypad &&
        code < protocol::firstKeypad + protocol::keypadCharacters.size())
        return typingKey(
            raw, p,
            static_cast<unsigned char>(protocol::keypadCharacters[code - protocol::firstKeypad]),
            bits);
    if (code >= protocol::firstFunctional && code <= 0xF8FF) return unknown(raw);
    // No key has the code of an 8-bit control or of no character at all.
    if (code >= 0x80 && !isTypableCharacter(code)) return unknown(raw);
    return typingKey(raw, p, code, bits);
}

// st, in the keypad mode that a program finds it in, sends for the editing
// keys the commands that its own screen would take for them: delete a
// character, insert mode, erase. Its Ctrl+Del, CSI M, also starts an X10
// mouse report, so it is taken as the key only when nothing follows it (see
// decodeOne). Its Home (CSI H) and End (CSI 4 ~) are xterm's and the Linux
// console's forms. Each is given by what follows CSI.
struct SequenceKey {
    std::string_view body;
    Key key;
    std::uint8_t modifiers;
};
constexpr std::array<SequenceKey, 8> stKeys = {{
    {"P", Key::del, 0},
    {"2K", Key::del, mods::shift},
    {"4h", Key::insert, 0},
    {"4l", Key::insert, mods::shift},
    {"L", Key::insert, mods::ctrl},
    {"2J", Key::home, mods::shift},
    {"K", Key::end, mods::shift},
    {"J", Key::end, mods::ctrl},
}};

// Final bytes of the terminal's answers that no key ends with: device
// attributes, status and window reports, terminal parameters, mode reports.
bool isAnswerEnding(char final) {
    return std::string_view("cntxy").find(final) != std::string_view::npos;
}

// What a terminal reports that no key sends: focus in and out (CSI I, CSI O),
// a mouse report in urxvt's form (CSI b;x;y M), and the cursor's position
// (CSI row;column R) but on row 1, where it cannot be told from xterm's F3
// with modifiers.
bool isReport(const Params& p, char final) {
    if (final == 'I' || final == 'O') return p.count == 0;
    if (final == 'M') return p.count == 3;
    if (final == 'R') return p.count == 2 && p.at(0) > 1;
    return false;
}

// Keypad keys in application mode, left on by some other program.
std::optional<char> keypadCharacter(char final) {
    constexpr std::string_view finals = "pqrstuvwxyMjklmnoX";
    constexpr std::string_view characters = "0123456789\r*+,-./=";
    auto at = finals.find(final);
    if (at == std::string_view::npos) return std::nullopt;
    return characters[at];
}

}  // namespace

// --- Parameters of a CSI or SS3 sequence ---------------------------------

Params parseParams(std::string_view text) {
    Params p;
    if (text.empty()) return p;
    p.count = 1;
    p.subCount[0] = 1;
    std::size_t sub = 0;
    for (char c : text) {
        const std::size_t field = p.count - 1;
        if (c >= '0' && c <= '9') {
            if (field >= p.value.size() || sub >= p.value[field].size()) continue;
            unsigned& v = p.value[field][sub];
            if (v < 10'000'000) v = v * 10 + static_cast<unsigned>(c - '0');
        } else if (c == ':') {
            ++sub;
            if (field < p.subCount.size()) ++p.subCount[field];
        } else if (c == ';') {
            ++p.count;
            sub = 0;
            if (p.count <= p.subCount.size()) p.subCount[p.count - 1] = 1;
        } else {
            p.plain = false;
            if (c >= 0x20 && c <= 0x2F) p.intermediate = true;
        }
    }
    return p;
}

// Final bytes that name a key alone, as xterm sends them after CSI or SS3
// ("CSI 1;5A" with modifiers).
std::optional<Key> letterKey(char final) {
    switch (final) {
        case 'A':
            return Key::up;
        case 'B':
            return Key::down;
        case 'C':
            return Key::right;
        case 'D':
            return Key::left;
        case 'H':
            return Key::home;
        case 'F':
            return Key::end;
        case 'P':
            return Key::f1;
        case 'Q':
            return Key::f2;
        case 'R':
            return Key::f3;
        case 'S':
            return Key::f4;
        default:
            return std::nullopt;
    }
}

unsigned tildeNumber(Key key) {
    for (const TildeKey& t : tildeKeys)
        if (t.key == key && t.modifiers == 0) return t.number;
    return 0;
}

bool isTypableCharacter(std::uint32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// --- Lookups ---------------------------------------------------------------

// Looks up a complete CSI sequence; raw is all of it, body what follows the
// CSI, final its last byte.
Decoded lookupCsi(std::string_view raw, std::string_view body, const Params& p, char final,
                  bool protocol) {
    if (p.intermediate || (p.count >= 1 && p.plain && isAnswerEnding(final)))
        return make(raw, Key::reply);
    if (!p.plain) return unknown(raw);
    if (isReport(p, final)) return make(raw, Key::reply);
    if (isRelease(p)) return release(raw);
    // Before the letters: xterm's F1 takes P only with a modifier ("CSI 1;2P").
    // The Linux console's Pause key sends CSI P as well, and so acts as Del.
    // A terminal that speaks the keyboard protocol sends CSI P for F1.
    for (const SequenceKey& k : stKeys)
        if (k.body == body && !(protocol && body == "P")) return make(raw, k.key, k.modifiers);
    const bool first1 = p.at(0) <= 1;  // "CSI A" and "CSI 1;m A" alike
    // Back-tab is Shift-Tab by name; its stroke carries only extra modifiers.
    if (auto key = letterKey(final); key || final == 'Z') {
        const Key k = key ? *key : Key::backTab;
        if (p.count <= 1 && first1) return make(raw, k);
        if (p.count == 2 && first1) return make(raw, k, modifierBits(p.at(1)));
        return unknown(raw);
    }
    if (auto key = rxvtArrow(final); key && p.count == 0) return make(raw, *key, mods::shift);
    if (final == 'u' && p.count >= 1 && p.count <= 3) return protocolKey(raw, p);
    if (final == '~' && p.count == 3 && p.at(0) == 27) {
        // xterm's modifyOtherKeys: "CSI 27 ; modifiers ; code ~".
        Params asProtocol;
        asProtocol.count = 2;
        asProtocol.value[0][0] = p.at(2);
        asProtocol.value[1][0] = p.at(1);
        asProtocol.subCount = {1, 1, 0};
        return protocolKey(raw, asProtocol);
    }

    std::uint8_t ending = 0;  // rxvt marks modifiers by the final byte
    switch (final) {
        case '~':
            break;
        case '$':
            ending = mods::shift;
            break;
        case '^':
            ending = mods::ctrl;
            break;
        case '@':
            ending = mods::ctrl | mods::shift;
            break;
        default:
            return unknown(raw);
    }
    const bool withParameter = final == '~' && p.count == 2;
    if (p.count != 1 && !withParameter) return unknown(raw);
    auto key = tildeKey(p.at(0));
    if (!key) return unknown(raw);
    const std::uint8_t modifiers = withParameter ? modifierBits(p.at(1)) : ending;
    return make(raw, key->key, static_cast<std::uint8_t>(key->modifiers | modifiers));
}

// Looks up a complete SS3 sequence. Digits before the final are a modifier
// ("ESC O 5 P") or "1;m" as after CSI.
Decoded lookupSs3(std::string_view raw, const Params& p, char final) {
    if (!p.plain) return unknown(raw);
    if (isRelease(p)) return release(raw);
    std::uint8_t modifiers = 0;
    if (p.count == 1) {
        modifiers = modifierBits(p.at(0));
    } else if (p.count == 2 && p.at(0) <= 1) {
        modifiers = modifierBits(p.at(1));
    } else if (p.count != 0) {
        return unknown(raw);
    }
    if (auto key = letterKey(final)) return make(raw, *key, modifiers);
    if (auto key = rxvtArrow(final); key && p.count == 0) return make(raw, *key, mods::ctrl);
    if (auto c = keypadCharacter(final); c && p.count == 0)
        return character(raw, static_cast<std::uint8_t>(*c));
    return unknown(raw);
}

}  // namespace torvanel::sequences
