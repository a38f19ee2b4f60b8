// Reads a fuzzer's bytes from the front, so that seeds can be written by hand.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "console/types.h"

namespace fuzzing {

// Ends the run on a broken promise of the code under test, after the
// caller's own prefix: the fuzzer keeps the input that did it.
[[noreturn]] inline void abortWith(const char* format, std::va_list args) {
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    std::abort();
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
        std::size_t length = byte() % (maxLength + 1);
        torvanel::Text t;
        while (length-- > 0 && !empty()) t += static_cast<char>(byte());
        return t;
    }
    torvanel::Text rest() {
        torvanel::Text t(reinterpret_cast<const char*>(data_) + at_, size_ - at_);
        at_ = size_;
        return t;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace fuzzing
