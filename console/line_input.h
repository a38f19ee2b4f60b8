// Prompted line input: a prompt at the cursor, then one whole line read with
// editing in place on the screen. The editor is a value with pure operations;
// showing it on the screen is a separate step.
#pragma once

#include <cstdint>
#include <optional>

#include "console/keys.h"
#include "console/screen.h"
#include "console/types.h"

namespace torvanel {

class KeyTrap;

// The PC keys of the editing table. A terminal stroke or a redirected byte is
// first turned into one of these.
enum class EditKey : std::uint8_t {
    enter,
    ctrlEnter,
    backspace,
    del,
    left,
    right,
    home,
    end,
    wordLeft,
    wordRight,
    deleteToEnd,
    erase,
    insert,
    tab,
    toggleLabels,
    breakKey,
    functionKey,
    refused,
    character,
    ignored,
};

struct EditCommand {
    EditKey key = EditKey::ignored;
    std::uint8_t character = 0;  // EditKey::character
};

EditCommand editCommandFor(const Stroke& stroke);  // a key from the terminal
EditCommand editCommandForControlByte(std::uint8_t byte);

// A byte of redirected input. The editing table holds only control codes:
// every byte from 32 up types itself, and is taken here without a call, as
// most of a long input is.
inline EditCommand editCommandForByte(std::uint8_t byte) {
    if (byte >= 32) return EditCommand{EditKey::character, byte};
    return editCommandForControlByte(byte);
}

inline constexpr std::size_t maxLineLength = 255;
inline constexpr std::size_t maxPendingKeys = 16;

struct LineEditState {
    Text editText;               // editLength is editText.size()
    std::size_t editCursor = 0;  // 0..editText.size()
    bool insertMode = false;
    bool inputDone = false;
    Text pendingKeys;  // typed ahead, not yet in editText
};

// What a key asks of the world beyond the state.
// One byte, so that it comes back from a key in a register: apart, the three
// flags are put together through memory on every key of a long input.
struct EditEffect {
    bool bell : 1 = false;
    bool toggleLabels : 1 = false;
    bool breakRequest : 1 = false;
};

// Puts pendingKeys into editText as one group; refused whole with the bell
// when it would pass 255 bytes.
EditEffect flushPending(LineEditState& state);
// Acts on one key as the editing table says. Typed characters gather in
// pendingKeys (flushed at 16); any other key flushes them first.
EditEffect applyKey(LineEditState& state, EditCommand command);

// Where the line input gets its keys from the terminal.
class KeyInput {
public:
    virtual ~KeyInput() = default;
    virtual bool keyWaiting() = 0;
    // Shows the display, waits for a stroke of ordinary input and returns it;
    // takes the key trap's records meanwhile.
    virtual Stroke waitForKey() = 0;
};

// Redirected standard input, byte by byte.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::optional<std::uint8_t> readByte() = 0;  // nullopt at the end
};

class LineInput {
public:
    LineInput(Screen& screen, KeyInput& keys, ByteSource& input, bool inputRedirected);

    // Returns with the line typed in variable; ends the program on a break
    // (endOnBreak) or at the end of redirected input (error 62).
    void readLineWithPrompt(const Text& prompt, Text& variable);

private:
    Screen& screen_;
    KeyInput& keys_;
    ByteSource& input_;
    bool inputRedirected_;
};

}  // namespace torvanel
