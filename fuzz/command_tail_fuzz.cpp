// Fuzzes the command tail. The bytes, split at FF, are the arguments, each
// cut at its first NUL as a C string would be. The raw tail must be the
// arguments joined behind one blank, cut to 126 bytes; the normalised tail
// must be upper case, free of CR and NUL, no longer than the raw one, free
// of leading blanks, and a fixed point once a blank is put in front again.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/text.h"
#include "fuzz/fuzz_input.h"
#include "platform/process.h"

namespace {

// Twice the longest raw tail: room for a tail cut inside any argument, behind
// any number of empty ones. The rest of an input is ignored: what a longer
// input adds is either cut off, hidden behind a NUL, or more of the same
// bytes for the normalising loop.
constexpr std::size_t maxInput = 2 * torvanel::maxRawTail + 4;

[[noreturn]] void fail(const char* what, std::string_view raw) {
    std::fprintf(stderr, "command_tail_fuzz: %s (raw tail of %zu bytes:", what, raw.size());
    for (char c : raw) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    std::fputs(")\n", stderr);
    std::abort();
}

void checkTail(std::string_view raw) {
    const torvanel::Text tail = torvanel::commandTail(raw);
    if (tail.size() > raw.size()) fail("the tail is longer than the raw tail", raw);
    for (char c : tail) {
        if (c == '\r' || c == '\0') fail("the tail holds a CR or a NUL", raw);
        if (c >= 'a' && c <= 'z') fail("the tail holds a lower-case letter", raw);
    }
    if (!tail.empty() && tail[0] == ' ') fail("the tail starts with a blank", raw);
    if (torvanel::commandTail(" " + tail) != tail) fail("the tail is not a fixed point", raw);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::defaultMaxLength(argc, argv, maxInput);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), std::min(size, maxInput));
    // Any bytes at all, CR and NUL included, as a raw tail longer than any
    // that the program makes.
    checkTail(bytes);

    static std::vector<std::string> arguments;
    arguments.clear();
    if (!bytes.empty()) {
        for (std::size_t from = 0;;) {
            const std::size_t to = bytes.find('\xff', from);
            const std::string_view piece = bytes.substr(from, to - from);
            arguments.emplace_back(piece.substr(0, piece.find('\0')));
            if (to == std::string_view::npos) break;
            from = to + 1;
        }
    }
    static std::vector<const char*> argv;
    argv.assign(1, "torvanel");
    static std::string joined;
    joined.clear();
    for (const std::string& a : arguments) {
        argv.push_back(a.c_str());
        joined += ' ';
        joined += a;
    }
    argv.push_back(nullptr);

    const std::string raw =
        torvanel::rawCommandTail(static_cast<int>(argv.size() - 1), argv.data());
    if (raw.size() > torvanel::maxRawTail) fail("the raw tail is longer than 126 bytes", raw);
    if (!arguments.empty() && (raw.empty() || raw[0] != ' '))
        fail("the raw tail does not start with a blank", raw);
    if (raw != std::string_view(joined).substr(0, torvanel::maxRawTail))
        fail("the raw tail is not the joined arguments", raw);
    checkTail(raw);
    return 0;
}
