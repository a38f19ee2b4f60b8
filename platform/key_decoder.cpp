// Key decoder: turns the bytes a terminal sends into key strokes. Every CSI
// and SS3 sequence is parsed one way (parameters, final byte) and then looked
// up in small tables; what waits for more bytes is kept and decoded as it
// stands once the caller says the escape delay has passed.
#include "platform/key_decoder.h"

#include <algorithm>
#include <array>
#include <optional>

namespace torvanel {

namespace {

constexpr char esc = '\x1b';

// Longest sequence kept waiting; garbage beyond it is cut off as unknown so
// that it cannot grow the buffer.
constexpr std::size_t maxSequence = 32;
// Longest answer of the terminal kept waiting: xterm's device attributes
// alone take 35 bytes.
constexpr std::size_t maxReply = 128;
// Longest stroke: an ESC before a sequence of maxSequence bytes, or an answer.
constexpr std::size_t maxStroke = maxReply + 1;

// Code page 437 glyphs of bytes 80h..FFh. Bytes below 80h are never looked
// up: ASCII arrives as itself, and the glyphs of control bytes (smileys,
// arrows, the house) must not turn typed text into editing keys.
constexpr std::array<char16_t, 128> cp437High = {
    u'\u00C7', u'\u00FC', u'\u00E9', u'\u00E2', u'\u00E4', u'\u00E0', u'\u00E5', u'\u00E7',
    u'\u00EA', u'\u00EB', u'\u00E8', u'\u00EF', u'\u00EE', u'\u00EC', u'\u00C4', u'\u00C5',
    u'\u00C9', u'\u00E6', u'\u00C6', u'\u00F4', u'\u00F6', u'\u00F2', u'\u00FB', u'\u00F9',
    u'\u00FF', u'\u00D6', u'\u00DC', u'\u00A2', u'\u00A3', u'\u00A5', u'\u20A7', u'\u0192',
    u'\u00E1', u'\u00ED', u'\u00F3', u'\u00FA', u'\u00F1', u'\u00D1', u'\u00AA', u'\u00BA',
    u'\u00BF', u'\u2310', u'\u00AC', u'\u00BD', u'\u00BC', u'\u00A1', u'\u00AB', u'\u00BB',
    u'\u2591', u'\u2592', u'\u2593', u'\u2502', u'\u2524', u'\u2561', u'\u2562', u'\u2556',
    u'\u2555', u'\u2563', u'\u2551', u'\u2557', u'\u255D', u'\u255C', u'\u255B', u'\u2510',
    u'\u2514', u'\u2534', u'\u252C', u'\u251C', u'\u2500', u'\u253C', u'\u255E', u'\u255F',
    u'\u255A', u'\u2554', u'\u2569', u'\u2566', u'\u2560', u'\u2550', u'\u256C', u'\u2567',
    u'\u2568', u'\u2564', u'\u2565', u'\u2559', u'\u2558', u'\u2552', u'\u2553', u'\u256B',
    u'\u256A', u'\u2518', u'\u250C', u'\u2588', u'\u2584', u'\u258C', u'\u2590', u'\u2580',
    u'\u03B1', u'\u00DF', u'\u0393', u'\u03C0', u'\u03A3', u'\u03C3', u'\u00B5', u'\u03C4',
    u'\u03A6', u'\u0398', u'\u03A9', u'\u03B4', u'\u221E', u'\u03C6', u'\u03B5', u'\u2229',
    u'\u2261', u'\u00B1', u'\u2265', u'\u2264', u'\u2320', u'\u2321', u'\u00F7', u'\u2248',
    u'\u00B0', u'\u2219', u'\u00B7', u'\u221A', u'\u207F', u'\u00B2', u'\u25A0', u'\u00A0',
};

// Look-alikes that people type for a glyph of the table: Greek beta and mu,
// the ohm sign, the element-of sign, the phi symbol.
struct Alias {
    char16_t codePoint;
    std::uint8_t byte;
};
constexpr std::array<Alias, 5> cp437Aliases = {{
    {u'\u03B2', 0xE1},
    {u'\u03BC', 0xE6},
    {u'\u2126', 0xEA},
    {u'\u03D5', 0xED},
    {u'\u2208', 0xEE},
}};

// The code page 437 byte whose glyph is codePoint, if there is one.
std::optional<std::uint8_t> cp437Byte(std::uint32_t codePoint) {
    if (codePoint < 0x80) return static_cast<std::uint8_t>(codePoint);
    for (std::size_t i = 0; i < cp437High.size(); ++i)
        if (cp437High[i] == codePoint) return static_cast<std::uint8_t>(0x80 + i);
    for (const Alias& alias : cp437Aliases)
        if (alias.codePoint == codePoint) return alias.byte;
    return std::nullopt;
}

struct Decoded {
    std::size_t length;
    Stroke stroke;
};

Decoded make(std::string_view raw, Key key, std::uint8_t modifiers = 0,
             std::uint8_t character = 0) {
    return {raw.size(), Stroke{key, modifiers, character, std::string(raw)}};
}

Decoded character(std::string_view raw, std::uint8_t byte, std::uint8_t modifiers = 0) {
    return make(raw, Key::character, modifiers, byte);
}

Decoded unknown(std::string_view raw) { return make(raw, Key::unknown); }

// Puts an ESC prefix (Alt) in front of a stroke decoded after it.
Decoded withAlt(Decoded inner) {
    inner.stroke.modifiers |= mods::alt;
    inner.stroke.raw.insert(0, 1, esc);
    inner.length += 1;
    return inner;
}

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// --- Parameters of a CSI or SS3 sequence ---------------------------------

struct Params {
    std::array<unsigned, 3> value{};  // first sub-parameter of each; empty is 0
    std::size_t count = 0;            // 0 for an empty list
    bool plain = true;                // digits, ';' and ':' only: no marker, no intermediate
};

Params parseParams(std::string_view text) {
    Params p;
    if (text.empty()) return p;
    p.count = 1;
    bool subParameter = false;  // kitty's ':' alternatives: only the first counts
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (subParameter || p.count > p.value.size()) continue;
            unsigned& v = p.value[p.count - 1];
            if (v < 1'000'000) v = v * 10 + static_cast<unsigned>(c - '0');
        } else if (c == ':') {
            subParameter = true;
        } else if (c == ';') {
            ++p.count;
            subParameter = false;
        } else {
            p.plain = false;
        }
    }
    return p;
}

