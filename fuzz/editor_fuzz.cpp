// Fuzzes the line editor alone, without a screen: keys from redirected bytes
// and from terminal strokes, with a flush every few keys. After every key and
// every flush the text, the cursor and the keys typed ahead keep their
// bounds; a typed character waits as the last key typed ahead, any other key
// leaves none waiting; Enter ends the input; and a group refused with the
// bell leaves the text and the cursor as they were.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "console/line_input.h"
#include "fuzz/fuzz_input.h"

namespace {

using torvanel::EditCommand;
using torvanel::EditEffect;
using torvanel::EditKey;
using torvanel::Key;
using torvanel::LineEditState;
using torvanel::Stroke;
using torvanel::Text;

// Room for a line of 255 bytes and the editing around it; the rest of an
// input is ignored.
constexpr std::size_t maxInput = 512;

[[noreturn]] void fail(const char* format, ...) {
    std::fputs("editor_fuzz: ", stderr);
    std::va_list args;
    va_start(args, format);
    fuzzing::abortWith(format, args);
}

void checkBounds(const LineEditState& state, const char* after) {
    if (state.editText.size() > torvanel::maxLineLength)
        fail("after %s the text is %zu bytes", after, state.editText.size());
    if (state.editCursor > state.editText.size())
        fail("after %s the cursor is at %zu in a text of %zu", after, state.editCursor,
             state.editText.size());
    if (state.pendingKeys.size() > torvanel::maxPendingKeys)
        fail("after %s %zu keys are pending", after, state.pendingKeys.size());
}

// The text and the cursor before a key, in a buffer kept from key to key.
class Before {
public:
    void take(const LineEditState& state) {
        text_.assign(state.editText);
        cursor_ = state.editCursor;
    }
    // A refused group leaves the text and the cursor as they were.
    void checkRefusal(const EditEffect& effect, const LineEditState& after,
                      const char* what) const {
        if (effect.bell && (after.editText != text_ || after.editCursor != cursor_))
            fail("%s sounded the bell but changed the text", what);
    }

private:
    Text text_;
    std::size_t cursor_ = 0;
};

// A byte below E0 is a byte of redirected input; E0 and above announce a
// terminal stroke of any key with any modifiers, from the next three bytes.
EditCommand nextCommand(fuzzing::Bytes& in) {
    const std::uint8_t b = in.byte();
    if (b < 0xE0) return torvanel::editCommandForByte(b);
    Stroke stroke;
    stroke.key = static_cast<Key>(in.byte() % torvanel::typedKeyCount);
    stroke.modifiers = in.byte() & 7;
    stroke.character = in.byte();
    return torvanel::editCommandFor(stroke);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::defaultMaxLength(argc, argv, maxInput);
    return 0;
}

// Layout: a byte whose low four bits say how many keys go between flushes (0:
// none but the last), then the keys.

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Bytes in(data, std::min(size, maxInput));
    const unsigned flushEvery = in.byte() & 15;
    LineEditState state;
    Before before;
    unsigned count = 0;
    while (!in.empty()) {
        const EditCommand command = nextCommand(in);
        before.take(state);
        const EditEffect effect = torvanel::applyKey(state, command);
        checkBounds(state, "a key");
        if (command.key == EditKey::character) {
            if (state.pendingKeys.empty() ||
                state.pendingKeys.back() != static_cast<char>(command.character))
                fail("typed byte %u is not the last pending key", command.character);
            before.checkRefusal(effect, state, "a typed character");
        } else if (!state.pendingKeys.empty()) {
            fail("key %d left %zu keys pending", static_cast<int>(command.key),
                 state.pendingKeys.size());
        }
        if (command.key == EditKey::enter && !state.inputDone) fail("Enter did not end the input");
        if (flushEvery != 0 && ++count % flushEvery == 0) {
            before.take(state);
            const EditEffect flushed = torvanel::flushPending(state);
            checkBounds(state, "a flush");
            if (!state.pendingKeys.empty()) fail("a flush left keys pending");
            before.checkRefusal(flushed, state, "a flush");
        }
    }
    before.take(state);
    const EditEffect flushed = torvanel::flushPending(state);
    checkBounds(state, "the last flush");
    before.checkRefusal(flushed, state, "the last flush");
    return 0;
}
