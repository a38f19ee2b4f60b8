/*
 * Drives a `Screen` through its public calls and reads back its cells, cursor, version counter and
 * state, while two fakes collect what goes to redirected output and to the printer. Each test
 * first builds a screen over those shared fakes, puts the cursor somewhere, performs the operation
 * and compares the grid. Rows and columns count from 1, and a cursor column of width + 1 stands
 * for a wrap that is still pending. On the 80 by 25 screen text scrolls in rows 1 to 24, while row
 * 25 stays outside that window and can carry the key labels. Parameterised suites hold the rule
 * tables; single tests cover sequences of calls.
 */
#include "console/screen.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/frame.h"
#include "tests/support/console_fakes.h"

namespace torvanel {
namespace {

using testing_support::CollectingSink;
using testing_support::RecordingPrinter;

// A text of distinct letters, so that a misplaced character shows.
Text letters(std::size_t length) {
    Text text;
    // The alphabet starts again after 26 letters, so `letters(27)` ends in a second 'a'; a shift
    // by less than 26 cells still changes what a cell holds.
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

class ScreenTest : public ::testing::Test {
protected:
    // Has to run before `screen()` or any row helper, as these dereference the optional. Calling
    // it again destroys the previous screen and builds a new one, but the sink and the printer
    // keep what they have collected.
    Screen& make(int width = 80, int height = 25, bool redirected = false) {
        Screen::Setup setup;
        setup.width = width;
        setup.height = height;
        setup.outputRedirected = redirected;
        // Setup fields that are not assigned above, such as the start position, keep their
        // defaults.
        screen_.emplace(setup, sink_, printer_);
        return *screen_;
    }
    Screen& screen() { return *screen_; }

    // Cells count from 1 but the string from 0, so column c is found at index c - 1:
    // `row(25).substr(9, 3)` covers columns 10 to 12.
    std::string row(int r) const {
        std::string text;
        for (int c = 1; c <= screen_->width(); ++c)
            text += static_cast<char>(screen_->cell(r, c).character);
        return text;
    }
    std::string blankRow() const {
        return std::string(static_cast<std::size_t>(screen_->width()), ' ');
    }
    // Writes "row N" at the start of each window row, for watching scrolls.
    void labelRows() {
        // Stops at the window's bottom row, so on a 25-row screen row 25 gets no label. The labels
        // are printed without a line end, since one on the bottom row would scroll "row 1" away.
        for (int r = 1; r <= screen_->state().windowBottom; ++r) {
            screen_->moveCursor(r, 1);
            screen_->printText("row " + std::to_string(r));
        }
    }
    // The stored position, which shows a pending wrap as it is: after a full 80-column row 5 it is
    // (5, 81).
    std::pair<int, int> rawCursor() const {
        return {screen_->state().cursorRow, screen_->state().cursorColumn};
    }
    // Where the next character would land, with a pending wrap resolved: a stored (5, 81) gives
    // (6, 1).
    std::pair<int, int> nextCell() const { return {screen_->cursorRow(), screen_->cursorColumn()}; }

    CollectingSink sink_;
    RecordingPrinter printer_;
    // Declared after the sink and the printer so that it is destroyed before them, because the
    // screen writes to both.
    std::optional<Screen> screen_;
};

// Returns the number of the `RaisedError` that the action throws, or 0 if it throws nothing. Other
// exceptions pass through and fail the test.
ErrorNumber raisedNumber(const std::function<void()>& action) {
    try {
        action();
    } catch (const RaisedError& error) {
        return error.number;
    }
    return 0;
}

// ---------------------------------------------------------------------------

struct FitCase {
    const char* name;
    int startColumn;  // 81: a wrap is pending
    std::size_t length;
    bool line;
    int firstRow, firstColumn;  // where the text's first character lands
    int rawRow, rawColumn;      // the model's cursor afterwards
    int nextRow, nextColumn;    // cursorRow / cursorColumn afterwards
};

class ScreenFit : public ScreenTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(ScreenFit, TextLandsWhereTheFitRuleSays) {
    const FitCase& c = GetParam();
    make();
    screen().clearScreen();
    // `placeCursor` takes column 81, which `moveCursor` refuses, so it can set up a pending wrap
    // without printing a full row first.
    screen().placeCursor(5, c.startColumn);
    Text text = letters(c.length);
    if (c.line)
        screen().printLine(text);
    else
        screen().printText(text);

    if (c.length > 0) {
        EXPECT_EQ(screen().cell(c.firstRow, c.firstColumn).character, 'a');
        // The cell to the left must still be blank, which shows that the text did not begin
        // earlier than expected.
        if (c.firstColumn > 1) {
            EXPECT_EQ(screen().cell(c.firstRow, c.firstColumn - 1).character, ' ');
        }
    }
    EXPECT_EQ(rawCursor(), std::make_pair(c.rawRow, c.rawColumn));
    EXPECT_EQ(nextCell(), std::make_pair(c.nextRow, c.nextColumn));
}

// From column 37 there are 80 - 37 + 1 = 44 cells left: 44 letters stay on row 5 and leave the
// cursor at 81, while 45 move to row 6 as a whole and end at column 46. A text at column 1 has no
// better row to move to, so 200 letters wrap as 80 + 80 + 40 and end on row 7, column 41. A line
// of exactly 80 goes down one row, not two, because its line end uses up the pending wrap.
INSTANTIATE_TEST_SUITE_P(
    Screen, ScreenFit,
    ::testing::Values(FitCase{"tooLongMovesToNextRow", 37, 45, false, 6, 1, 6, 46, 6, 46},
                      FitCase{"exactFitStaysAndWrapWaits", 37, 44, false, 5, 37, 5, 81, 6, 1},
                      FitCase{"fullRowLineGoesDownOnce", 1, 80, true, 5, 1, 6, 1, 6, 1},
                      FitCase{"fromColumnOneLongTextWraps", 1, 200, false, 5, 1, 7, 41, 7, 41},
                      FitCase{"lastColumnOneCharFits", 80, 1, false, 5, 80, 5, 81, 6, 1},
                      FitCase{"lastColumnTwoCharsMove", 80, 2, false, 6, 1, 6, 3, 6, 3},
                      FitCase{"pendingWrapEmptyTextKeepsIt", 81, 0, false, 0, 0, 5, 81, 6, 1},
                      FitCase{"pendingWrapTextStartsNextRow", 81, 3, false, 6, 1, 6, 4, 6, 4},
                      FitCase{"pendingWrapEmptyLineOneRow", 81, 0, true, 0, 0, 6, 1, 6, 1},
                      FitCase{"emptyLineMidRow", 37, 0, true, 0, 0, 6, 1, 6, 1}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ScreenTest, WrapIsDeferredAtWindowBottom) {
    make();
    labelRows();
    screen().moveCursor(24, 1);
    screen().printText(letters(80));
    EXPECT_EQ(row(1).substr(0, 5), "row 1") << "a full row must not scroll yet";
    // Row 24 has no window row below it, so the next cell is (24, 1) although a letter still
    // stands there; the scroll that empties it comes with the next character.
    EXPECT_EQ(nextCell(), std::make_pair(24, 1));

    screen().printText("z");
    EXPECT_EQ(row(1).substr(0, 5), "row 2");
    // The scroll carries the full row up intact before "z" is written at the start of the emptied
    // row 24.
    EXPECT_EQ(row(23), letters(80));
    EXPECT_EQ(row(24), "z" + std::string(79, ' '));
}

TEST_F(ScreenTest, StatusLineRoundTripDoesNotScroll) {
    // The wait loop saves cursorRow/cursorColumn and moves back to them; a
    // pending wrap on the bottom row must not turn into a scroll.
    make();
    labelRows();
    screen().moveCursor(24, 1);
    screen().printText(letters(80));
    int savedRow = screen().cursorRow();
    int savedColumn = screen().cursorColumn();
    screen().moveCursor(1, 1);
    screen().printText("Time");
    // The saved position is (24, 1), not (24, 81), so moving back clears the wrap. The "x" then
    // overwrites the first letter of row 24, and with no scroll "Time" stays on row 1.
    screen().moveCursor(savedRow, savedColumn);
    screen().printText("x");
    EXPECT_EQ(row(1).substr(0, 4), "Time");
    EXPECT_EQ(screen().cell(24, 1).character, 'x');
    EXPECT_EQ(rawCursor(), std::make_pair(24, 2));
}

TEST_F(ScreenTest, PendingWrapNextCell) {
    make();
    struct Case {
        int row, nextRow;
    };
    // Row 5 wraps to the row below. Row 24 is the window's last, so the text stays there after a
    // scroll. Row 25 lies outside the window, and a wrap from it enters at the window's bottom
    // row.
    for (Case c : {Case{5, 6}, Case{24, 24}, Case{25, 24}}) {
        screen().placeCursor(c.row, 81);
        EXPECT_EQ(nextCell(), std::make_pair(c.nextRow, 1)) << "row " << c.row;
    }
}

TEST_F(ScreenTest, LineEndAtWindowBottomScrollsWindowOnly) {
    make();
    labelRows();
    screen().moveCursor(25, 1);
    screen().printText("bottom");
    screen().moveCursor(24, 1);
    screen().printLine("last");

    EXPECT_EQ(row(1).substr(0, 5), "row 2");
    EXPECT_EQ(row(22).substr(0, 6), "row 23");
    // "last" covers just the first four characters of the label "row 24", so no more than these
    // are compared. The line was written on row 24 and moved up with the scroll.
    EXPECT_EQ(row(23).substr(0, 4), "last");
    EXPECT_EQ(row(24), blankRow());
    EXPECT_EQ(row(25).substr(0, 6), "bottom");
    EXPECT_EQ(rawCursor(), std::make_pair(24, 1));
}

// A line end on row 25 can't go further down: the window scrolls by one and the cursor lands on
// its emptied bottom row, while row 25 keeps its text.
TEST_F(ScreenTest, LineAdvanceOnRowHGoesToWindowBottomAndScrolls) {
    make();
    labelRows();
    screen().moveCursor(25, 10);
    screen().printLine("end");
    EXPECT_EQ(row(25).substr(9, 3), "end");
    EXPECT_EQ(row(1).substr(0, 5), "row 2");
    EXPECT_EQ(row(24), blankRow());
    EXPECT_EQ(rawCursor(), std::make_pair(24, 1));
}

// Clearing homes the cursor to (1, 1), so six empty lines end on row 7. A cursor left behind
// "junk" would show in the final position or in a row that isn't blank.
TEST_F(ScreenTest, ClearThenEmptyLines) {
    make();
    screen().printText("junk");
    screen().clearScreen();
    for (int i = 0; i < 6; ++i) screen().printLine("");
    for (int r = 1; r <= 6; ++r) EXPECT_EQ(row(r), blankRow());
    EXPECT_EQ(rawCursor(), std::make_pair(7, 1));
}

// ---------------------------------------------------------------------------

struct MoveCase {
    int row, column;
    bool labelsShown;
    bool accepted;
};

class ScreenMoveCursor : public ScreenTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(ScreenMoveCursor, BoundsAreChecked) {
    const MoveCase& c = GetParam();
    make();
    if (c.labelsShown) screen().toggleKeyLabelLine();
    screen().placeCursor(3, 81);  // a pending wrap, to see that a refusal keeps it
    // The error is caught here so that the cursor can be checked after a refusal: a refused move
    // must change nothing, not even the pending wrap.
    ErrorNumber error = raisedNumber([&] { screen().moveCursor(c.row, c.column); });
    if (c.accepted) {
        EXPECT_EQ(error, 0);
        EXPECT_EQ(rawCursor(), std::make_pair(c.row, c.column));
    } else {
        EXPECT_EQ(error, errors::illegalFunctionCall);
        EXPECT_EQ(rawCursor(), std::make_pair(3, 81));
    }
}

// Row 25 is accepted while the labels are hidden and refused while they are shown. Row 65537 would
// turn into 1 if it were cut to 16 bits, so the range must be checked on the full value. Column 81
// is refused too, although the model itself uses it for a pending wrap.
INSTANTIATE_TEST_SUITE_P(
    Screen, ScreenMoveCursor,
    ::testing::Values(MoveCase{25, 1, false, true}, MoveCase{24, 80, false, true},
                      MoveCase{1, 1, true, true}, MoveCase{0, 0, false, false},
                      MoveCase{0, 1, false, false}, MoveCase{1, 0, false, false},
                      MoveCase{1, 81, false, false}, MoveCase{26, 1, false, false},
                      MoveCase{256, 1, false, false}, MoveCase{1, 256, false, false},
                      MoveCase{-1, 1, false, false}, MoveCase{65537, 1, false, false},
                      MoveCase{25, 1, true, false}));

TEST_F(ScreenTest, MoveCursorDropsPendingWrap) {
    make();
    screen().placeCursor(3, 81);
    // Column 80 has one cell left, so a single "x" fits there. If the wrap were still pending, it
    // would land on row 4.
    screen().moveCursor(3, 80);
    screen().printText("x");
    EXPECT_EQ(screen().cell(3, 80).character, 'x');
    EXPECT_EQ(row(4), blankRow());
}

// ---------------------------------------------------------------------------

std::string expectedLabels(int width) {
    std::string line(static_cast<std::size_t>(width), ' ');
    // Labels are 8 cells wide and only whole ones are drawn: width 80 holds 10, width 20 holds 2
    // and leaves 4 cells blank, and width 7 holds none. Label k starts at offset 8 * (k - 1), so
    // the 31st label of width 255 starts at offset 240.
    for (int k = 1; k <= width / 8; ++k) {
        std::string number = std::to_string(k);
        line.replace(static_cast<std::size_t>(8 * (k - 1)), number.size(), number);
    }
    return line;
}

TEST_F(ScreenTest, LabelLineContents) {
    for (int width : {80, 40, 20, 7, 255}) {
        SCOPED_TRACE(width);
        make(width, 25);
        screen().toggleKeyLabelLine();
        EXPECT_EQ(row(25), expectedLabels(width));
        screen().toggleKeyLabelLine();
        EXPECT_EQ(row(25), blankRow());
    }
    // Checks the helper against a fixed value: label 10 starts at offset 72 and its two digits
    // fill columns 73 and 74.
    EXPECT_EQ(expectedLabels(80).substr(72, 2), "10");
}

TEST_F(ScreenTest, ClearScreenWithLabelsShown) {
    make();
    labelRows();
    screen().toggleKeyLabelLine();
    // `moveCursor` would raise here, since row 25 is out of its range while the labels are shown.
    screen().placeCursor(25, 30);
    screen().printText("over");  // the label row can be written over...
    screen().clearScreen();      // ...and clearScreen draws it anew
    for (int r = 1; r <= 24; ++r) EXPECT_EQ(row(r), blankRow());
    EXPECT_EQ(row(25), expectedLabels(80));
    EXPECT_EQ(rawCursor(), std::make_pair(1, 1));
}

// ---------------------------------------------------------------------------

struct ControlCase {
    const char* name;
    int width;
    int startRow, startColumn;
    std::string text;
    int endRow, endColumn;  // model cursor
    const char* rowAfter;   // start of the start row afterwards, or nullptr
};

class ScreenControlCodes : public ScreenTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ScreenControlCodes, MoveTheCursorAsDefined) {
    const ControlCase& c = GetParam();
    make(c.width, 25);
    screen().clearScreen();
    screen().placeCursor(c.startRow, c.startColumn);
    screen().printText(c.text);
    EXPECT_EQ(rawCursor(), std::make_pair(c.endRow, c.endColumn));
    if (c.rowAfter) {
        std::string expected = c.rowAfter;
        EXPECT_EQ(row(c.startRow).substr(0, expected.size()), expected);
    }
}

// Tab stops lie at 1, 9, 17 and so on. After "a" the cursor is at 2, the tab moves it to 9, and
// "b" leaves it at 10; from column 9 the tab goes on to 17. A stop past the row's end becomes a
// pending wrap, at 81 or, in a 20-column row, at 21. Steps from a pending wrap count from the last
// column, so left ends at 79. A step that the window's edge refuses leaves the cursor, and the
// wrap, as they were.
INSTANTIATE_TEST_SUITE_P(
    Screen, ScreenControlCodes,
    ::testing::Values(
        ControlCase{"tabFromColumnOne", 80, 5, 1, "a\tb", 5, 10, "a       b"},
        ControlCase{"tabAtStopIsOneBlank", 80, 5, 1, "1234567\tb", 5, 10, "1234567 b"},
        ControlCase{"tabOnStopGoesToNext", 80, 5, 1, "12345678\tb", 5, 18, "12345678        b"},
        ControlCase{"tabEndsRowWithPendingWrap", 80, 5, 75, "\t", 5, 81, nullptr},
        ControlCase{"tabStopsAtNarrowRowEnd", 20, 5, 18, "\t", 5, 21, nullptr},
        ControlCase{"tabAfterPendingWrap", 80, 5, 1, letters(80) + "\tx", 6, 10, nullptr},
        ControlCase{"lineFeedAdvances", 80, 5, 10, "a\nb", 6, 2, nullptr},
        ControlCase{"carriageReturnAdvances", 80, 5, 10, "a\rb", 6, 2, nullptr},
        ControlCase{"homeGoesToWindowTop", 80, 5, 10, "\x0b", 1, 1, nullptr},
        ControlCase{"rightSteps", 80, 5, 10, "\x1c", 5, 11, nullptr},
        ControlCase{"rightFromLastColumnNextRow", 80, 5, 80, "\x1c", 6, 1, nullptr},
        ControlCase{"rightAtWindowCornerStays", 80, 24, 80, "\x1c", 24, 80, nullptr},
        // A full row from column 1 needs no fit advance, so the step sees the wrap.
        ControlCase{"rightFromPendingWrap", 80, 5, 1, letters(80) + "\x1c", 6, 1, nullptr},
        ControlCase{"leftFromPendingWrap", 80, 5, 1, letters(80) + "\x1d", 5, 79, nullptr},
        ControlCase{"upFromPendingWrap", 80, 5, 1, letters(80) + "\x1e", 4, 80, nullptr},
        ControlCase{"refusedStepKeepsWrap", 80, 24, 1, letters(80) + "\x1c", 24, 81, nullptr},
        ControlCase{"leftFromColumnOneRowAbove", 80, 5, 1, "\x1d", 4, 80, nullptr},
        ControlCase{"leftAtWindowTopStays", 80, 1, 1, "\x1d", 1, 1, nullptr},
        ControlCase{"upSteps", 80, 5, 10, "\x1e", 4, 10, nullptr},
        ControlCase{"upAtWindowTopStays", 80, 1, 10, "\x1e", 1, 10, nullptr},
        ControlCase{"downSteps", 80, 5, 10, "\x1f", 6, 10, nullptr},
        ControlCase{"downAtWindowBottomStays", 80, 24, 10, "\x1f", 24, 10, nullptr},
        ControlCase{"downFromRowHStays", 80, 25, 10, "\x1f", 25, 10, nullptr},
        // Row H lies outside the window, but a step along it leaves nothing.
        ControlCase{"rightAlongRowH", 80, 25, 10, "\x1c", 25, 11, nullptr},
        ControlCase{"leftAlongRowH", 80, 25, 10, "\x1d", 25, 9, nullptr},
        ControlCase{"bellWritesNothing", 80, 5, 1,
                    "a\x07"
                    "b",
                    5, 3, "ab"},
        ControlCase{"otherCodesAreGlyphs", 80, 5, 1, "\x01\x1b\x08", 5, 4, "\x01\x1b\x08"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ScreenTest, FormFeedClearsWindowAndDrawsLabels) {
    make();
    labelRows();
    screen().toggleKeyLabelLine();
    screen().moveCursor(10, 5);
    // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part
    // of the escape.
    screen().printText(
        "a\x0c"
        "b");
    // The "a" written at (10, 5) is wiped by the form feed, which also homes the cursor, so "b"
    // lands at (1, 1).
    EXPECT_EQ(row(1), "b" + std::string(79, ' '));
    for (int r = 2; r <= 24; ++r) EXPECT_EQ(row(r), blankRow());
    EXPECT_EQ(row(25), expectedLabels(80));
    EXPECT_EQ(rawCursor(), std::make_pair(1, 2));
}

TEST_F(ScreenTest, SingleBytesAreGlyphsThroughTheWrap) {
    make();
    screen().placeCursor(5, 81);
    auto version = screen().version();
    // `putCharacter` stores the byte as a glyph, where `printText` would treat a carriage return
    // as a line advance. The pending wrap is still carried out first, which puts it at (6, 1).
    screen().putCharacter('\r');
    EXPECT_EQ(screen().cell(6, 1).character, '\r');
    EXPECT_EQ(rawCursor(), std::make_pair(6, 2));
    EXPECT_GT(screen().version(), version);
}

// A bell changes no cell, yet it raises the version, so something that watches only the version
// still learns of it. Bells from printed codes and from `ringBell` share one count.
TEST_F(ScreenTest, BellCountsAndBumpsVersion) {
    make();
    screen().printText("\x07\x07");
    EXPECT_EQ(screen().bells(), 2u);
    auto version = screen().version();
    screen().ringBell();
    EXPECT_EQ(screen().bells(), 3u);
    EXPECT_GT(screen().version(), version);
}

// ---------------------------------------------------------------------------

TEST_F(ScreenTest, RedirectedTextsGoToTheSinkOnly) {
    make(80, 25, true);
    screen().clearScreen();
    screen().moveCursor(10, 5);
    // The cursor is set away from the home position so that a redirected write that moved it would
    // show.
    auto before = rawCursor();

    screen().printLine("abc");
    EXPECT_EQ(sink_.writes, std::vector<std::string>{"abc\r\n"});
    EXPECT_EQ(screen().state().redirectedColumn, 1);
    EXPECT_EQ(rawCursor(), before);
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(row(r), blankRow());

    // The grid services go on working while output is redirected.
    screen().moveCursor(1, 1);
    EXPECT_EQ(nextCell(), std::make_pair(1, 1));
}

struct RedirectCase {
    const char* name;
    std::size_t before;  // letters written first, on their own line
    std::string text;
    bool line;
    std::string expected;  // bytes of the second write
    int column;            // redirectedColumn afterwards
};

class ScreenRedirected : public ScreenTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(ScreenRedirected, WritesBytesInOneWrite) {
    const RedirectCase& c = GetParam();
    make(80, 25, true);
    // The letters move the redirected column: 36 of them leave it at 37. The list of writes is
    // then cleared so that only the tested call is counted.
    if (c.before > 0) screen().printText(letters(c.before));
    sink_.writes.clear();
    if (c.line)
        screen().printLine(c.text);
    else
        screen().printText(c.text);
    // An assertion that stops the test, because the next line indexes the first write.
    ASSERT_EQ(sink_.writes.size(), 1u);
    EXPECT_EQ(sink_.writes[0], c.expected);
    EXPECT_EQ(screen().state().redirectedColumn, c.column);
}

// The fit rule works on the redirected column as it does on the grid: from 37, 44 letters fit and
// end at 81, while 45 get a CR LF first and end at 46. A tab is passed on as one byte but moves
// the column to the next stop, from 9 to 17. A lone line feed or carriage return goes out as CR
// LF, and other control codes count as one column each.
INSTANTIATE_TEST_SUITE_P(
    Screen, ScreenRedirected,
    ::testing::Values(RedirectCase{"tooLongGetsCrLfFirst", 36, letters(45), false,
                                   "\r\n" + letters(45), 46},
                      RedirectCase{"exactFitNoCrLf", 36, letters(44), false, letters(44), 81},
                      RedirectCase{"pastRowEndNextTextMoves", 80, "x", false, "\r\nx", 2},
                      RedirectCase{"lineFromColumnOne", 0, "abc", true, "abc\r\n", 1},
                      RedirectCase{"emptyLineIsCrLf", 5, "", true, "\r\n", 1},
                      RedirectCase{"tabKeptMovesToStop", 0, "a\tb", false, "a\tb", 10},
                      RedirectCase{"tabFromStop", 8, "\t", false, "\t", 17},
                      RedirectCase{"newlinesBecomeCrLf", 0, "a\nb\rc", false, "a\r\nb\r\nc", 2},
                      RedirectCase{"otherControlsAsTheyAre", 0, "\x07\x1b", false, "\x07\x1b", 3}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ScreenTest, RedirectedWithoutFitAndLineEnd) {
    make(80, 25, true);
    screen().printText(letters(70));
    // The column is 71, so 20 letters don't fit in the row. `writeWithoutFit` sends them without a
    // CR LF in front and lets the column run on to 91.
    screen().writeWithoutFit(letters(20));
    EXPECT_EQ(sink_.writes.back(), letters(20));
    EXPECT_EQ(screen().state().redirectedColumn, 91);
    screen().writeLineEnd();
    EXPECT_EQ(sink_.writes.back(), "\r\n");
    EXPECT_EQ(screen().state().redirectedColumn, 1);
    screen().printText("");
    EXPECT_EQ(sink_.writes.size(), 3u) << "an empty text writes nothing";
}

// ---------------------------------------------------------------------------

TEST_F(ScreenTest, PrinterEcho) {
    make();
    screen().printLine("off");
    EXPECT_EQ(printer_.text, "") << "the echo is off at start";

    screen().togglePrinterEcho();
    // Only 11 cells are left from column 70, so the 20 letters move to the next row on the screen.
    // The printer must not see this move; it gets a carriage return only for a real line end.
    screen().moveCursor(5, 70);
    screen().printText(letters(20));  // moves to a new row: not a line end
    screen().printLine("a\tb");
    screen().writeWithoutFit("p");
    screen().writeLineEnd();
    EXPECT_EQ(printer_.text, letters(20) + "a\tb\rp\r");

    screen().togglePrinterEcho();
    screen().printLine("quiet");
    EXPECT_EQ(printer_.text, letters(20) + "a\tb\rp\r");
}

// The echo is off by the time the error is raised, so that the report of the
// failure reaches the screen instead of failing on the printer again.
TEST_F(ScreenTest, PrinterFailureRaisesDeviceErrorWithTheEchoOff) {
    make();
    screen().togglePrinterEcho();
    printer_.working = false;
    EXPECT_EQ(raisedNumber([&] { screen().printText("x"); }), errors::deviceIoError);
    EXPECT_FALSE(screen().state().printerEcho);
    // The printer is still failing, so these two calls can return 0 only because the echo was
    // switched off. The line end takes the cursor to row 2, where the report then starts.
    EXPECT_EQ(raisedNumber([&] { screen().writeLineEnd(); }), 0);
    EXPECT_EQ(raisedNumber([&] { screen().printText("Device I/O error"); }), 0);
    EXPECT_EQ(screen().cell(2, 1).character, 'D');
}

TEST_F(ScreenTest, PrinterEchoNotWhileRedirected) {
    make(80, 25, true);
    screen().togglePrinterEcho();
    printer_.working = false;  // would raise if anything reached it
    EXPECT_EQ(raisedNumber([&] {
                  screen().printLine("abc");
                  screen().writeWithoutFit("p");
                  screen().echoToPrinter("q");
              }),
              0);
    // The sink holds the printed line and the "p" but no "q": text meant for the printer alone
    // isn't diverted to redirected output.
    EXPECT_EQ(sink_.text, "abc\r\np");
}

// ---------------------------------------------------------------------------

TEST_F(ScreenTest, StartPositionAndFirstOperation) {
    struct Case {
        std::uint8_t row, column;
        int expectedRow, expectedColumn;
    };
    // Start positions are brought into the window: row 25 becomes 24, (0, 0) becomes (1, 1) and
    // (200, 200) becomes (24, 80). Taking over a position doesn't count as touching the screen.
    for (Case c :
         {Case{10, 20, 10, 20}, Case{25, 5, 24, 5}, Case{0, 0, 1, 1}, Case{200, 200, 24, 80}}) {
        Screen::Setup setup;
        setup.start = {c.row, c.column};
        screen_.emplace(setup, sink_, printer_);
        EXPECT_EQ(rawCursor(), std::make_pair(c.expectedRow, c.expectedColumn));
        EXPECT_FALSE(screen().touched());
    }
    // The start-up scroll happens before the first write lands.
    Screen::Setup setup;
    setup.start = {25, 1};
    screen_.emplace(setup, sink_, printer_);
    screen().printText("first");
    EXPECT_EQ(row(24).substr(0, 5), "first");
    EXPECT_TRUE(screen().touched());
    EXPECT_FALSE(screen().state().cursorShown);
}

TEST_F(ScreenTest, EndOfProgram) {
    make();
    auto version = screen().version();
    // Nothing has been written, so the call must leave the version alone and the cursor hidden.
    // The second call below comes after a change and does tidy up.
    screen().endOfProgram();
    EXPECT_EQ(screen().version(), version) << "an untouched screen is left alone";
    EXPECT_FALSE(screen().state().cursorShown);

    screen().toggleKeyLabelLine();
    screen().placeCursor(5, 81);
    screen().endOfProgram();
    EXPECT_FALSE(screen().state().keyLabelLineShown);
    EXPECT_EQ(row(25), blankRow());
    EXPECT_TRUE(screen().state().cursorShown);
    // A pending wrap is not left behind: column 81 comes back to 80, the last real cell, on the
    // same row.
    EXPECT_EQ(rawCursor(), std::make_pair(5, 80));
}

TEST_F(ScreenTest, VersionFollowsChanges) {
    make();
    auto version = screen().version();
    screen().printText("a");
    EXPECT_GT(screen().version(), version);
    // Asking for the next cell is a pure query and must not look like a change, even though it
    // resolves a pending wrap in its answer.
    version = screen().version();
    (void)screen().cursorRow();
    (void)screen().cursorColumn();
    EXPECT_EQ(screen().version(), version);
    screen().showCursor(CursorShape::bar);
    EXPECT_GT(screen().version(), version);
    EXPECT_TRUE(screen().state().cursorShown);
    EXPECT_EQ(screen().state().cursorShape, CursorShape::bar);
}

// ---------------------------------------------------------------------------

class ScreenSmall : public ScreenTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

// Runs one long sequence of operations on extreme sizes, down to a single cell, and checks the
// cursor's range after each step.
TEST_P(ScreenSmall, EveryOperationStaysInTheGrid) {
    const int width = GetParam().first;
    const int height = GetParam().second;
    make(width, height);
    // An assertion that fails here leaves only the lambda, so the later steps still run; the step
    // name tells which operation broke the range.
    auto check = [&](const char* step) {
        const ScreenState& s = screen().state();
        ASSERT_GE(s.cursorRow, 1) << step;
        ASSERT_LE(s.cursorRow, height) << step;
        ASSERT_GE(s.cursorColumn, 1) << step;
        // One more than the width is allowed, as that is how a pending wrap is stored.
        ASSERT_LE(s.cursorColumn, width + 1) << step;
        ASSERT_GE(screen().cursorRow(), s.windowTop) << step;
        ASSERT_LE(screen().cursorRow(), height) << step;
    };
    screen().clearScreen();
    check("clear");
    screen().toggleKeyLabelLine();
    check("labels");
    screen().printText(letters(600));
    check("long text");
    screen().printLine("\t\t\x1c\x1d\x1e\x1f\x0b\x0c\x0d\x0a\x07\x01");
    check("controls");
    screen().placeCursor(height, width + 1);
    screen().printText("\x1c\x1f\tx");
    check("controls at the corner");
    // The cell that the screen reports as next must be one that `moveCursor` accepts, even with
    // the labels shown; a refusal would throw and fail the test.
    screen().moveCursor(screen().cursorRow(), screen().cursorColumn());
    check("move to next cell");
    screen().scrollWindowUp();
    screen().lineAdvance();
    screen().putCharacter('y');
    check("internal operations");
    // Hides the labels again, since while they occupy the last row `moveCursor` refuses it.
    screen().toggleKeyLabelLine();
    screen().moveCursor(height, 1);
    screen().printLine(letters(static_cast<std::size_t>(width)));
    check("line on the last row");
    screen().endOfProgram();
    check("end");
}

INSTANTIATE_TEST_SUITE_P(Screen, ScreenSmall,
                         ::testing::Values(std::pair{20, 25}, std::pair{80, 1}, std::pair{20, 1},
                                           std::pair{1, 1}, std::pair{1, 2}, std::pair{3, 3},
                                           std::pair{255, 255}));

// With one row, that row is the window and the last row at once. It stays with the text, so
// switching the labels on draws nothing and doesn't close row 1 to `moveCursor`.
TEST_F(ScreenTest, OneRowScreenScrollsItsOnlyRow) {
    make(20, 1);
    screen().toggleKeyLabelLine();
    EXPECT_EQ(row(1), blankRow()) << "no row is left for labels";
    screen().printText("abc");
    EXPECT_EQ(row(1).substr(0, 3), "abc");
    // The line end has no row to go to, so it scrolls the only row away and leaves it blank with
    // the cursor at its start.
    screen().printLine("");
    EXPECT_EQ(row(1), blankRow());
    EXPECT_EQ(rawCursor(), std::make_pair(1, 1));
    EXPECT_EQ(raisedNumber([&] { screen().moveCursor(1, 20); }), 0);
    EXPECT_EQ(raisedNumber([&] { screen().moveCursor(2, 1); }), errors::illegalFunctionCall);
}

}  // namespace
}  // namespace torvanel
