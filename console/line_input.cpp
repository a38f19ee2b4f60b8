// Prompted line input: the editing table as pure operations on LineEditState,
// the mapping of terminal strokes and redirected bytes onto the PC keys, and
// the loop that reads keys and keeps the echo on the screen in step.
#include "console/line_input.h"

#include <algorithm>
#include <array>
#include <vector>

#include "console/errors.h"

namespace torvanel {

namespace {

EditCommand command(EditKey key) { return EditCommand{key, 0}; }

EditCommand typed(std::uint8_t character) { return EditCommand{EditKey::character, character}; }

// The key whose code a byte is in the editing table; any other byte types
// that character.
EditCommand commandForCode(std::uint8_t code) {
    switch (code) {
        case 7:
        case 12:
        case 30:
        case 31:
            return command(EditKey::refused);
        case 2:
            return command(EditKey::wordLeft);
        case 3:
            return command(EditKey::breakKey);
        case 5:
            return command(EditKey::deleteToEnd);
        case 6:
            return command(EditKey::wordRight);
        case 8:
            return command(EditKey::backspace);
        case 9:
            return command(EditKey::tab);
        case 10:
            return command(EditKey::ctrlEnter);
        case 11:
            return command(EditKey::home);
        case 13:
            return command(EditKey::enter);
        case 14:
            return command(EditKey::end);
        case 18:
            return command(EditKey::insert);
        case 20:
            return command(EditKey::toggleLabels);
        case 21:
        case 27:
            return command(EditKey::erase);
        case 28:
            return command(EditKey::right);
        case 29:
            return command(EditKey::left);
        default:
            return typed(code);
    }
}

// A control byte typed on the terminal: Backspace sends 127, and Ctrl-2 (or
// Ctrl-@, Ctrl-Space) sends 0, which the editor refuses.
EditCommand commandForTerminalCode(std::uint8_t code) {
    if (code == 127) return command(EditKey::backspace);
    if (code == 0) return command(EditKey::refused);
    return commandForCode(code);
}

// Alt with these gives a PC scan code that the editor refuses.
bool altRefuses(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '=';
}

// A character reported with Ctrl, as the kitty and modifyOtherKeys forms do:
// the control code that the PC key gives, or nothing where it gives none.
EditCommand commandForCtrlCharacter(std::uint8_t c) {
    if (c == 13 || c == 10) return command(EditKey::ctrlEnter);
    if (c < 32 || c == 127) return commandForTerminalCode(c);
    if ((c >= '@' && c <= '_') || (c >= 'a' && c <= 'z')) {
        return commandForTerminalCode(static_cast<std::uint8_t>(c & 0x1F));
    }
    if (c == '2' || c == '6' || c == '-') return command(EditKey::refused);
    return command(EditKey::ignored);
}

// The code whose glyph a typed character is, for the codes that type their
// character: 1, 4, 15, 16, 17, 19, 22 to 26, and 127, which a terminal's
// Backspace sends, so that only its glyph types it. The glyphs of codes that
// edit (a note for Enter, the arrows of the cursor keys) stand for nothing
// that a user typing a symbol means.
std::optional<std::uint8_t> typedGlyphCode(std::uint32_t codePoint) {
    struct Glyph {
        std::uint32_t codePoint;
        std::uint8_t code;
    };
    static constexpr std::array<Glyph, 12> glyphs = {{
        {0x263A, 1},    // smiling face
        {0x2666, 4},    // diamond
        {0x263C, 15},   // sun
        {0x25BA, 16},   // pointer right
        {0x25C4, 17},   // pointer left
        {0x203C, 19},   // double exclamation mark
        {0x25AC, 22},   // rectangle
        {0x21A8, 23},   // arrow up and down with base
        {0x2191, 24},   // arrow up
        {0x2193, 25},   // arrow down
        {0x2192, 26},   // arrow right
        {0x2302, 127},  // house
    }};
    for (const Glyph& g : glyphs)
        if (g.codePoint == codePoint) return g.code;
    return std::nullopt;
}

bool isWordCharacter(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Puts a group of characters in at the cursor, all or nothing.
EditEffect typeGroup(LineEditState& state, const Text& group) {
    if (group.empty()) return {};
    Text& text = state.editText;
    const std::size_t end = state.editCursor + group.size();
    const std::size_t newLength =
        state.insertMode ? text.size() + group.size() : std::max(text.size(), end);
    if (newLength > maxLineLength) return EditEffect{.bell = true};
    if (state.insertMode) {
        text.insert(state.editCursor, group);
    } else {
        text.replace(state.editCursor, std::min(group.size(), text.size() - state.editCursor),
                     group);
    }
    state.editCursor = end;
    return {};
}

EditEffect& operator|=(EditEffect& a, const EditEffect& b) {
    a.bell = a.bell || b.bell;
    a.toggleLabels = a.toggleLabels || b.toggleLabels;
    a.breakRequest = a.breakRequest || b.breakRequest;
    return a;
}

}  // namespace

EditCommand editCommandFor(const Stroke& stroke) {
    const bool ctrl = (stroke.modifiers & mods::ctrl) != 0;
    const bool alt = (stroke.modifiers & mods::alt) != 0;
    switch (stroke.key) {
        case Key::character:
            if (alt) {
                return command(altRefuses(stroke.character) ? EditKey::refused : EditKey::ignored);
            }
            if (ctrl) return commandForCtrlCharacter(stroke.character);
            if (stroke.character == 9 && (stroke.modifiers & mods::shift) != 0) {
                return command(EditKey::refused);  // Shift-Tab
            }
            return commandForTerminalCode(stroke.character);
        case Key::escape:
            return command(alt ? EditKey::ignored : EditKey::erase);
        case Key::left:
            if (alt) return command(EditKey::ignored);
            return command(ctrl ? EditKey::wordLeft : EditKey::left);
        case Key::right:
            if (alt) return command(EditKey::ignored);
            return command(ctrl ? EditKey::wordRight : EditKey::right);
        case Key::home:
            if (alt) return command(EditKey::ignored);
            return command(ctrl ? EditKey::refused : EditKey::home);
        case Key::end:
            if (alt) return command(EditKey::ignored);
            return command(ctrl ? EditKey::deleteToEnd : EditKey::end);
        case Key::insert:
            return command(ctrl || alt ? EditKey::ignored : EditKey::insert);
        case Key::del:
            return command(ctrl || alt ? EditKey::ignored : EditKey::del);
        case Key::up:
        case Key::down:
            return command(ctrl || alt ? EditKey::ignored : EditKey::refused);
        case Key::pageUp:
        case Key::pageDown:
            return command(alt ? EditKey::ignored : EditKey::refused);
        case Key::backTab:
            return command(EditKey::refused);
        case Key::f1:
        case Key::f2:
        case Key::f3:
        case Key::f4:
        case Key::f5:
        case Key::f6:
        case Key::f7:
        case Key::f8:
        case Key::f9:
        case Key::f10:
        case Key::f11:
        case Key::f12:
            return command(stroke.modifiers != 0 ? EditKey::refused : EditKey::functionKey);
        case Key::scrollLock:
        case Key::pause:
            return command(isBreakKey(stroke) ? EditKey::breakKey : EditKey::ignored);
        case Key::otherCharacter:
            if (stroke.modifiers & (mods::ctrl | mods::alt)) break;
            if (const auto code = typedGlyphCode(stroke.codePoint)) return typed(*code);
            break;
        case Key::printScreen:
        case Key::capsLock:
        case Key::numLock:
        case Key::shift:
        case Key::ctrl:
        case Key::alt:
        case Key::super:
        case Key::hyper:
        case Key::meta:
        case Key::unknown:
        case Key::reply:
            break;
    }
    return command(EditKey::ignored);
}

EditCommand editCommandForControlByte(std::uint8_t byte) {
    // A file or pipe holds codes, not keys: 127 is a character like any other,
    // and 0, no code of the table and no character the text can hold, is
    // ignored without a sound.
    if (byte == 0) return command(EditKey::ignored);
    return commandForCode(byte);
}

EditEffect flushPending(LineEditState& state) {
    // Cleared, not swapped out: the group's buffer serves the next group.
    const EditEffect effect = typeGroup(state, state.pendingKeys);
    state.pendingKeys.clear();
    return effect;
}

namespace {

// A character waits with the keys typed ahead; a full group goes in first.
// Kept small: a long redirected input is little else.
inline EditEffect queueCharacter(LineEditState& state, std::uint8_t character) {
    EditEffect effect;
    if (state.pendingKeys.size() >= maxPendingKeys) effect = flushPending(state);
    state.pendingKeys.push_back(static_cast<char>(character));
    return effect;
}

}  // namespace

EditEffect applyKey(LineEditState& state, EditCommand cmd) {
    if (cmd.key == EditKey::character) return queueCharacter(state, cmd.character);

    EditEffect effect = flushPending(state);
    Text& text = state.editText;
    std::size_t& cursor = state.editCursor;
    switch (cmd.key) {
        case EditKey::enter:
            state.insertMode = false;
            state.inputDone = true;
            break;
        case EditKey::ctrlEnter:
            state.insertMode = false;
            break;
        case EditKey::backspace:
            if (text.empty()) break;
            if (cursor == 0) {
                text.erase(0, 1);
            } else {
                text.erase(--cursor, 1);
            }
            break;
        case EditKey::del:
            if (cursor < text.size()) text.erase(cursor, 1);
            break;
        case EditKey::left:
            state.insertMode = false;
            if (cursor > 0) --cursor;
            break;
        case EditKey::right:
            state.insertMode = false;
            if (cursor < text.size()) {
                ++cursor;
            } else {
                effect |= typeGroup(state, Text(1, ' '));
            }
            break;
        case EditKey::home:
            state.insertMode = false;
            cursor = 0;
            break;
        case EditKey::end:
            state.insertMode = false;
            cursor = text.size();
            break;
        case EditKey::wordLeft:
            state.insertMode = false;
            while (cursor > 0 && !isWordCharacter(static_cast<std::uint8_t>(text[cursor - 1])))
                --cursor;
            while (cursor > 0 && isWordCharacter(static_cast<std::uint8_t>(text[cursor - 1])))
                --cursor;
            break;
        case EditKey::wordRight:
            state.insertMode = false;
            while (cursor < text.size() && isWordCharacter(static_cast<std::uint8_t>(text[cursor])))
                ++cursor;
            while (cursor < text.size() &&
                   !isWordCharacter(static_cast<std::uint8_t>(text[cursor])))
                ++cursor;
            break;
        case EditKey::deleteToEnd:
            state.insertMode = false;
            text.resize(cursor);
            break;
        case EditKey::erase:
            state.insertMode = false;
            text.clear();
            cursor = 0;
            break;
        case EditKey::insert:
            state.insertMode = !state.insertMode;
            break;
        case EditKey::tab:
            effect |= typeGroup(state, Text(8 - cursor % 8, ' '));
            break;
        case EditKey::toggleLabels:
            effect.toggleLabels = true;
            break;
        case EditKey::breakKey:
            state.insertMode = false;
            cursor = text.size();
            effect.breakRequest = true;
            break;
        case EditKey::refused:
            effect.bell = true;
            break;
        case EditKey::functionKey:
        case EditKey::ignored:
        case EditKey::character:
            break;
    }
    return effect;
}

namespace {

struct CellPosition {
    int row;
    int column;
};

// The cells that show editText: position 0 in the start cell, then on as
// putCharacter would lay them out. A start in column W+1 (a prompt that ended
// in the last column) puts position 0 in column 1 of the next row. Remembers the row of every text
// row so that a scroll moves them all, and how many cells the text has used.
class Echo {
public:
    Echo(Screen& screen, int startRow, int startColumn)
        : screen_(screen), startColumn_(startColumn), rows_{startRow} {}

