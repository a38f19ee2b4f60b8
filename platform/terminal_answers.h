// What the terminal answered to the program's requests. The key listener
// notes each answer as it comes.
#pragma once

#include <atomic>
#include <string_view>

namespace torvanel {

struct TerminalAnswers {
    // The DECSCUSR parameter of the cursor shape the terminal had, or
    // noCursorShape when it cannot tell.
    static constexpr int noCursorShape = -1;
    static constexpr int cursorShapeUnknown = -2;
    std::atomic<int> cursorShapeReply{cursorShapeUnknown};
    // How many times the device attributes, which follow every earlier
    // answer, have come.
    std::atomic<int> attributesReplies{0};
    // The keyboard enhancement protocol's flags the terminal told, or -1
    // while it has not answered the protocol's query.
    std::atomic<int> keyboardFlags{-1};
};

// Notes an answer of the terminal (a Key::reply stroke's bytes).
void noteTerminalReply(std::string_view raw, TerminalAnswers& answers);

}  // namespace torvanel