// The modifier parameter: 1 + Shift 1 + Alt 2 + Ctrl 4 (higher bits, such as
// Meta or the lock keys, are dropped).
std::uint8_t modifierBits(unsigned parameter) {
    return parameter <= 1 ? 0 : static_cast<std::uint8_t>((parameter - 1) & 7);
}

struct KeyMods {
    Key key;
    std::uint8_t modifiers;
};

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

// A key given by its code point (kitty's "CSI code;mods u", xterm's
// modifyOtherKeys "CSI 27;mods;code ~").
Decoded codePointKey(std::string_view raw, unsigned code, std::uint8_t modifiers) {
    constexpr unsigned kittyPrintScreen = 57361;
    if (code == kittyPrintScreen) return make(raw, Key::printScreen, modifiers);
    if (code == 27) return make(raw, Key::escape, modifiers);
    if (auto byte = cp437Byte(code)) return character(raw, *byte, modifiers);
    return unknown(raw);
}

// st, in the keypad mode that a program finds it in, sends for the editing
// keys the commands that its own screen would take for them: delete a
// character, insert mode, erase. Its Ctrl+Del, CSI M, also starts an X10
// mouse report, so it is taken as the key only when nothing follows it (see
// decodeOne). Its Home (CSI H) and End (CSI 4 ~) are xterm's and the Linux
// console's forms.
struct SequenceKey {
    std::string_view sequence;
    Key key;
    std::uint8_t modifiers;
};
constexpr std::array<SequenceKey, 8> stKeys = {{
    {"\x1b[P", Key::del, 0},
    {"\x1b[2K", Key::del, mods::shift},
    {"\x1b[4h", Key::insert, 0},
    {"\x1b[4l", Key::insert, mods::shift},
    {"\x1b[L", Key::insert, mods::ctrl},
    {"\x1b[2J", Key::home, mods::shift},
    {"\x1b[K", Key::end, mods::shift},
    {"\x1b[J", Key::end, mods::ctrl},
}};
constexpr std::string_view stCtrlDel = "\x1b[M";

