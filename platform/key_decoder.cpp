// Key decoder: turns the bytes a terminal sends into key strokes. Every CSI
// and SS3 sequence is parsed one way (parameters, final byte) and then looked
// up in small tables; what waits for more bytes is kept and decoded as it
// stands once the caller says the escape delay has passed. The terminal's
// answers (control strings, and CSI sequences no key sends) are read whole,
// however long, and become one reply stroke.
#include "platform/key_decoder.h"

#include <algorithm>
#include <array>

#include "platform/cp437.h"

namespace torvanel {

namespace {

constexpr char esc = '\x1b';
constexpr std::uint8_t csi8 = 0x9B;
constexpr std::uint8_t st8 = 0x9C;
constexpr std::uint8_t bel = 0x07;

// Longest key sequence; a CSI that runs on past it is no key but an answer.
constexpr std::size_t maxSequence = 32;
// Longest start of a key that may wait for more bytes: an ESC before a
// sequence of maxSequence bytes and a mouse report's three.
constexpr std::size_t maxStroke = 2 * maxSequence;
constexpr std::size_t maxReply = KeyDecoder::maxReply;

using Kind = KeyDecoder::AnswerScan::Kind;

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The 8-bit forms of DCS, SOS, OSC, PM and APC.
bool isC1StringStart(std::uint8_t b) {
    return b == 0x90 || b == 0x98 || b == 0x9D || b == 0x9E || b == 0x9F;
}
// What follows ESC to begin the same strings: P X ] ^ _.
bool isStringIntroducer(char c) { return c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_'; }

// --- Answers ----------------------------------------------------------------

enum class Scanned { more, ended, endedBefore };

// Takes one byte of an answer's body. A string ends at ST (ESC \ or 9Ch), an
// OSC also at BEL; anything else, control bytes and a lone ESC included, is
// its content. With UTF-8 input, a 9Ch that continues a character is part of
// it. A CSI ends at its final byte; an ESC cuts it off and begins what follows.
Scanned scanAnswer(KeyDecoder::AnswerScan& scan, std::uint8_t b, bool utf8) {
    if (scan.kind == Kind::csi) {
        if (b >= 0x40 && b <= 0x7E) {
            scan.ending = b;
            return Scanned::ended;
        }
        return b == esc ? Scanned::endedBefore : Scanned::more;
    }
    if (scan.afterEsc) {
        scan.afterEsc = false;
        if (b == '\\') return Scanned::ended;
    }
    if (utf8 && scan.owed > 0 && b >= 0x80 && b <= 0xBF) {
        --scan.owed;
        return Scanned::more;
    }
    scan.owed = 0;
    if (b == esc) {
        scan.afterEsc = true;
    } else if (b == st8 || (b == bel && scan.kind == Kind::osc)) {
        return Scanned::ended;
    } else if (utf8 && b >= 0xC2 && b <= 0xF4) {
        scan.owed = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    }
    return Scanned::more;
}

// The bytes of the terminator that `last` completed: ESC '\\' is two.
std::size_t terminatorLength(Kind kind, bool afterEsc, char last) {
    return kind != Kind::csi && afterEsc && last == '\\' ? 2 : 1;
}

// The reply's text: all of a short answer; of a long one its first bytes and
// its terminator, so that it still reads as the answer it is.
std::string replyText(std::string_view kept, std::size_t total, std::string_view terminator) {
    if (total <= maxReply) return std::string(kept.substr(0, total));
    std::string raw(kept.substr(0, maxReply - terminator.size()));
    raw += terminator;
    return raw;
}

// --- Strokes ------------------------------------------------------------------

struct Decoded {
    std::size_t length = 0;
    Stroke stroke;
    bool release = false;  // a key's release: no stroke, its bytes dropped
    std::size_t dropped = 0;
};

// What the bytes at the start of a text make.
struct Outcome {
    enum class What { decoded, wait, answer } what = What::wait;
    Decoded decoded;              // decoded
    KeyDecoder::AnswerScan scan;  // answer: it runs past the text, as scan says
    static Outcome of(Decoded d) { return Outcome{What::decoded, std::move(d), {}}; }
    static Outcome waiting() { return Outcome{}; }
    static Outcome answer(KeyDecoder::AnswerScan scan) { return Outcome{What::answer, {}, scan}; }
    bool done() const { return what == What::decoded; }
};

Decoded make(std::string_view raw, Key key, std::uint8_t modifiers = 0,
             std::uint8_t character = 0) {
    return {raw.size(), Stroke{key, modifiers, character, std::string(raw)}};
}

Decoded character(std::string_view raw, std::uint8_t byte, std::uint8_t modifiers = 0) {
    return make(raw, Key::character, modifiers, byte);
}

Decoded unknown(std::string_view raw) { return make(raw, Key::unknown); }

Decoded release(std::string_view raw) {
    Decoded d;
    d.length = raw.size();
    d.release = true;
    d.dropped = raw.size();
    return d;
}

Decoded otherCharacter(std::string_view raw, std::uint32_t codePoint, std::uint8_t modifiers = 0) {
    Decoded d = make(raw, Key::otherCharacter, modifiers);
    d.stroke.codePoint = codePoint;
    return d;
}

// Puts an ESC prefix (Alt) in front of a stroke decoded after it.
Decoded withAlt(Decoded inner) {
    inner.length += 1;
    if (inner.release) {
        inner.dropped += 1;
        return inner;
    }
    inner.stroke.modifiers |= mods::alt;
    inner.stroke.raw.insert(0, 1, esc);
    return inner;
}

// A whole answer found in s, of which `whole` bytes are its own.
Decoded answerIn(std::string_view s, std::size_t whole, std::size_t terminator) {
    Decoded d = make({}, Key::reply);
    d.length = whole;
    d.stroke.raw = replyText(s.substr(0, std::min(whole, maxReply)), whole,
                             s.substr(whole - terminator, terminator));
    d.dropped = whole - d.stroke.raw.size();
    return d;
}

// Scans an answer whose body begins at `from`: the reply when its end is in
// s; otherwise how the scan stands at the end of s.
Outcome scanAnswerIn(std::string_view s, std::size_t from, Kind kind, bool utf8) {
    KeyDecoder::AnswerScan scan;
    scan.kind = kind;
    for (std::size_t i = from; i < s.size(); ++i) {
        const bool afterEsc = scan.afterEsc;
        switch (scanAnswer(scan, byteAt(s, i), utf8)) {
            case Scanned::more:
                break;
            case Scanned::ended:
                return Outcome::of(answerIn(s, i + 1, terminatorLength(kind, afterEsc, s[i])));
            case Scanned::endedBefore:
                return Outcome::of(answerIn(s, i, 0));
        }
    }
    return Outcome::answer(scan);
}

// --- Parameters of a CSI or SS3 sequence ---------------------------------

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

bool isAsciiLetter(std::uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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

    // The text that the key typed says it all; without text, Shift takes the
    // shifted key, and Caps Lock turns the case of a letter.
    std::uint32_t c = code;
    const std::size_t textLength = p.count >= 3 && p.at(2) != 0 ? p.subCount[2] : 0;
    if (textLength > 1) return unknown(raw);  // more than one character
    if (textLength == 1) {
        c = p.at(2);
    } else {
        if (bits & protocol::shift) {
            if (p.subCount[0] >= 2 && p.at(0, 1) != 0)
                c = p.at(0, 1);
            else if (c >= 'a' && c <= 'z')
                c -= 'a' - 'A';
        }
        if ((bits & protocol::capsLock) && isAsciiLetter(c)) c ^= 0x20;
    }
    std::uint8_t rest = modifiers & ~mods::shift;
    if (rest & mods::ctrl) {
        if (auto control = controlByte(c)) {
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
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return unknown(raw);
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
constexpr std::string_view stCtrlDel = "M";

// Final bytes of the terminal's answers that no key ends with: device
// attributes, status and window reports, terminal parameters, mode reports.
bool isAnswerEnding(char final) {
    return std::string_view("cntxy").find(final) != std::string_view::npos;
}

// Looks up a complete CSI sequence; raw is all of it, body what follows the
// CSI, final its last byte.
Decoded lookupCsi(std::string_view raw, std::string_view body, const Params& p, char final,
                  bool protocol) {
    if (p.intermediate || (p.count >= 1 && p.plain && isAnswerEnding(final)))
        return make(raw, Key::reply);
    if (!p.plain) return unknown(raw);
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

// --- Decoding one stroke ---------------------------------------------------

// A sequence that s starts (CSI or SS3, its introducer `intro` bytes long).
// A byte that cannot continue it ends it early: ESC '[' before such a byte is
// Alt+'['; a longer start is an unknown key. A CSI with a private marker, or
// one that runs on past the longest key, is an answer.
Outcome decodeSequence(std::string_view s, std::size_t intro, bool csi, bool utf8, bool protocol) {
    if (s.size() == intro) return Outcome::waiting();
    if (csi && intro == 2 && s[2] == '[') {  // Linux console: ESC [ [ A..E is F1..F5
        if (s.size() == 3) return Outcome::waiting();
        const char final = s[3];
        if (final >= 'A' && final <= 'E')
            return Outcome::of(make(s.substr(0, 4), functionKey(1 + final - 'A')));
        if (final >= 0x40 && final <= 0x7E) return Outcome::of(unknown(s.substr(0, 4)));
        return Outcome::of(unknown(s.substr(0, 3)));
    }
    // Typed keys never begin with '?', '>' or '=': those are answers.
    if (csi && (s[intro] == '?' || s[intro] == '>' || s[intro] == '='))
        return scanAnswerIn(s, intro, Kind::csi, utf8);
    const std::size_t limit = std::min(s.size(), intro + maxSequence);
    std::size_t i = intro;
    for (; i < limit; ++i) {
        const char b = s[i];
        const std::string_view params = s.substr(intro, i - intro);
        // rxvt's '$' (Shift) is an intermediate byte to ECMA-48; after plain
        // digits it ends the sequence.
        const bool rxvtDollar = csi && b == '$' && !params.empty() &&
                                params.find_first_not_of("0123456789") == std::string_view::npos;
        if ((b >= 0x40 && b <= 0x7E) || rxvtDollar) {
            const std::string_view raw = s.substr(0, i + 1);
            if (csi && b == 'M' && params.empty()) {
                // X10 mouse report: three raw bytes follow; swallow them.
                if (s.size() < i + 4) return Outcome::waiting();
                return Outcome::of(unknown(s.substr(0, i + 4)));
            }
            const Params p = parseParams(params);
            return Outcome::of(csi ? lookupCsi(raw, s.substr(intro, i + 1 - intro), p, b, protocol)
                                   : lookupSs3(raw, p, b));
        }
        const bool parameter =
            csi ? (b >= 0x20 && b <= 0x3F) : ((b >= '0' && b <= '9') || b == ';' || b == ':');
        if (parameter) continue;
        if (i == intro) {
            if (intro == 1) return Outcome::of(character(s.substr(0, 1), byteAt(s, 0)));
            return Outcome::of(character(s.substr(0, 2), byteAt(s, 1), mods::alt));
        }
        return Outcome::of(unknown(s.substr(0, i)));
    }
    if (i == intro + maxSequence) {
        if (csi) return scanAnswerIn(s, i, Kind::csi, utf8);
        return Outcome::of(unknown(s.substr(0, i)));
    }
    return Outcome::waiting();
}

// The stroke of a byte that is not ESC: the byte itself, or with utf8Input a
// whole UTF-8 character, as its code page 437 byte or as a character that
// types nothing.
Outcome decodeCharacter(std::string_view s, bool force, bool utf8Input) {
    const std::uint8_t lead = byteAt(s, 0);
    const Decoded single = character(s.substr(0, 1), lead);
    if (!utf8Input || lead < 0xC2 || lead > 0xF4) return Outcome::of(single);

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
        if (i == s.size()) return force ? Outcome::of(single) : Outcome::waiting();
        const std::uint8_t b = byteAt(s, i);
        if (b < low || b > high) return Outcome::of(single);
        low = 0x80;
        high = 0xBF;
        codePoint = (codePoint << 6) | (b & 0x3F);
    }
    const std::string_view raw = s.substr(0, length);
    if (auto byte = cp437Byte(codePoint)) return Outcome::of(character(raw, *byte));
    return Outcome::of(otherCharacter(raw, codePoint));
}

// Whether s[0] begins an 8-bit control: with UTF-8 input only a byte that
// continues no character does.
bool isC1Start(std::uint8_t b, bool brokenCharacter) {
    return !brokenCharacter && (b == csi8 || isC1StringStart(b));
}

// The stroke at the start of s, or nothing while it may still grow. With
// force, every start is decoded as it stands: a string's introducer as the
// Alt key it also is, an answer that has not ended as a reply.
Outcome decodeOne(std::string_view s, bool force, bool utf8Input, bool brokenCharacter,
                  bool protocol) {
    const auto forced = [&](Outcome o, std::size_t introLength) {
        if (o.what == Outcome::What::decoded || !force) return o;
        if (o.what == Outcome::What::answer) return Outcome::of(answerIn(s, s.size(), 0));
        if (s.size() == introLength)
            return Outcome::of(introLength == 1 ? character(s, byteAt(s, 0))
                                                : character(s, byteAt(s, 1), mods::alt));
        // A mouse report brings its three bytes with it; alone, CSI M is st's Ctrl+Del.
        if (s.substr(introLength) == stCtrlDel && s[introLength - 1] != 'O')
            return Outcome::of(make(s, Key::del, mods::ctrl));
        return Outcome::of(unknown(s));
    };
    const std::uint8_t first = byteAt(s, 0);
    if (utf8Input && brokenCharacter && first >= 0x80 && first <= 0xBF)
        return Outcome::of(character(s.substr(0, 1), first));
    if (first == csi8) return forced(decodeSequence(s, 1, true, utf8Input, protocol), 1);
    if (isC1StringStart(first)) {
        if (force) return Outcome::of(character(s.substr(0, 1), first));
        return scanAnswerIn(s, 1, first == 0x9D ? Kind::osc : Kind::string, utf8Input);
    }
    if (s[0] != esc) return decodeCharacter(s, force, utf8Input);
    if (s.size() == 1) return force ? Outcome::of(make(s, Key::escape)) : Outcome::waiting();

    const Decoded loneEscape = make(s.substr(0, 1), Key::escape);
    const char second = s[1];
    if (isStringIntroducer(second)) {
        if (force) return Outcome::of(character(s.substr(0, 2), byteAt(s, 1), mods::alt));
        return scanAnswerIn(s, 2, second == ']' ? Kind::osc : Kind::string, utf8Input);
    }
    if (second == '[' || second == 'O')
        return forced(decodeSequence(s, 2, second == '[', utf8Input, protocol), 2);
    // ESC before an 8-bit control: the Esc key, then the control.
    if (isC1Start(byteAt(s, 1), false)) return Outcome::of(loneEscape);
    if (second == esc) {
        const Decoded altEscape = make(s.substr(0, 2), Key::escape, mods::alt);
        if (s.size() == 2) return force ? Outcome::of(altEscape) : Outcome::waiting();
        // ESC before a string or an 8-bit control: the Esc key, then the answer.
        if (isStringIntroducer(s[2]) || isC1Start(byteAt(s, 2), false))
            return Outcome::of(loneEscape);
        if (s[2] != '[' && s[2] != 'O') return Outcome::of(altEscape);
        // rxvt sends Alt with a key as ESC before the key's sequence.
        Outcome inner = decodeSequence(s.substr(1), 2, s[2] == '[', utf8Input, protocol);
        if (inner.what == Outcome::What::answer) return Outcome::of(loneEscape);
        if (inner.what == Outcome::What::wait) {
            if (!force) return inner;
            return Outcome::of(s.size() == 3 ? altEscape : unknown(s));
        }
        Decoded& d = inner.decoded;
        if (!d.release && d.stroke.key == Key::reply) return Outcome::of(loneEscape);
        // ESC ESC '[' before a byte that ends no sequence: Alt+Escape, then '['.
        if (d.length == 2) return Outcome::of(altEscape);
        if (!d.release && d.stroke.key == Key::unknown)
            return Outcome::of(unknown(s.substr(0, d.length + 1)));
        return Outcome::of(withAlt(std::move(d)));
    }
    Outcome inner = decodeCharacter(s.substr(1), force, utf8Input);
    if (!inner.done()) return inner;
    return Outcome::of(withAlt(std::move(inner.decoded)));
}

}  // namespace

// What a run of decoding left: the bytes used, and whether an answer begins
// there that runs past the text.
struct KeyDecoder::Run {
    std::size_t used = 0;
    bool answer = false;
    AnswerScan scan;
};

// Decodes strokes from s while they start before stop.
KeyDecoder::Run KeyDecoder::decodeAll(std::string_view s, bool force, std::vector<Stroke>& out,
                                      std::size_t stop) {
    Run run;
    while (run.used < s.size() && run.used < stop) {
        const std::string_view rest = s.substr(run.used);
        Outcome o = decodeOne(rest, force, utf8Input_, brokenCharacter_, speaksProtocol_);
        if (o.what == Outcome::What::wait) break;
        if (o.what == Outcome::What::answer) {
            run.answer = true;
            run.scan = o.scan;
            break;
        }
        Decoded& d = o.decoded;
        // A lone byte of a broken UTF-8 character: the bytes that continue it
        // are taken as bytes too, never as 8-bit controls.
        const std::uint8_t b = byteAt(rest, 0);
        brokenCharacter_ =
            utf8Input_ && d.length == 1 && !d.release && d.stroke.key == Key::character &&
            ((b >= 0xC2 && b <= 0xF4) || (brokenCharacter_ && b >= 0x80 && b <= 0xBF));
        run.used += d.length;
        dropped_ += d.dropped;
        if (d.release) continue;
        noteReply(d.stroke);
        out.push_back(std::move(d.stroke));
    }
    return run;
}

void KeyDecoder::noteReply(const Stroke& stroke) {
    if (stroke.key == Key::reply && keyboardFlagsReply(stroke.raw)) speaksProtocol_ = true;
}

void KeyDecoder::openAnswer(std::string_view start, const AnswerScan& scan) {
    answer_.open = true;
    answer_.scan = scan;
    answer_.kept.assign(start.substr(0, std::min(start.size(), maxReply)));
    answer_.total = start.size();
    brokenCharacter_ = false;
}

// Takes bytes into the open answer; returns how many were its own.
std::size_t KeyDecoder::continueAnswer(std::string_view bytes, std::vector<Stroke>& out) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t b = byteAt(bytes, i);
        const bool afterEsc = answer_.scan.afterEsc;
        const Scanned how = scanAnswer(answer_.scan, b, utf8Input_);
        if (how == Scanned::endedBefore) {
            closeAnswer(0, 0, out);
            return i;
        }
        if (answer_.kept.size() < maxReply) answer_.kept += static_cast<char>(b);
        ++answer_.total;
        if (how == Scanned::ended) {
            closeAnswer(terminatorLength(answer_.scan.kind, afterEsc, static_cast<char>(b)),
                        static_cast<char>(b), out);
            return i + 1;
        }
    }
    return bytes.size();
}

// Ends the open answer with a reply; its terminator is that many bytes, the
// last of them `last` (an ST of two bytes is ESC '\\').
void KeyDecoder::closeAnswer(std::size_t terminator, char last, std::vector<Stroke>& out) {
    std::string ending;
    if (terminator == 2) ending = "\x1b\\";
    if (terminator == 1) ending = std::string(1, last);
    Stroke reply{Key::reply, 0, 0, replyText(answer_.kept, answer_.total, ending)};
    dropped_ += answer_.total - reply.raw.size();
    noteReply(reply);
    out.push_back(std::move(reply));
    answer_ = Answer{};
}

void KeyDecoder::feed(std::string_view bytes, Time now, std::vector<Stroke>& out) {
    // Bytes that waited past the delay were typed as they stand, whether or
    // not the caller expired them in time.
    expire(now, out);
    if (bytes.empty()) return;
    lastByte_ = now;

    while (!bytes.empty()) {
        if (answer_.open) {
            bytes.remove_prefix(continueAnswer(bytes, out));
            continue;
        }
        if (!pending_.empty()) {
            // Finish the waiting stroke with the head of the new bytes; no key
            // waits for more than maxStroke bytes, so the rest can be decoded
            // in place.
            const std::size_t before = pending_.size();
            const std::size_t taken = std::min(bytes.size(), maxStroke);
            pending_.append(bytes.substr(0, taken));
            const Run run = decodeAll(pending_, false, out, before);
            if (run.answer) {  // it takes the rest of pending_, new bytes included
                openAnswer(std::string_view(pending_).substr(run.used), run.scan);
                pending_.clear();
                bytes.remove_prefix(taken);
                continue;
            }
            if (run.used < before) {  // still incomplete: all of the new bytes are in it
                pending_.erase(0, run.used);
                return;
            }
            pending_.clear();
            bytes.remove_prefix(run.used - before);
            continue;
        }
        const Run run = decodeAll(bytes, false, out);
        if (run.answer) {
            openAnswer(bytes.substr(run.used), run.scan);
        } else if (run.used < bytes.size()) {
            if (pending_.capacity() < 2 * maxStroke) pending_.reserve(2 * maxStroke);
            pending_.assign(bytes.substr(run.used));
        }
        return;
    }
}

void KeyDecoder::expire(Time now, std::vector<Stroke>& out) {
    if (!pending() || now < deadline()) return;
    if (answer_.open) {
        // A short string that never ended was typed: Alt with P, X, ], ^ or _
        // and what followed. Anything else is an answer cut off.
        if (answer_.scan.kind != Kind::csi && answer_.total == answer_.kept.size()) {
            const std::string typed = std::move(answer_.kept);
            answer_ = Answer{};
            decodeAll(typed, true, out);
        } else {
            closeAnswer(0, 0, out);
        }
        return;
    }
    decodeAll(pending_, true, out);
    pending_.clear();
}

std::string KeyDecoder::takePending() {
    answer_ = Answer{};
    std::string taken = std::move(pending_);
    pending_.clear();
    return taken;
}

// --- Outside the decoder -----------------------------------------------------

std::optional<unsigned> keyboardFlagsReply(std::string_view raw) {
    if (raw.starts_with("\x1b[?")) {
        raw.remove_prefix(3);
    } else if (raw.starts_with("\x9b?")) {
        raw.remove_prefix(2);
    } else {
        return std::nullopt;
    }
    if (!raw.ends_with('u')) return std::nullopt;
    raw.remove_suffix(1);
    if (raw.empty() || raw.size() > 3) return std::nullopt;
    unsigned flags = 0;
    for (char c : raw) {
        if (c < '0' || c > '9') return std::nullopt;
        flags = flags * 10 + static_cast<unsigned>(c - '0');
    }
    return flags;
}

namespace {

// xterm's modifier parameter: 1 + Shift 1 + Alt 2 + Ctrl 4.
void appendModified(std::string& out, std::string_view number, char final, std::uint8_t modifiers) {
    out += "\x1b[";
    out += number;
    if (modifiers != 0) {
        if (number.empty()) out += '1';
        out += ';';
        out += static_cast<char>('1' + (modifiers & 7));
    }
    out += final;
}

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
            if (alt) out += esc;
            if (stroke.character < 0x80 || !utf8)
                out += static_cast<char>(stroke.character);
            else
                out += cp437Utf8(stroke.character);
            return out;
        case Key::otherCharacter:
            if (!utf8) return out;
            if (alt) out += esc;
            appendUtf8(out, stroke.codePoint);
            return out;
        case Key::escape:
            return alt ? "\x1b\x1b" : "\x1b";
        case Key::backTab:
            return "\x1b[Z";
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
            while (letterKey(final) != stroke.key) ++final;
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
            for (const TildeKey& t : tildeKeys) {
                if (t.key != stroke.key || t.modifiers != 0) continue;
                appendModified(out, std::to_string(t.number), '~', m);
                break;
            }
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

}  // namespace torvanel