    // Draws the text, blanks what a longer text left, and places the cursor.
    // Only cells that differ from the last draw are written, so a long burst
    // of keys costs what it changes.
    void draw(const LineEditState& state) {
        const Text& text = state.editText;
        if (drawnOnce_ && text == shown_ && state.editCursor == shownCursor_) return;
        const std::size_t cells = std::max(text.size(), shown_.size());
        // Typing changes the text from some point on: the cells before it
        // are passed over at once.
        const std::size_t same = std::min(text.size(), shown_.size());
        const auto first =
            std::mismatch(text.begin(), text.begin() + static_cast<long>(same), shown_.begin());
        for (std::size_t i = static_cast<std::size_t>(first.first - text.begin()); i < cells; ++i) {
            const char glyph = i < text.size() ? text[i] : ' ';
            if (i < shown_.size() && shown_[i] == glyph) continue;
            write(cellOf(i), static_cast<std::uint8_t>(glyph));
        }
        shown_ = text;
        shownCursor_ = state.editCursor;
        drawnOnce_ = true;

        cursor_ = cellOf(state.editCursor);
        // Behind a text (or a prompt) that ends in the last column the cursor
        // stands on the next row; that cell is blanked so that nothing old
        // shows under it.
        const bool behindLastColumn =
            cursor_.column == 1 && (startColumn_ > 1 || state.editCursor > 0);
        if (state.editCursor == text.size() && behindLastColumn) {
            write(cursor_, ' ');
        }
        const CellPosition shown = cursor();
        screen_.placeCursor(shown.row, shown.column);
    }