// Looks up a complete CSI sequence; raw is all of it, final its last byte.
Decoded lookupCsi(std::string_view raw, const Params& p, char final) {
    if (!p.plain) return unknown(raw);
    // Before the letters: xterm's F1 takes P only with a modifier ("CSI 1;2P").
    // The Linux console's Pause key sends CSI P as well, and so acts as Del.
    for (const SequenceKey& k : stKeys)
        if (k.sequence == raw) return make(raw, k.key, k.modifiers);
    const bool first1 = p.value[0] <= 1;  // "CSI A" and "CSI 1;m A" alike
    // Back-tab is Shift-Tab by name; its stroke carries only extra modifiers.
    if (auto key = letterKey(final); key || final == 'Z') {
        const Key k = key ? *key : Key::backTab;
        if (p.count <= 1 && first1) return make(raw, k);
        if (p.count == 2 && first1) return make(raw, k, modifierBits(p.value[1]));
        return unknown(raw);
    }
    if (auto key = rxvtArrow(final); key && p.count == 0) return make(raw, *key, mods::shift);
    if (final == 'u' && p.count >= 1 && p.count <= 3)
        return codePointKey(raw, p.value[0], modifierBits(p.value[1]));
    if (final == '~' && p.count == 3 && p.value[0] == 27)
        return codePointKey(raw, p.value[2], modifierBits(p.value[1]));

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
    auto key = tildeKey(p.value[0]);
    if (!key) return unknown(raw);
    const std::uint8_t modifiers = withParameter ? modifierBits(p.value[1]) : ending;
    return make(raw, key->key, static_cast<std::uint8_t>(key->modifiers | modifiers));
}

// Keypad keys in application mode, left on by some other program.
std::optional<char> keypadCharacter(char final) {
    constexpr std::string_view finals = "pqrstuvwxyMjklmnoX";
    constexpr std::string_view characters = "0123456789\r*+,-./=";
    auto at = finals.find(final);
    if (at == std::string_view::npos) return std::nullopt;
    return characters[at];
}

// Looks up a complete SS3 sequence. Digits before the final are a modifier
// ("ESC O 5 P") or "1;m" as after CSI.
Decoded lookupSs3(std::string_view raw, const Params& p, char final) {
    if (!p.plain) return unknown(raw);
    std::uint8_t modifiers = 0;
    if (p.count == 1) {
        modifiers = modifierBits(p.value[0]);
    } else if (p.count == 2 && p.value[0] <= 1) {
        modifiers = modifierBits(p.value[1]);
    } else if (p.count != 0) {
        return unknown(raw);
    }
    if (auto key = letterKey(final)) return make(raw, *key, modifiers);
    if (auto key = rxvtArrow(final); key && p.count == 0) return make(raw, *key, mods::ctrl);
    if (auto c = keypadCharacter(final); c && p.count == 0)
        return character(raw, static_cast<std::uint8_t>(*c));
    return unknown(raw);
}

// --- Decoding one stroke ---------------------------------------------------

