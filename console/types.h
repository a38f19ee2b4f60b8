// Value types that the logic and every console service share.
#pragma once

#include <cstdint>
#include <string>

namespace torvanel {

// A byte string; any byte may occur, the length is carried separately.
using Text = std::string;

// A screen position counted from 1. Inside the screen model the column may be
// width + 1, meaning a wrap is pending; callers never see that value.
struct CursorPosition {
    std::uint8_t row = 1;
    std::uint8_t column = 1;
    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

// A numbered failure with a fixed message text.
using ErrorNumber = std::uint16_t;

}  // namespace torvanel