    // Something else drew over the text's cells (the label line): the next
    // draw writes them all.
    void forget() {
        shown_.clear();
        drawnOnce_ = false;
    }

    // The cell of the cursor at the last draw, kept inside the window.
    CellPosition cursor() const {
        return {std::max(cursor_.row, screen_.state().windowTop), cursor_.column};
    }

private:
    CellPosition cellOf(std::size_t index) {
        const auto width = static_cast<std::size_t>(screen_.state().width);
        const std::size_t offset = static_cast<std::size_t>(startColumn_ - 1) + index;
        const std::size_t textRow = offset / width;
        while (rows_.size() <= textRow) addRow();
        return {rows_[textRow], static_cast<int>(offset % width) + 1};
    }

    // The next text row, where lineAdvance would go: the window scrolls at its
    // bottom row, and a text on the row below the window goes on there.
    void addRow() {
        const int bottom = screen_.state().windowBottom;
        const int last = rows_.back();
        if (last < bottom) {
            rows_.push_back(last + 1);
            return;
        }
        screen_.scrollWindowUp();
        for (int& row : rows_) {
            if (row <= bottom) --row;
        }
        rows_.push_back(bottom);
    }

    void write(CellPosition cell, std::uint8_t glyph) {
        if (cell.row < screen_.state().windowTop) return;  // scrolled out of the window
        screen_.placeCursor(cell.row, cell.column);
        screen_.putCharacter(glyph);
    }

