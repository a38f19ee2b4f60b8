// What the terminal answered.
#include "platform/terminal_answers.h"

#include "platform/key_decoder.h"

namespace torvanel {

// DECRQSS answers "1 $ r Ps SP q" for a shape it knows and "0 $ r" where it
// does not; the device attributes are CSI ? ... c, the keyboard protocol's
// flags CSI ? flags u.
void noteTerminalReply(std::string_view raw, TerminalAnswers& answers) {
    if (const auto flags = keyboardFlagsReply(raw)) {
        answers.keyboardFlags.store(static_cast<int>(*flags), std::memory_order_release);
        return;
    }
    if ((raw.starts_with("\x1b[?") || raw.starts_with("\x9b?")) && raw.ends_with('c')) {
        answers.attributesReplies.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    // A status string, in its 7-bit or 8-bit form (DCS ... ST as C1 bytes).
    std::string_view body = raw;
    if (body.starts_with("\x1bP")) {
        body.remove_prefix(2);
    } else if (body.starts_with('\x90')) {
        body.remove_prefix(1);
    } else {
        return;
    }
    if (body.ends_with("\x1b\\")) {
        body.remove_suffix(2);
    } else if (body.ends_with('\x9c')) {
        body.remove_suffix(1);
    }
    if (body.starts_with("1$r") && body.ends_with(" q")) {
        body = body.substr(3, body.size() - 5);
        int shape = 0;
        for (char c : body) {
            if (c < '0' || c > '9' || shape > 99) return;
            shape = shape * 10 + (c - '0');
        }
        answers.cursorShapeReply.store(shape, std::memory_order_release);
    } else if (body.starts_with("0$r")) {
        answers.cursorShapeReply.store(TerminalAnswers::noCursorShape, std::memory_order_release);
    }
}

}  // namespace torvanel
