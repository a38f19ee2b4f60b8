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
        answers.attributesReply.store(true, std::memory_order_release);
        return;
    }
    std::string_view body = raw.substr(2);
    if (body.ends_with("\x1b\\")) body.remove_suffix(2);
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
