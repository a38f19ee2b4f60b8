// The usage screen as the end-to-end tests meet it: how to start it and how to
// know that its prompted line waits for a key.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "harness.h"

namespace e2e {

inline constexpr std::string_view prompt = "Hit enter to exit the program....";
inline constexpr int promptRow = 9;
inline constexpr int startColumn = 34;  // behind the 33 characters of the prompt

inline std::string withPrompt(std::string_view typed) {
    return std::string(prompt) + std::string(typed);
}

inline RunOptions usage() {
    RunOptions o;
    o.args = {"h"};
    return o;
}

// Until the prompt stands on row 9 and the line input waits for a key there.
inline ::testing::AssertionResult waitForPrompt(PtySession& s) {
    if (auto raw = s.waitForRawMode(); !raw) return raw;
    return s.waitFor([&] {
        return s.row(promptRow) == prompt && s.cursorVisible() &&
               s.cursor() == Position{promptRow, startColumn};
    });
}

}  // namespace e2e