// A sequence that s (ESC then '[' or 'O') starts, or nothing while it is
// incomplete. A byte that cannot continue it ends it early: ESC '[' before
// such a byte is Alt+'['; a longer start is an unknown key.
std::optional<Decoded> decodeSequence(std::string_view s) {
    const bool csi = s[1] == '[';
    if (csi && s.size() > 2 && s[2] == '[') {  // Linux console: ESC [ [ A..E is F1..F5
        if (s.size() == 3) return std::nullopt;
        const char final = s[3];
        if (final >= 'A' && final <= 'E')
            return make(s.substr(0, 4),
                        static_cast<Key>(static_cast<int>(Key::f1) + (final - 'A')));
        if (final >= 0x40 && final <= 0x7E) return unknown(s.substr(0, 4));
        return unknown(s.substr(0, 3));
    }
    // Typed keys never begin CSI '?': that is an answer, which may be longer.
    const std::size_t cap = csi && s.size() > 2 && s[2] == '?' ? maxReply : maxSequence;
    const std::size_t limit = std::min(s.size(), cap);
    std::size_t i = 2;
    for (; i < limit; ++i) {
        const char b = s[i];
        const std::string_view params = s.substr(2, i - 2);
        // rxvt's '$' (Shift) is an intermediate byte to ECMA-48; after plain
        // digits it ends the sequence.
        const bool rxvtDollar = csi && b == '$' && !params.empty() &&
                                params.find_first_not_of("0123456789") == std::string_view::npos;
        if ((b >= 0x40 && b <= 0x7E) || rxvtDollar) {
            const std::string_view raw = s.substr(0, i + 1);
            // The terminal's device attributes, which follow its other answers.
            if (csi && b == 'c' && params.starts_with('?')) return make(raw, Key::reply);
            if (csi && b == 'M' && params.empty()) {
                // X10 mouse report: three raw bytes follow; swallow them.
                if (s.size() < i + 4) return std::nullopt;
                return unknown(s.substr(0, i + 4));
            }
            const Params p = parseParams(params);
            return csi ? lookupCsi(raw, p, b) : lookupSs3(raw, p, b);
        }
        const bool parameter =
            csi ? (b >= 0x20 && b <= 0x3F) : ((b >= '0' && b <= '9') || b == ';');
        if (parameter) continue;
        if (i == 2) return character(s.substr(0, 2), byteAt(s, 1), mods::alt);
        return unknown(s.substr(0, i));
    }
    if (i == cap) return unknown(s.substr(0, cap));
    return std::nullopt;
}

// The stroke of a byte that is not ESC: the byte itself, or with utf8Input a
// whole UTF-8 character that has a code page 437 glyph.
std::optional<Decoded> decodeCharacter(std::string_view s, bool force, bool utf8Input) {
    const std::uint8_t lead = byteAt(s, 0);
    const Decoded single = character(s.substr(0, 1), lead);
    if (!utf8Input || lead < 0xC2 || lead > 0xF4) return single;

    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The second byte's range also rules out overlong forms, surrogates and
    // code points beyond 10FFFFh.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    std::uint32_t codePoint = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (i == s.size()) return force ? std::optional(single) : std::nullopt;
        const std::uint8_t b = byteAt(s, i);
        if (b < low || b > high) return single;
        low = 0x80;
        high = 0xBF;
        codePoint = (codePoint << 6) | (b & 0x3F);
    }
    if (auto byte = cp437Byte(codePoint)) return character(s.substr(0, length), *byte);
    return single;
}

