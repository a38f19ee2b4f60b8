// The line editor's keys and table rules, and the prompted input on a real
// screen model with scripted keys and redirected streams.
#include "console/line_input.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/frame.h"
#include "tests/support/console_fakes.h"

namespace torvanel {
namespace {

using namespace std::string_literals;

// Puts the same byte in the stroke's code and in its one-byte text. Control keys are written as
// their codes, so ch(13) is Enter and ch(3) is Ctrl-C; a code of 128 or more gives one raw byte of
// text, not a UTF-8 sequence.
Stroke ch(std::uint8_t c, std::uint8_t modifiers = 0) {
    return Stroke{Key::character, modifiers, c, std::string(1, static_cast<char>(c))};
}

// Code 0 and an empty text leave just the key and its modifiers to decide the command.
Stroke key(Key k, std::uint8_t modifiers = 0) { return Stroke{k, modifiers, 0, {}}; }

// ---------------------------------------------------------------------------
// Terminal strokes and redirected bytes onto the keys of the table.

struct StrokeCase {
    // Appended to a failed check, since the loop over the table would otherwise not tell which row
    // failed.
    const char* name;
    Stroke stroke;
    EditKey expected;
};

TEST(LineEditKeys, TerminalStrokes) {
    // The same key can arrive in two forms that must agree: Ctrl-C is code 3 without modifiers, or
    // 'c' with the Ctrl bit. Refused and ignored are kept apart on purpose: a refused key rings
    // the bell, an ignored one is silent. Modifiers can move a key from one group to another, as
    // with F1, which is a function key alone but refused with Shift.
    const std::vector<StrokeCase> cases = {
        {"Enter", ch(13), EditKey::enter},
        {"Ctrl-Enter", ch(10), EditKey::ctrlEnter},
        {"DEL from Backspace", ch(127), EditKey::backspace},
        {"Ctrl-H", ch(8), EditKey::backspace},
        {"Ctrl-K", ch(11), EditKey::home},
        {"Ctrl-N", ch(14), EditKey::end},
        {"Ctrl-B", ch(2), EditKey::wordLeft},
        {"Ctrl-F", ch(6), EditKey::wordRight},
        {"Ctrl-E", ch(5), EditKey::deleteToEnd},
        {"Esc", key(Key::escape), EditKey::erase},
        {"Ctrl-U", ch(21), EditKey::erase},
        {"Ctrl-R", ch(18), EditKey::insert},
        {"Tab", ch(9), EditKey::tab},
        {"Ctrl-T", ch(20), EditKey::toggleLabels},
        {"Ctrl-C", ch(3), EditKey::breakKey},
        {"Ctrl-G", ch(7), EditKey::refused},
        {"Ctrl-L", ch(12), EditKey::refused},
        {"Ctrl-^", ch(30), EditKey::refused},
        {"Ctrl-_", ch(31), EditKey::refused},
        {"Ctrl-2", ch(0), EditKey::refused},
        {"Ctrl-\\ moves right", ch(28), EditKey::right},
        {"Ctrl-] moves left", ch(29), EditKey::left},
        {"Left", key(Key::left), EditKey::left},
        {"Right", key(Key::right), EditKey::right},
        {"Home", key(Key::home), EditKey::home},
        {"End", key(Key::end), EditKey::end},
        {"Ins", key(Key::insert), EditKey::insert},
        {"Del", key(Key::del), EditKey::del},
        {"Ctrl-Left", key(Key::left, mods::ctrl), EditKey::wordLeft},
        {"Ctrl-Right", key(Key::right, mods::ctrl), EditKey::wordRight},
        {"Ctrl-End", key(Key::end, mods::ctrl), EditKey::deleteToEnd},
        {"Up", key(Key::up), EditKey::refused},
        {"Down", key(Key::down), EditKey::refused},
        {"PgUp", key(Key::pageUp), EditKey::refused},
        {"PgDn", key(Key::pageDown), EditKey::refused},
        {"Ctrl-Home", key(Key::home, mods::ctrl), EditKey::refused},
        {"Ctrl-PgUp", key(Key::pageUp, mods::ctrl), EditKey::refused},
        {"Ctrl-PgDn", key(Key::pageDown, mods::ctrl), EditKey::refused},
        {"Shift-Tab", key(Key::backTab), EditKey::refused},
        {"Alt-x", ch('x', mods::alt), EditKey::refused},
        {"Alt-7", ch('7', mods::alt), EditKey::refused},
        {"Alt-minus", ch('-', mods::alt), EditKey::refused},
        {"Alt-equals", ch('=', mods::alt), EditKey::refused},
        {"Alt-comma", ch(',', mods::alt), EditKey::ignored},
        {"F1", key(Key::f1), EditKey::functionKey},
        {"F12", key(Key::f12), EditKey::functionKey},
        {"Shift-F1", key(Key::f1, mods::shift), EditKey::refused},
        {"Ctrl-F10", key(Key::f10, mods::ctrl), EditKey::refused},
        {"Alt-F12", key(Key::f12, mods::alt), EditKey::refused},
        {"Ctrl-Up", key(Key::up, mods::ctrl), EditKey::ignored},
        {"unknown sequence", key(Key::unknown), EditKey::ignored},
        {"PrtSc", key(Key::printScreen), EditKey::ignored},
        // Keys reported with their modifiers (kitty, modifyOtherKeys).
        {"Ctrl+Enter reported", ch(13, mods::ctrl), EditKey::ctrlEnter},
        {"Shift+Enter reported", ch(13, mods::shift), EditKey::enter},
        {"Ctrl+c reported", ch('c', mods::ctrl), EditKey::breakKey},
        {"Ctrl+K reported", ch('K', mods::ctrl | mods::shift), EditKey::home},
        {"Ctrl+] reported", ch(']', mods::ctrl), EditKey::left},
        {"Ctrl+2 reported", ch('2', mods::ctrl), EditKey::refused},
        {"Ctrl+comma reported", ch(',', mods::ctrl), EditKey::ignored},
        {"Shift+Tab reported", ch(9, mods::shift), EditKey::refused},
        // Ctrl-Break: Scroll Lock with Ctrl and without Alt, or Pause with Ctrl.
        {"Ctrl+Scroll Lock", key(Key::scrollLock, mods::ctrl), EditKey::breakKey},
        {"Ctrl+Shift+Scroll Lock", key(Key::scrollLock, mods::ctrl | mods::shift),
         EditKey::breakKey},
        {"Ctrl+Pause", key(Key::pause, mods::ctrl), EditKey::breakKey},
        {"Ctrl+Alt+Scroll Lock", key(Key::scrollLock, mods::ctrl | mods::alt), EditKey::ignored},
        {"Ctrl+Alt+Pause", key(Key::pause, mods::ctrl | mods::alt), EditKey::ignored},
        {"Scroll Lock", key(Key::scrollLock), EditKey::ignored},
        {"Pause", key(Key::pause), EditKey::ignored},
        {"Alt+Scroll Lock", key(Key::scrollLock, mods::alt), EditKey::ignored},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(editCommandFor(c.stroke).key, c.expected) << c.name;
    }
}

TEST(LineEditKeys, TypedCharactersCarryTheirByte) {
    // The codes below 32 in this list have no editing meaning, so they type themselves. 127 is
    // absent because a terminal sends it for Backspace; 128 and 255 are the ends of the upper
    // half, where a signed char would go negative.
    const std::vector<std::uint8_t> codes = {1, 4, 15, 16, 17, 19, 22, 26, 32, 'a', '~', 128, 255};
    for (std::uint8_t code : codes) {
        const EditCommand command = editCommandFor(ch(code));
        // A std::uint8_t would be streamed as a raw character, so the code is widened to print as
        // a number.
        EXPECT_EQ(command.key, EditKey::character) << int{code};
        EXPECT_EQ(command.character, code);
    }
}

// A control code's glyph typed as a character types that code where the
// code types its character; where the code edits, the glyph does nothing.
TEST(LineEditKeys, TypedGlyphsOfControlCodes) {
    // Code and text stay empty, which leaves the code point as the one thing that can identify the
    // character.
    const auto glyph = [](std::uint32_t codePoint, std::uint8_t modifiers = 0) {
        return Stroke{Key::otherCharacter, modifiers, 0, {}, codePoint};
    };
    // The second value is the byte that must be typed, or -1 when the glyph must do nothing; it is
    // an int because a byte could not hold -1. 0x2302 types 127 although ch(127) is Backspace: the
    // glyph stands for the character, not for the key.
    const std::vector<std::pair<std::uint32_t, int>> cases = {
        {0x263A, 1},  {0x2666, 4},  {0x263C, 15}, {0x25BA, 16},
        {0x25C4, 17}, {0x203C, 19}, {0x25AC, 22}, {0x21A8, 23},
        {0x2191, 24}, {0x2193, 25}, {0x2192, 26}, {0x2302, 127},  // typed
        {0x266A, -1}, {0x25D8, -1}, {0x25CB, -1}, {0x25D9, -1},   // Enter, 8, 9, 10
        {0x2190, -1}, {0x2665, -1}, {0x2022, -1}, {0x2642, -1},   // Esc, 3, 7, 11
        {0x221F, -1}, {0x2194, -1}, {0x25B2, -1}, {0x25BC, -1},   // 28 to 31
        {0x20AC, -1},                                             // no glyph of a code
    };
    for (const auto& [codePoint, code] : cases) {
        const EditCommand command = editCommandFor(glyph(codePoint));
        if (code < 0) {
            EXPECT_EQ(command.key, EditKey::ignored) << codePoint;
        } else {
            EXPECT_EQ(command.key, EditKey::character) << codePoint;
            EXPECT_EQ(command.character, code) << codePoint;
        }
    }
    // 0x263A types code 1 when it comes without modifiers, so these two checks show that Alt or
    // Ctrl alone is enough to silence it.
    EXPECT_EQ(editCommandFor(glyph(0x263A, mods::alt)).key, EditKey::ignored);
    EXPECT_EQ(editCommandFor(glyph(0x263A, mods::ctrl)).key, EditKey::ignored);
}

TEST(LineEditKeys, RedirectedBytesFollowTheSameTable) {
    // Three bytes differ from the terminal strokes: 127 types a character instead of deleting, 0
    // is ignored instead of refused, and 27 stands for Esc, which a terminal reports as a key of
    // its own. The others shown here that also appear as strokes give the same command.
    const std::vector<std::pair<std::uint8_t, EditKey>> cases = {
        {13, EditKey::enter},      {10, EditKey::ctrlEnter},  {8, EditKey::backspace},
        {127, EditKey::character}, {27, EditKey::erase},      {3, EditKey::breakKey},
        {0, EditKey::ignored},     {9, EditKey::tab},         {29, EditKey::left},
        {1, EditKey::character},   {'"', EditKey::character}, {200, EditKey::character},
        {7, EditKey::refused},
    };
    for (auto [byte, expected] : cases) {
        EXPECT_EQ(editCommandForByte(byte).key, expected) << int{byte};
    }
    // The table above compares keys alone, so the byte carried by a typed character is checked
    // here, with 127 as the case that a terminal would turn into Backspace.
    EXPECT_EQ(editCommandForByte('q').character, 'q');
    EXPECT_EQ(editCommandForByte(127).character, 0x7F);
}

// ---------------------------------------------------------------------------
// The editing table on the bare state.

EditCommand k(EditKey editKey) { return EditCommand{editKey, 0}; }

// Goes round editCommandFor: each byte becomes a typed character, even one such as '\r' that would
// be Enter as a stroke. The cast is needed because a plain char in the braces would be a narrowing
// conversion.
std::vector<EditCommand> typing(const std::string& text) {
    std::vector<EditCommand> commands;
    for (char c : text) commands.push_back({EditKey::character, static_cast<std::uint8_t>(c)});
    return commands;
}

// Lets a table row put typed text and editing keys into one sequence. The left side is taken by
// value, so appending to it leaves the caller's vector alone.
std::vector<EditCommand> operator+(std::vector<EditCommand> a, const std::vector<EditCommand>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Applied {
    LineEditState state;
    // Set if any step rang, so a bell from an early key isn't lost when later ones are quiet.
    bool bell = false;
};

// Runs the keys on a state, then flushes what is still pending.
Applied run(LineEditState state, const std::vector<EditCommand>& commands) {
    Applied result{std::move(state)};
    // Using |= keeps an earlier bell; a plain assignment would report the last key's alone.
    for (const auto& command : commands) result.bell |= applyKey(result.state, command).bell;
    // Typed characters wait in pendingKeys, so without this flush a case that ends in typing would
    // compare a text that lacks them. It can ring too: ten digits after 250 characters are turned
    // down here, not while they are being typed.
    result.bell |= flushPending(result.state).bell;
    return result;
}

// The cursor counts from 0 and may equal the text's length, which means just behind the last
// character. Nothing is pending in the state it returns.
LineEditState at(const std::string& text, std::size_t cursor, bool insert = false) {
    LineEditState state;
    state.editText = text;
    state.editCursor = cursor;
    state.insertMode = insert;
    return state;
}

struct EditCase {
    const char* name;
    LineEditState start;
    std::vector<EditCommand> keys;
    std::string text;
    std::size_t cursor;
    // The insert mode expected after the keys, not the one at the start; that one is part of the
    // start state.
    bool insert = false;
    bool bell = false;
};

TEST(LineEditApply, EditingTable) {
    // 255 characters is the longest text the editor holds, so one more must ring and leave the
    // text as it was.
    const std::string full(255, 'x');
    // Tab stops lie 8 apart: from cursor 2, Tab puts in 6 blanks and ends at 8; from 250 the next
    // stop is 256, past the limit, so nothing changes and the bell rings. Words are made of
    // letters and digits: in "a1-b2c3", Ctrl-Left from 5 stops at 3, behind the hyphen. Typing
    // "ab" and then Left ends at cursor 1; had Left acted before the pending keys went in, the
    // cursor would end at 2.
    const std::vector<EditCase> cases = {
        {"Backspace deletes before the cursor", at("abc", 2), {k(EditKey::backspace)}, "ac", 1},
        {"Backspace at the start deletes under it", at("abc", 0), {k(EditKey::backspace)}, "bc", 0},
        {"Backspace on the empty text", at("", 0), {k(EditKey::backspace)}, "", 0},
        {"Del under the cursor", at("abc", 1), {k(EditKey::del)}, "ac", 1},
        {"Del at the end", at("abc", 3), {k(EditKey::del)}, "abc", 3},
        {"Left at the start", at("abc", 0), {k(EditKey::left)}, "abc", 0},
        {"Right inside the text", at("abc", 1), {k(EditKey::right)}, "abc", 2},
        {"Right at the end types a blank", at("abc", 3), {k(EditKey::right)}, "abc ", 4},
        {"Right at the end of a full text",
         at(full, 255),
         {k(EditKey::right)},
         full,
         255,
         false,
         true},
        {"Home and End", at("abc", 1), {k(EditKey::end)}, "abc", 3},
        {"Ctrl-Left over blanks, then the word",
         at("foo  bar", 8),
         {k(EditKey::wordLeft)},
         "foo  bar",
         5},
        {"Ctrl-Left from a word start", at("foo  bar", 5), {k(EditKey::wordLeft)}, "foo  bar", 0},
        {"Ctrl-Left with no word before", at("  ,foo", 3), {k(EditKey::wordLeft)}, "  ,foo", 0},
        {"Ctrl-Left inside a word", at("a1-b2c3", 5), {k(EditKey::wordLeft)}, "a1-b2c3", 3},
        {"Ctrl-Right to the next word", at("foo, bar", 1), {k(EditKey::wordRight)}, "foo, bar", 5},
        {"Ctrl-Right from a separator", at("foo, bar", 3), {k(EditKey::wordRight)}, "foo, bar", 5},
        {"Ctrl-Right with no word after", at("foo..", 0), {k(EditKey::wordRight)}, "foo..", 5},
        {"Ctrl-End", at("abcdef", 2), {k(EditKey::deleteToEnd)}, "ab", 2},
        {"Esc", at("abc", 2), {k(EditKey::erase)}, "", 0},
        {"Tab from 0", at("", 0), {k(EditKey::tab)}, std::string(8, ' '), 8},
        {"Tab to the next stop", at("abc", 3), {k(EditKey::tab)}, "abc     ", 8},
        {"Tab overwrites", at("abcdefghij", 2), {k(EditKey::tab)}, "ab      ij", 8},
        {"Tab inserts", at("abcd", 2, true), {k(EditKey::tab)}, "ab      cd", 8, true},
        {"Tab past 255",
         at(std::string(250, 'x'), 250),
         {k(EditKey::tab)},
         std::string(250, 'x'),
         250,
         false,
         true},
        {"Overwrite within the text", at("abcd", 1), typing("XY"), "aXYd", 3},
        {"Overwrite past the end", at("ab", 1), typing("XYZ"), "aXYZ", 4},
        {"Insert pushes the rest right", at("abcd", 1, true), typing("XY"), "aXYbcd", 3, true},
        {"Overwrite inside a full text", at(full, 3), typing("ab"), "xxxab" + full.substr(5), 5},
        {"Insert into a full text", at(full, 3, true), typing("a"), full, 3, true, true},
        {"The 256th character", at(full, 255), typing("y"), full, 255, false, true},
        {"A group is refused whole", at(std::string(250, 'x'), 250), typing("0123456789"),
         std::string(250, 'x'), 250, false, true},
        {"Pending keys go in before Left", at("", 0), typing("ab") + std::vector{k(EditKey::left)},
         "ab", 1},
        {"A refused key changes nothing",
         at("abc", 1),
         {k(EditKey::refused)},
         "abc",
         1,
         false,
         true},
        {"A function key does nothing",
         at("abc", 1, true),
         {k(EditKey::functionKey)},
         "abc",
         1,
         true},
        {"Ins then Home", at("abc", 1), {k(EditKey::insert), k(EditKey::home)}, "abc", 0},
    };
    for (const auto& c : cases) {
        // The start state is copied into run, so the table stays unchanged. Text, cursor, mode and
        // bell are compared for each case, which also catches side effects that the case's name
        // doesn't mention.
        const Applied result = run(c.start, c.keys);
        EXPECT_EQ(result.state.editText, c.text) << c.name;
        EXPECT_EQ(result.state.editCursor, c.cursor) << c.name;
        EXPECT_EQ(result.state.insertMode, c.insert) << c.name;
        EXPECT_EQ(result.bell, c.bell) << c.name;
    }
}

TEST(LineEditApply, WhichKeysEndInsertMode) {
    // Each key starts from insert mode with the cursor inside "abcd", so the cursor keys have room
    // to move and the mode can end for no other reason than the key.
    const std::vector<EditKey> endIt = {
        EditKey::enter,     EditKey::ctrlEnter,   EditKey::breakKey, EditKey::left,
        EditKey::right,     EditKey::home,        EditKey::end,      EditKey::wordLeft,
        EditKey::wordRight, EditKey::deleteToEnd, EditKey::erase,
    };
    // Deleting, Tab, the label toggle and a refused key leave the mode alone, so the user can go
    // on inserting after them.
    const std::vector<EditKey> keepIt = {EditKey::backspace, EditKey::del, EditKey::tab,
                                         EditKey::toggleLabels, EditKey::refused};
    for (EditKey editKey : endIt) {
        EXPECT_FALSE(run(at("abcd", 2, true), {k(editKey)}).state.insertMode)
            << static_cast<int>(editKey);
    }
    for (EditKey editKey : keepIt) {
        EXPECT_TRUE(run(at("abcd", 2, true), {k(editKey)}).state.insertMode)
            << static_cast<int>(editKey);
    }
    // Ins is a toggle: it turns the mode on from off and off from on, so it belongs in neither
    // list.
    EXPECT_TRUE(run(at("", 0), {k(EditKey::insert)}).state.insertMode);
    EXPECT_FALSE(run(at("", 0, true), {k(EditKey::insert)}).state.insertMode);
}

TEST(LineEditApply, SixteenPendingGoInWhenTheSeventeenthComes) {
    LineEditState state;
    // Sends a to p, exactly one full group. The test calls applyKey directly, as run would flush
    // at the end and hide what is still pending.
    for (char c : std::string("abcdefghijklmnop"))
        applyKey(state, {EditKey::character, std::uint8_t(c)});
    EXPECT_EQ(state.editText, "");
    EXPECT_EQ(state.pendingKeys.size(), 16u);
    // The group goes into the text first and 'q' then starts a new one, so the text has 16
    // characters and one is pending.
    applyKey(state, {EditKey::character, 'q'});
    EXPECT_EQ(state.editText, "abcdefghijklmnop");
    EXPECT_EQ(state.editCursor, 16u);
    EXPECT_EQ(state.pendingKeys, "q");
}

TEST(LineEditApply, EnterAndBreak) {
    LineEditState typed = at("", 0);
    // The eight characters are fewer than a group and are still pending when Enter comes, so the
    // text checked below shows that Enter puts them in before it finishes the input.
    for (const auto& command : typing("12:30, 1")) applyKey(typed, command);
    EditEffect effect = applyKey(typed, k(EditKey::enter));
    EXPECT_TRUE(typed.inputDone);
    EXPECT_EQ(typed.editText, "12:30, 1");
    EXPECT_FALSE(effect.breakRequest);

    // Starts in insert mode at cursor 1 with 'Z' pending. Break first puts it in, giving "aZbc",
    // and then moves the cursor to the end at 4 instead of leaving it behind the 'Z' at 2.
    LineEditState broken = at("abc", 1, true);
    applyKey(broken, {EditKey::character, 'Z'});
    effect = applyKey(broken, k(EditKey::breakKey));
    EXPECT_TRUE(effect.breakRequest);
    // Break doesn't count as a finished line; the caller learns of it from breakRequest alone.
    EXPECT_FALSE(broken.inputDone);
    EXPECT_EQ(broken.editText, "aZbc");
    EXPECT_EQ(broken.editCursor, 4u);

    // The state has no screen to work on, so the toggle is handed back as an effect for the caller
    // to carry out.
    EXPECT_TRUE(applyKey(broken, k(EditKey::toggleLabels)).toggleLabels);
}

// ---------------------------------------------------------------------------
// The prompted input on an 80 x 25 screen.

using testing_support::CollectingSink;
using testing_support::RecordingPrinter;
using testing_support::ScriptedBytes;

// What the screen looked like while the input waited for a key.
struct Wait {
    // Rows and columns count from 1, unlike the editor's cursor, which counts from 0.
    int row;
    int column;
    bool shown;
    CursorShape shape;
};

// Keys typed one at a time, slowly: none is waiting when the input looks.
class ScriptedKeys : public KeyInput {
public:
    // Keeps a reference, so the screen must outlive this object.
    explicit ScriptedKeys(const Screen& screen) : screen_(screen) {}
    // With typeAhead off, queued strokes are hidden and the input has to handle each key before it
    // asks for the next. With it on, they are reported until the queue is empty, which lets typed
    // characters gather into groups.
    bool keyWaiting() override { return typeAhead && !strokes.empty(); }
    Stroke waitForKey() override {
        const ScreenState& s = screen_.state();
        // Taken before the stroke is removed, so waits[i] shows the screen as the keys before
        // number i left it, and the last entry shows it just before the final key.
        waits.push_back({s.cursorRow, s.cursorColumn, s.cursorShown, s.cursorShape});
        // An input that asks for more than the script holds ends the test with an error; reading
        // the front of an empty deque would be undefined.
        if (strokes.empty()) throw std::runtime_error("the script ran out of keys");
        Stroke stroke = strokes.front();
        strokes.pop_front();
        return stroke;
    }
    void type(const std::string& text) {
        // Control characters in the text count as keys, so a trailing "\r" presses Enter.
        for (char c : text) strokes.push_back(ch(static_cast<std::uint8_t>(c)));
    }
    void press(Stroke stroke) { strokes.push_back(std::move(stroke)); }

    std::deque<Stroke> strokes;
    std::vector<Wait> waits;
    bool typeAhead = false;

private:
    const Screen& screen_;
};

const Text usagePrompt = "Hit enter to exit the program....";  // 33 characters

class LineInputTest : public ::testing::Test {
protected:
    // The flag exists for the derived fixture, which runs the same helpers with redirected output.
    explicit LineInputTest(bool outputRedirected = false)
        : screen(Screen::Setup{80, 25, outputRedirected, {1, 1}}, sink, printer), keys(screen) {
        screen.clearScreen();
    }

    Text read(const Text& prompt, bool inputRedirected = false) {
        // A new LineInput for each call keeps one read from leaving anything in it for the next;
        // the screen and the key script are shared.
        LineInput input(screen, keys, bytes, inputRedirected);
        // A non-empty old value makes an input that never stores its result visible, even when the
        // expected line is empty.
        Text variable = "old";
        input.readLineWithPrompt(prompt, variable);
        return variable;
    }

    // A row as shown, without its trailing blanks.
    std::string row(int r) const {
        std::string text;
        for (int c = 1; c <= screen.width(); ++c) text.push_back(char(screen.cell(r, c).character));
        // On a blank row find_last_not_of returns npos, and adding 1 wraps it to 0, so the result
        // is the empty string.
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }

    // Where the next output lands.
    std::pair<int, int> next() const { return {screen.cursorRow(), screen.cursorColumn()}; }

    // Members are built in the order of declaration: sink and printer must come before screen, and
    // screen before keys, since each later one is given the earlier ones.
    CollectingSink sink;
    RecordingPrinter printer;
    Screen screen;
    ScriptedKeys keys;
    ScriptedBytes bytes;
};

TEST_F(LineInputTest, UsagePromptTypingAndEnter) {
    screen.moveCursor(9, 1);
    keys.type("12:30, 1\r");
    EXPECT_EQ(read(usagePrompt), "12:30, 1");
    EXPECT_EQ(row(9), usagePrompt + "12:30, 1");
    ASSERT_FALSE(keys.waits.empty());
    EXPECT_EQ(keys.waits[0].row, 9);
    // The prompt fills columns 1 to 33, so typing starts in 34. The eight typed characters then
    // take the cursor to 42, where it waits for Enter.
    EXPECT_EQ(keys.waits[0].column, 34);
    EXPECT_TRUE(keys.waits[0].shown);
    EXPECT_EQ(keys.waits[0].shape, CursorShape::underline);
    EXPECT_EQ(keys.waits.back().column, 42);
    EXPECT_FALSE(screen.state().cursorShown);
    EXPECT_EQ(next(), std::make_pair(10, 1));
}

TEST_F(LineInputTest, EnterAtOnceGivesTheEmptyText) {
    screen.moveCursor(9, 1);
    keys.type("\r");
    // Enter alone must still replace "old" with the empty text.
    EXPECT_EQ(read(usagePrompt), "");
    EXPECT_EQ(next(), std::make_pair(10, 1));
}

TEST_F(LineInputTest, ShrinkingTextBlanksOnlyTheCellsItUsed) {
    screen.moveCursor(5, 1);
    // Fills the row with a visible background, so that each cell the input blanks can be told from
    // one it never touched.
    screen.printText(Text(80, 'z'));
    screen.moveCursor(5, 1);
    keys.type("abc");
    keys.press(ch(127));
    keys.press(ch(127));
    keys.type("\r");
    EXPECT_EQ(read("> "), "a");
    // The prompt takes 2 cells and 'a' one; the 2 blanks are where 'b' and 'c' stood, and the
    // remaining 75 cells keep their background.
    EXPECT_EQ(row(5), "> a  " + Text(75, 'z'));
}

TEST_F(LineInputTest, TextWrapsAndBackspaceReturnsToTheLastColumn) {
    screen.moveCursor(3, 1);
    keys.type("ab");
    keys.press(ch(127));
    keys.press(ch(127));
    keys.type("\r");
    // A prompt of 79 leaves just column 80 of row 3 for 'a'. The cursor then goes on to row 4, and
    // the second Backspace has to bring it back up to row 3, column 80.
    EXPECT_EQ(read(Text(79, '.')), "");
    // Waits: before 'a', before 'b', before each Backspace, before Enter.
    ASSERT_EQ(keys.waits.size(), 5u);
    EXPECT_EQ(std::make_pair(keys.waits[1].row, keys.waits[1].column), std::make_pair(4, 1));
    EXPECT_EQ(std::make_pair(keys.waits[2].row, keys.waits[2].column), std::make_pair(4, 2));
    EXPECT_EQ(std::make_pair(keys.waits[3].row, keys.waits[3].column), std::make_pair(4, 1));
    EXPECT_EQ(std::make_pair(keys.waits[4].row, keys.waits[4].column), std::make_pair(3, 80));
    EXPECT_EQ(row(3), Text(79, '.'));
    EXPECT_EQ(row(4), "");
}

TEST_F(LineInputTest, CursorBehindTheLastColumnBlanksTheCellBelow) {
    // Both prompts end up with row 3 full: 79 dots and a typed 'a', or 80 dots with nothing typed.
    for (const Text& prompt : {Text(79, '.'), Text(80, '.')}) {
        screen.clearScreen();
        screen.moveCursor(4, 1);
        screen.printText(Text(80, 'z'));
        screen.moveCursor(3, 1);
        // The fixture lives through the whole loop, so the waits of the round before must go.
        keys.waits.clear();
        keys.type(prompt.size() == 79 ? "a\r" : "\r");
        const Text typed = read(prompt);
        EXPECT_EQ(keys.waits.back().row, 4) << prompt.size();
        EXPECT_EQ(keys.waits.back().column, 1) << prompt.size();
        EXPECT_EQ(row(3), prompt + typed) << prompt.size();
        // The cursor stands in row 4, column 1, and takes that single cell; the other 79 keep
        // their background.
        EXPECT_EQ(row(4), " " + Text(79, 'z')) << prompt.size();
        EXPECT_EQ(next(), std::make_pair(5, 1)) << prompt.size();
    }
}

struct LineEndCase {
    std::size_t promptLength;
    std::string typed;
    int firstWaitRow;  // where the cursor stood before the first key
    int lastWaitRow, lastWaitColumn;
    int nextRow;  // the row of the next output
};

TEST_F(LineInputTest, LineEndFollowsTheCursorRow) {
    // Prompt and text together decide the row. 33 + 46 = 79 characters leave the cursor in column
    // 80 of row 9, so output goes on in row 10. One more fills the row, the cursor moves to row
    // 10, column 1, and Enter takes the output to row 11.
    const std::vector<LineEndCase> cases = {
        {33, "", 9, 9, 34, 10},
        {33, std::string(46, 'x'), 9, 9, 80, 10},
        {33, std::string(47, 'x'), 9, 10, 1, 11},  // text ends exactly in column 80
        {80, "", 10, 10, 1, 11},                   // prompt ends exactly in column 80
        {80, "abc", 10, 10, 4, 11},
    };
    for (const auto& c : cases) {
        screen.clearScreen();
        screen.moveCursor(9, 1);
        keys.waits.clear();
        keys.type(c.typed + "\r");
        const Text prompt(c.promptLength, '.');
        EXPECT_EQ(read(prompt), c.typed);
        // Names the case by its lengths, such as "33+47".
        const std::string label =
            std::to_string(c.promptLength) + "+" + std::to_string(c.typed.size());
        EXPECT_EQ(keys.waits.front().row, c.firstWaitRow) << label;
        EXPECT_EQ(keys.waits.back().row, c.lastWaitRow) << label;
        EXPECT_EQ(keys.waits.back().column, c.lastWaitColumn) << label;
        EXPECT_EQ(next(), std::make_pair(c.nextRow, 1)) << label;
    }
}

TEST_F(LineInputTest, EnterWithTheCursorBackOnThePromptRow) {
    screen.moveCursor(9, 1);
    // 33 + 50 = 83 characters, so three of them wrap onto row 10.
    keys.type(std::string(50, 'y'));
    keys.press(key(Key::home));
    keys.type("\r");
    EXPECT_EQ(read(usagePrompt), std::string(50, 'y'));
    EXPECT_EQ(row(10), std::string(3, 'y'));  // the text stays as shown
    // Home took the cursor back to row 9, and Enter goes to the row below the cursor, not below
    // the text. The next output therefore starts on row 10, over the three characters still shown
    // there.
    EXPECT_EQ(next(), std::make_pair(10, 1));
}

TEST_F(LineInputTest, TextPastTheWindowBottomScrollsAndTheStartMovesUp) {
    screen.moveCursor(25, 1);
    // Marks the bottom row, which must stay in place while the rows above it scroll.
    screen.printText("label row");
    screen.moveCursor(24, 1);
    // 70 + 20 = 90 characters don't fit in row 24, so the rows scroll up by one and the start of
    // the text moves to row 23. The input has to follow that move, or Home and the erasing would
    // work one row too low.
    keys.type(std::string(20, 'w'));
    keys.press(key(Key::home));
    keys.press(ch(5));  // Ctrl-E: everything goes
    keys.type("\r");
    EXPECT_EQ(read(Text(70, 'p')), "");
    EXPECT_EQ(row(23), Text(70, 'p'));  // the prompt went up with the text
    EXPECT_EQ(row(24), "");
    EXPECT_EQ(row(25), "label row");
    EXPECT_EQ(keys.waits.back().row, 23);
    // The prompt's 70 characters put the empty text's start in column 71, now on row 23.
    EXPECT_EQ(keys.waits.back().column, 71);
    EXPECT_EQ(next(), std::make_pair(24, 1));
}

TEST_F(LineInputTest, RefusedKeysRingAndFunctionKeysDoNothing) {
    keys.type(std::string(255, 'x') + "y");
    keys.press(key(Key::up));
    keys.press(key(Key::pageUp));
    keys.press(key(Key::f1));
    keys.type("\r");
    EXPECT_EQ(read(""), std::string(255, 'x'));
    // One bell each for the 256th character, Up and PgUp; F1 adds none.
    EXPECT_EQ(screen.bells(), 3u);
}

// Keys that only a terminal reporting every key sends, and characters that
// code page 437 lacks, type nothing and ring nothing, with any modifiers.
TEST_F(LineInputTest, KeysThatTypeNothingAreIgnoredWithoutASound) {
    keys.type("ab");
    // The loop variable hides the helper function k within this loop.
    for (Key k : {Key::capsLock, Key::numLock, Key::scrollLock, Key::pause, Key::shift, Key::ctrl,
                  Key::alt, Key::super, Key::hyper, Key::meta, Key::otherCharacter}) {
        for (std::uint8_t m = 0; m < 8; ++m) {
            const bool lockOrPause = k == Key::scrollLock || k == Key::pause;
            // Ctrl without Alt makes these two keys a Break, with or without Shift, which would
            // end the read with an exception.
            if (lockOrPause && (m & (mods::ctrl | mods::alt)) == mods::ctrl) continue;  // Break
            keys.press(key(k, m));
        }
    }
    keys.type("c\r");
    // 'c' follows "ab" directly, so none of the strokes between them typed anything or moved the
    // cursor.
    EXPECT_EQ(read(""), "abc");
    EXPECT_EQ(screen.bells(), 0u);
}

TEST_F(LineInputTest, InsertModeShowsABar) {
    screen.moveCursor(2, 1);
    keys.type("ac");
    keys.press(key(Key::left));
    keys.press(key(Key::insert));
    keys.type("b");
    keys.press(key(Key::home));
    keys.type("\r");
    EXPECT_EQ(read(""), "abc");
    EXPECT_EQ(row(2), "abc");
    // Before: a, c, Left, Ins, b, Home, Enter.
    ASSERT_EQ(keys.waits.size(), 7u);
    // waits[3] is from before Ins and waits[4] from after it. Typing 'b' keeps the bar, and Home
    // ends insert mode, so the wait before Enter shows the underline again.
    EXPECT_EQ(keys.waits[3].shape, CursorShape::underline);
    EXPECT_EQ(keys.waits[4].shape, CursorShape::bar);
    EXPECT_EQ(keys.waits[5].shape, CursorShape::bar);
    EXPECT_EQ(keys.waits[6].shape, CursorShape::underline);
}

TEST_F(LineInputTest, ControlCharactersShowAsGlyphsAndCtrlTTogglesLabels) {
    screen.moveCursor(2, 1);
    keys.press(ch(1));
    keys.press(ch(26));
    keys.press(ch(20));
    keys.type("\r");
    // Ctrl-T leaves no character in the line; codes 1 and 26 are stored as they are.
    EXPECT_EQ(read("> "), "\x01\x1a");
    EXPECT_EQ(screen.cell(2, 3).character, 1);
    EXPECT_EQ(screen.cell(2, 4).character, 26);
    // The label line stays on after the read has ended, with its first label in the bottom row.
    EXPECT_TRUE(screen.state().keyLabelLineShown);
    EXPECT_EQ(screen.cell(25, 1).character, '1');
}

TEST_F(LineInputTest, TypedAheadKeysGoInAsGroups) {
    // Typed ahead, the keys go in sixteen at a time: the group that holds the
    // 256th character is refused whole, the four after it fit.
    keys.typeAhead = true;
    keys.type(std::string(250, 'x') + "0123456789\r");
    // Fifteen groups make 240 characters. The sixteenth holds the last ten x and "012345" and
    // would reach 256, so it is dropped with one bell; "6789" brings the text to 244.
    EXPECT_EQ(read(""), std::string(240, 'x') + "6789");
    EXPECT_EQ(screen.bells(), 1u);
}

TEST_F(LineInputTest, BreakPutsTheCursorAtTheEndAndEnds) {
    screen.moveCursor(9, 1);
    keys.type("abc");
    // Moves the cursor away from the end, so that its place after Break can't be a leftover from
    // typing.
    keys.press(key(Key::home));
    keys.press(ch(3));
    // Built here and not through read, whose local variable would be lost when the exception
    // passes.
    LineInput input(screen, keys, bytes, false);
    Text variable = "old";
    try {
        input.readLineWithPrompt(usagePrompt, variable);
        FAIL() << "no break";
    } catch (const EndRequest& end) {
        EXPECT_EQ(end.kind, EndRequest::Kind::breakRequest);
    }
    // Break leaves the caller's variable as it was, though "abc" had been typed.
    EXPECT_EQ(variable, "old");
    EXPECT_EQ(screen.state().cursorRow, 9);
    // 33 prompt characters and 3 typed ones put the end of the text in column 37.
    EXPECT_EQ(screen.state().cursorColumn, 37);
    EXPECT_FALSE(screen.state().cursorShown);
}

TEST_F(LineInputTest, PrinterEchoGetsThePromptAndTheFinishedLine) {
    screen.togglePrinterEcho();
    keys.type("ab");
    keys.press(ch(127));
    keys.type("c\r");
    EXPECT_EQ(read("? "), "ac");
    // The erased 'b' never reaches the printer, as the line is echoed once finished, not key by
    // key. It ends in a carriage return without a line feed.
    EXPECT_EQ(printer.text, "? ac\r");
}

// ---------------------------------------------------------------------------
// Redirected standard input, with the screen as the output.

TEST_F(LineInputTest, RedirectedInputTakesBytesAsKeys) {
    screen.moveCursor(4, 1);
    // 127 is a character here, not Backspace; 0 is ignored without a sound.
    bytes.bytes = "ab\bc\nd\"e\177\0f\rnext line"s;
    // Byte 8 deletes the 'b', and the line feed in the middle neither ends the line nor adds to
    // it; the carriage return is what ends it.
    EXPECT_EQ(read("> ", true), "acd\"e\177f");
    EXPECT_TRUE(keys.waits.empty());
    EXPECT_EQ(row(4), "> acd\"e\177f");
    EXPECT_EQ(screen.bells(), 0u);
    EXPECT_EQ(next(), std::make_pair(5, 1));
    EXPECT_EQ(bytes.next, 12u);  // nothing read past the line's end
}

TEST_F(LineInputTest, RedirectedLongLineKeepsWholeGroups) {
    std::string line;
    // Each run of 16 gets its own letter, so the result tells which groups were kept.
    for (int i = 0; i < 300; ++i) line.push_back(static_cast<char>('A' + i / 16));
    bytes.bytes = line + "\r";
    // 300 characters make 18 full groups and a rest of 12. The first 15 groups give 240; the next
    // three would each reach 256 and are refused, one bell apiece; the rest fits and makes 252.
    EXPECT_EQ(read("", true), line.substr(0, 240) + line.substr(288));
    EXPECT_EQ(screen.bells(), 3u);
}

TEST_F(LineInputTest, RedirectedEndOfInputRaises62WithTheCursorAtTheEnd) {
    screen.moveCursor(4, 1);
    // Back at the start in overwrite mode, 'X' replaces the 'a'. The line feed between them
    // changes nothing.
    bytes.bytes = "abc\x02\nX";  // Ctrl-B takes the cursor back to the start
    try {
        read("> ", true);
        FAIL() << "no error";
    } catch (const RaisedError& error) {
        EXPECT_EQ(error.number, errors::inputPastEndOfFile);
    }
    EXPECT_EQ(row(4), "> Xbc");
    // The input ran out with the text cursor behind the 'X', yet the screen cursor must be behind
    // the whole text: 2 prompt characters and 3 of text give column 6.
    EXPECT_EQ(screen.state().cursorColumn, 6);
}

TEST_F(LineInputTest, RedirectedBreakEnds) {
    // The bytes after the Break would finish a line, so a Break that was merely skipped would
    // return normally and fail the check.
    bytes.bytes = "ab\x03\r";
    EXPECT_THROW(read("", true), EndRequest);
}

// ---------------------------------------------------------------------------
// Redirected standard output.

class LineInputRedirectedOutputTest : public LineInputTest {
protected:
    // Changes the screen's setup alone; the keys still come from the script unless a test asks for
    // redirected input.
    LineInputRedirectedOutputTest() : LineInputTest(true) {}
};

TEST_F(LineInputRedirectedOutputTest, EditingShowsOnTheScreenAndTheLineGoesOut) {
    screen.moveCursor(6, 1);
    keys.type("abd");
    keys.press(key(Key::left));
    keys.press(key(Key::insert));
    keys.type("c\r");
    EXPECT_EQ(read(usagePrompt), "abcd");
    // The output gets the prompt and the finished line with CR and LF, and no trace of the Left
    // and Ins that put the 'c' in place.
    EXPECT_EQ(sink.text, usagePrompt + "abcd\r\n");
    EXPECT_EQ(row(6), "abcd");
    // The prompt went to the redirected output and not to the screen, so editing starts in column
    // 1.
    EXPECT_EQ(keys.waits.front().column, 1);
    EXPECT_EQ(next(), std::make_pair(7, 1));
}

TEST_F(LineInputRedirectedOutputTest, BothRedirectedLeavesTheScreenAlone) {
    screen.moveCursor(6, 1);
    bytes.bytes = "line\r";
    EXPECT_EQ(read(usagePrompt, true), "line");
    EXPECT_EQ(sink.text, usagePrompt + "line\r\n");
    EXPECT_EQ(row(6), "");
    // With nothing edited on the screen, Enter moves no cursor there either: the position is the
    // one set at the start.
    EXPECT_EQ(next(), std::make_pair(6, 1));
    EXPECT_EQ(screen.bells(), 0u);
}

}  // namespace
}  // namespace torvanel
