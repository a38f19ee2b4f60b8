// Fuzzes the key decoder: random bytes in random chunks at random times.
// Every byte must come back, in order, in the raw of some stroke; nothing
// may wait after a late expiry; and chunking alone must not change a stroke.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/key_decoder.h"

namespace {

using torvanel::KeyDecoder;
using torvanel::Stroke;

void check(bool condition) {
    if (!condition) std::abort();
}

std::string joinedRaw(const std::vector<Stroke>& strokes) {
    std::string raw;
    for (const Stroke& s : strokes) {
        check(!s.raw.empty());
        raw += s.raw;
    }
    return raw;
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const bool utf8 = (control & 1) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto far = KeyDecoder::Time{std::chrono::hours(1)};

    KeyDecoder whole(utf8), chunked(utf8), timed(utf8);
    std::vector<Stroke> wholeOut, chunkedOut, timedOut;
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
    check(joinedRaw(wholeOut) == bytes);
    check(joinedRaw(timedOut) == bytes);
    check(chunkedOut == wholeOut);
    return 0;
}