// The stroke at the start of s, or nothing while it may still grow. With
// force, every start is decoded as it stands.
std::optional<Decoded> decodeOne(std::string_view s, bool force, bool utf8Input) {
    if (s[0] != esc) return decodeCharacter(s, force, utf8Input);
    if (s.size() == 1) return force ? std::optional(make(s, Key::escape)) : std::nullopt;

    const char second = s[1];
    if (second == 'P') {
        // A device control string, ended by ESC '\\': the terminal's answer to a
        // request, which begins with a digit. Without its end, it was Alt+P typed.
        if (s.size() > 2 && (s[2] < '0' || s[2] > '9'))
            return character(s.substr(0, 2), 'P', mods::alt);
        const std::size_t end = s.find("\x1b\\", 2);
        if (end != std::string_view::npos && end + 2 <= maxReply)
            return make(s.substr(0, end + 2), Key::reply);
        if (!force && s.size() < maxReply) return std::nullopt;
        return character(s.substr(0, 2), 'P', mods::alt);
    }
    if (second == '[' || second == 'O') {
        if (auto sequence = decodeSequence(s)) return sequence;
        if (!force) return std::nullopt;
        if (s.size() == 2) return character(s, byteAt(s, 1), mods::alt);
        // A mouse report brings its three bytes with it; alone, CSI M is st's Ctrl+Del.
        if (s == stCtrlDel) return make(s, Key::del, mods::ctrl);
        return unknown(s);
    }
    if (second == esc) {
        const Decoded altEscape = make(s.substr(0, 2), Key::escape, mods::alt);
        if (s.size() == 2) return force ? std::optional(altEscape) : std::nullopt;
        if (s[2] != '[' && s[2] != 'O') return altEscape;
        // rxvt sends Alt with a key as ESC before the key's sequence.
        auto inner = decodeSequence(s.substr(1));
        if (!inner) {
            if (!force) return std::nullopt;
            return s.size() == 3 ? altEscape : unknown(s);
        }
        // ESC ESC '[' before a byte that ends no sequence: Alt+Escape, then '['.
        if (inner->length == 2) return altEscape;
        if (inner->stroke.key == Key::unknown) return unknown(s.substr(0, inner->length + 1));
        return withAlt(std::move(*inner));
    }
    auto inner = decodeCharacter(s.substr(1), force, utf8Input);
    if (!inner) return std::nullopt;
    return withAlt(std::move(*inner));
}

// Decodes strokes from s while they start before stop; returns the bytes used.
std::size_t decodeAll(std::string_view s, bool force, bool utf8Input, std::vector<Stroke>& out,
                      std::size_t stop = std::string_view::npos) {
    std::size_t used = 0;
    while (used < s.size() && used < stop) {
        auto decoded = decodeOne(s.substr(used), force, utf8Input);
        if (!decoded) break;
        used += decoded->length;
        out.push_back(std::move(decoded->stroke));
    }
    return used;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, Time now, std::vector<Stroke>& out) {
    // Bytes that waited past the delay were typed as they stand, whether or
    // not the caller expired them in time.
    expire(now, out);
    if (bytes.empty()) return;

    if (!pending_.empty()) {
        // Finish the waiting stroke with the head of the new bytes; no stroke
        // is longer than maxStroke, so the rest can be decoded in place.
        const std::size_t before = pending_.size();
        const std::size_t taken = std::min(bytes.size(), maxStroke);
        pending_.append(bytes.substr(0, taken));
        const std::size_t used = decodeAll(pending_, false, utf8Input_, out, before);
        if (used < before) {  // still incomplete: all of the new bytes are in it
            pending_.erase(0, used);
            return;
        }
        pending_.clear();
        bytes.remove_prefix(used - before);
    }
    const std::size_t used = decodeAll(bytes, false, utf8Input_, out);
    if (used < bytes.size()) {
        if (pending_.capacity() < 2 * maxStroke) pending_.reserve(2 * maxStroke);
        pending_.assign(bytes.substr(used));
        pendingSince_ = now;
    }
}

void KeyDecoder::expire(Time now, std::vector<Stroke>& out) {
    if (pending_.empty() || now < deadline()) return;
    decodeAll(pending_, true, utf8Input_, out);
    pending_.clear();
}

std::string KeyDecoder::takePending() {
    std::string taken = std::move(pending_);
    pending_.clear();
    return taken;
}

}  // namespace torvanel
