// Bytes as hexadecimal pairs, for failure messages that show control bytes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace torvanel::testing_support {

inline std::string hex(std::string_view bytes) {
    std::string text;
    char buffer[4];
    for (unsigned char c : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02X ", c);
        text += buffer;
    }
    return text;
}

}  // namespace torvanel::testing_support
