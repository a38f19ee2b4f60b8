// Key decoder: turns the bytes a terminal sends into key strokes. It finds
// where each stroke ends: a character, a UTF-8 character, ESC before a key
// (Alt), or a CSI or SS3 sequence, which the key sequences' tables then name.
// What waits for more bytes is kept and decoded as it stands once the caller
// says the escape delay has passed. The terminal's answers are read whole by
// the answer scanner and become one reply stroke.
#include "platform/key_decoder.h"

#include <algorithm>

#include "platform/cp437.h"
#include "platform/key_sequences.h"

namespace torvanel {

namespace {

using namespace sequences;

constexpr char esc = '\x1b';
constexpr std::uint8_t csi8 = 0x9B;

// Longest key sequence; a CSI that runs on past it is no key but an answer.
constexpr std::size_t maxSequence = 32;
// Longest start of a key that may wait for more bytes: an ESC before a
// sequence of maxSequence bytes and a mouse report's three.
constexpr std::size_t maxStroke = 2 * maxSequence;
constexpr std::size_t maxReply = KeyDecoder::maxReply;

using Kind = AnswerScan::Kind;

std::uint8_t byteAt(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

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
            case Scanned::endedBeforeEsc:
                return Outcome::of(answerIn(s, i - 1, 0));
        }
    }
    return Outcome::answer(scan);
}

// --- Decoding one stroke ---------------------------------------------------

// A sequence that s starts (CSI or SS3, its introducer `intro` bytes long).
// A byte that cannot continue it ends it early: ESC '[' before such a byte is
// Alt+'['; a longer start is cut off, no key. A CSI with a private marker, or
// one that runs on past the longest key, is an answer.
Outcome decodeSequence(std::string_view s, std::size_t intro, bool csi, bool utf8, bool protocol) {
    if (s.size() == intro) return Outcome::waiting();
    if (csi && intro == 2 && s[2] == '[') {  // Linux console: ESC [ [ A..E is F1..F5
        if (s.size() == 3) return Outcome::waiting();
        const char final = s[3];
        if (final >= 'A' && final <= 'E')
            return Outcome::of(make(s.substr(0, 4), functionKey(1 + final - 'A')));
        if (final >= 0x40 && final <= 0x7E) return Outcome::of(unknown(s.substr(0, 4)));
        return Outcome::of(cutOff(s.substr(0, 3)));
    }
    // Typed keys never begin with '?', '>', '=' or '<': those are answers,
    // and SGR mouse reports.
    if (csi && (s[intro] == '?' || s[intro] == '>' || s[intro] == '=' || s[intro] == '<'))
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
                return Outcome::of(make(s.substr(0, i + 4), Key::reply));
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
        return Outcome::of(cutOff(s.substr(0, i)));
    }
    if (i == intro + maxSequence) {
        if (csi) return scanAnswerIn(s, i, Kind::csi, utf8);
        return Outcome::of(cutOff(s.substr(0, i)));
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

// What s, which begins ESC ESC, starts: Alt+Esc, or rxvt's Alt with a key,
// which it sends as ESC before the key's sequence; an Esc typed just before
// an answer is the Esc key alone.
Outcome decodeAfterTwoEscapes(std::string_view s, bool force, bool utf8Input, bool protocol) {
    const Decoded loneEscape = make(s.substr(0, 1), Key::escape);
    const Decoded altEscape = make(s.substr(0, 2), Key::escape, mods::alt);
    if (s.size() == 2) return force ? Outcome::of(altEscape) : Outcome::waiting();
    // ESC before a string or an 8-bit control: the Esc key, then the answer.
    if (isStringIntroducer(s[2]) || isC1Start(byteAt(s, 2), false)) return Outcome::of(loneEscape);
    if (s[2] != '[' && s[2] != 'O') return Outcome::of(altEscape);
    Outcome inner = decodeSequence(s.substr(1), 2, s[2] == '[', utf8Input, protocol);
    if (inner.what == Outcome::What::answer) return Outcome::of(loneEscape);
    if (inner.what == Outcome::What::wait) {
        if (!force) return inner;
        return Outcome::of(s.size() == 3 ? altEscape : cutOff(s));
    }
    Decoded& d = inner.decoded;
    if (d.cut) return Outcome::of(cutOff(s.substr(0, d.length + 1)));
    if (!d.release && d.stroke.key == Key::reply) return Outcome::of(loneEscape);
    // ESC ESC '[' before a byte that ends no sequence: Alt+Escape, then '['.
    if (d.length == 2) return Outcome::of(altEscape);
    if (!d.release && d.stroke.key == Key::unknown)
        return Outcome::of(unknown(s.substr(0, d.length + 1)));
    return Outcome::of(withAlt(std::move(d)));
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
        return Outcome::of(cutOff(s));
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
    if (second == esc) return decodeAfterTwoEscapes(s, force, utf8Input, protocol);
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
        if (how == Scanned::endedBeforeEsc) {
            // The ESC is no part of the answer but the start of what follows.
            forgetLastByte();
            closeAnswer(0, 0, out);
            if (i > 0) return i - 1;
            pending_.assign(1, esc);
            return 0;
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

void KeyDecoder::forgetLastByte() {
    if (answer_.kept.size() == answer_.total) answer_.kept.pop_back();
    --answer_.total;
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
        // An ESC last in a string began no ST after all: it ends the string,
        // and it is the Esc key.
        const bool lastEsc = answer_.scan.kind != Kind::csi && answer_.scan.afterEsc;
        if (lastEsc) forgetLastByte();
        // A string's introducer alone was typed: Alt with P, X, ], ^ or _, or
        // the character its 8-bit form is on an 8-bit terminal. A string that
        // has more is the rest of an answer, as is a CSI cut off: no key.
        const std::size_t introducer = answer_.kept.starts_with(esc) ? 2 : 1;
        if (answer_.scan.kind != Kind::csi && answer_.total == introducer) {
            const std::string typed = std::move(answer_.kept);
            answer_ = Answer{};
            decodeAll(typed, true, out);
        } else {
            closeAnswer(0, 0, out);
        }
        if (lastEsc) decodeAll(std::string_view(&esc, 1), true, out);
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

}  // namespace torvanel