    Screen& screen_;
    int startColumn_;
    std::vector<int> rows_;  // screen row of each row of the text
    Text shown_;             // the text as the last draw left it on the screen
    std::size_t shownCursor_ = 0;
    bool drawnOnce_ = false;
    CellPosition cursor_{1, 1};
};

}  // namespace

LineInput::LineInput(Screen& screen, KeyInput& keys, ByteSource& input, bool inputRedirected)
    : screen_(screen), keys_(keys), input_(input), inputRedirected_(inputRedirected) {}

void LineInput::readLineWithPrompt(const Text& prompt, Text& variable) {
    screen_.writeWithoutFit(prompt);
    const ScreenState& screenState = screen_.state();
    // With both streams redirected the screen plays no part at all.
    const bool echoed = !(inputRedirected_ && screenState.outputRedirected);

    Echo echo(screen_, screenState.cursorRow, screenState.cursorColumn);
    LineEditState state;
    const auto show = [&] {
        if (echoed) echo.draw(state);
    };
    const auto sound = [&](const EditEffect& effect) {
        if (effect.bell) screen_.ringBell();
        if (effect.toggleLabels) {
            screen_.toggleKeyLabelLine();
            echo.forget();
        }
    };

    show();
    while (!state.inputDone) {
        EditCommand command;
        if (inputRedirected_) {
            const std::optional<std::uint8_t> byte = input_.readByte();
            if (!byte) {
                sound(flushPending(state));
                state.editCursor = state.editText.size();
                show();
                raiseError(errors::inputPastEndOfFile);
            }
            command = editCommandForByte(*byte);
        } else {
            // Keys typed ahead stay in pendingKeys, so a burst goes in as groups.
            if (!keys_.keyWaiting()) {
                sound(flushPending(state));
                show();
            }
            screen_.showCursor(state.insertMode ? CursorShape::bar : CursorShape::underline);
            const Stroke stroke = keys_.waitForKey();
            screen_.hideCursor();
            command = editCommandFor(stroke);
        }
        const std::size_t waiting = state.pendingKeys.size();
        const EditEffect effect = command.key == EditKey::character
                                      ? queueCharacter(state, command.character)
                                      : applyKey(state, command);
        sound(effect);
        // A character that only joined the keys typed ahead changed nothing shown.
        if (command.key != EditKey::character || state.pendingKeys.size() != waiting + 1) show();
        if (effect.breakRequest) endOnBreak();
    }

    if (echoed) {
        const CellPosition end = echo.cursor();
        screen_.placeCursor(end.row, end.column);
        screen_.lineAdvance();
    }
    if (screenState.outputRedirected) {
        screen_.writeRedirected(state.editText + "\r\n");
    } else {
        screen_.echoToPrinter(state.editText + "\r");
    }
    variable = state.editText;
}

}  // namespace torvanel
