// Reads a fuzzer's bytes from the front, so that seeds can be written by hand.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console/types.h"

namespace fuzzing {

// Ends the run on a broken promise of the code under test, after the
// caller's own prefix: the fuzzer keeps the input that did it.
[[noreturn]] inline void abortWith(const char* format, std::va_list args) {
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    std::abort();
}

// For LLVMFuzzerInitialize: puts -max_len=maxLength in front of the flags, so
// that libFuzzer never grows an input past what the target reads, while a
// -max_len given on the command line still wins.
inline void defaultMaxLength(int* argc, char*** argv, std::size_t maxLength) {
    static std::string flag;
    static std::vector<char*> args;
    flag = "-max_len=" + std::to_string(maxLength);
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, flag.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
}

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    // 0 once the bytes are used up.
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    int word() {
        const int high = byte();
        return high << 8 | byte();
    }
    // A length byte, then up to that many bytes.
    torvanel::Text text(std::size_t maxLength) {
        torvanel::Text t;
        text(maxLength, t);
        return t;
    }
    // The same into a buffer that is kept from text to text.
    void text(std::size_t maxLength, torvanel::Text& into) {
        const std::size_t length = byte() % (maxLength + 1);
        const std::size_t taken = std::min(length, size_ - at_);
        into.assign(reinterpret_cast<const char*>(data_) + at_, taken);
        at_ += taken;
    }
    // The bytes not read yet, which live as long as the input.
    std::string_view rest() {
        const std::string_view t(reinterpret_cast<const char*>(data_) + at_, size_ - at_);
        at_ = size_;
        return t;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace fuzzing
