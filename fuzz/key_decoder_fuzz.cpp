// Fuzzes the key decoder: random bytes in random chunks at random times.
// Every byte must come back, in order, in the raw of some stroke or among
// the bytes it says it dropped (releases, the middle of a long answer);
// nothing may wait after a late expiry; chunking alone must not change a
// stroke; a character must be a character; and an editing or function key
// or a character must decode again from the legacy bytes it is handed back in.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/key_decoder.h"

namespace {

using torvanel::Key;
using torvanel::KeyDecoder;
using torvanel::Stroke;

// The decoder holds at most a sequence of 64 bytes and the first 128 bytes
// of an answer; 255 terminal bytes reach every state it has, an answer that
// overruns its cap with keys before and after it included. The rest of an
// input is ignored.
constexpr std::size_t maxInput = 256;

void check(bool condition) {
    if (!condition) std::abort();
}

// The strokes' raw bytes, in order, are a subsequence of the input, and with
// the dropped bytes they make up all of it.
void checkAccounted(const std::vector<Stroke>& strokes, std::string_view bytes,
                    std::size_t dropped) {
    std::size_t total = dropped, at = 0;
    for (const Stroke& s : strokes) {
        check(!s.raw.empty());
        total += s.raw.size();
        // Mostly the very next byte: a plain loop beats a call to find.
        for (char c : s.raw) {
            while (at < bytes.size() && bytes[at] != c) ++at;
            check(at < bytes.size());
            ++at;
        }
    }
    check(total == bytes.size());
}

// A character that types nothing is a Unicode scalar value, and none of the
// keyboard protocol's fields gives a control code for one.
void checkCharacter(const Stroke& s) {
    if (s.key != Key::otherCharacter) return;
    const std::uint32_t c = s.codePoint;
    check(c >= 0x80 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
    if (s.raw.ends_with('u')) check(c >= 0xA0);
}

// A stroke decodes again from the legacy bytes it is handed back in: an
// editing or function key with its modifiers, a character as the same
// character with the same Alt (Shift and Ctrl are in the character already).
// On an 8-bit terminal, Alt with an 8-bit control's byte has no such form: ESC
// before it is the Esc key.
void checkLegacyRoundTrip(const Stroke& s, bool utf8) {
    const bool key = s.key >= Key::up && s.key <= Key::f12 && s.key != Key::backTab;
    const bool character = s.key == Key::character || s.key == Key::otherCharacter;
    if (!key && !character) return;
    const bool alt = (s.modifiers & torvanel::mods::alt) != 0;
    if (s.key == Key::character && !utf8 && alt && s.character >= 0x80 && s.character <= 0x9F)
        return;
    static std::vector<Stroke> out;
    out.clear();
    const std::string legacy = torvanel::legacyBytes(s, utf8);
    if (character && legacy.empty()) return;  // no UTF-8 to write it in
    KeyDecoder decoder(utf8);
    decoder.feed(legacy, KeyDecoder::Time{0}, out);
    decoder.expire(KeyDecoder::Time{std::chrono::hours(1)}, out);
    check(out.size() == 1 && out[0].key == s.key);
    if (key) {
        check(out[0].modifiers == s.modifiers);
    } else {
        check(out[0].character == s.character && out[0].codePoint == s.codePoint);
        check(((out[0].modifiers & torvanel::mods::alt) != 0) == alt);
    }
}

// Chunk sizes and time steps come from a small generator seeded by the first
// byte, so that the rest of the input stays pure terminal bytes.
struct Steps {
    std::uint32_t state;
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::defaultMaxLength(argc, argv, maxInput);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    size = std::min(size, maxInput);
    const std::uint8_t control = data[0];
    const bool utf8 = (control & 1) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto far = KeyDecoder::Time{std::chrono::hours(1)};

    // Fresh decoders each time; the outputs keep their buffers from input to
    // input.
    KeyDecoder whole(utf8), chunked(utf8), timed(utf8);
    static std::vector<Stroke> wholeOut, chunkedOut, timedOut;
    wholeOut.clear();
    chunkedOut.clear();
    timedOut.clear();
    whole.feed(bytes, KeyDecoder::Time{0}, wholeOut);
    whole.expire(far, wholeOut);

    Steps steps{control};
    KeyDecoder::Time now{0};
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + steps.next() % 8);
        const std::string_view chunk = bytes.substr(at, n);
        chunked.feed(chunk, KeyDecoder::Time{0}, chunkedOut);
        now += std::chrono::microseconds(steps.next() % 40'000);
        if (steps.next() % 4 == 0) timed.expire(now, timedOut);
        timed.feed(chunk, now, timedOut);
        at += n;
    }
    chunked.expire(far, chunkedOut);
    timed.expire(now + far, timedOut);

    check(!whole.pending() && !chunked.pending() && !timed.pending());
    checkAccounted(wholeOut, bytes, whole.dropped());
    checkAccounted(timedOut, bytes, timed.dropped());
    check(chunkedOut == wholeOut && chunked.dropped() == whole.dropped());
    for (const Stroke& s : wholeOut) {
        checkCharacter(s);
        checkLegacyRoundTrip(s, utf8);
    }
    return 0;
}
