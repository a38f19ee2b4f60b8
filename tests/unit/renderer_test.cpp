/*
 * Changes a model screen, turns it into terminal bytes through a renderer, feeds those bytes to an
 * emulated terminal and checks that the terminal then shows the model. Most tests go through one
 * fixture that owns the model, the renderer and a terminal of the same size. The renderer
 * remembers what it sent before, so a frame holds only the changes since the last one, and frames
 * must reach the terminal in the order they were made. Other tests look into the bytes themselves,
 * for their size, the order of queries or the cursor sequences. The last two check the glyph table
 * without a screen.
 */
#include "platform/renderer.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "console/screen.h"
#include "platform/terminal_modes.h"
#include "tests/support/console_fakes.h"
#include "tests/support/vterm_screen.h"

namespace torvanel {
namespace {

using testing_support::CollectingSink;
using testing_support::RecordingPrinter;
using testing_support::utf8;
using testing_support::VtermScreen;

// Each cell's byte becomes UTF-8, so the text can hold more bytes than columns; it compares with a
// terminal row, not with a width. The caller keeps columns within the model.
std::string modelRow(const Screen& screen, int row, int columns) {
    std::string text;
    for (int column = 1; column <= columns; ++column)
        text += cp437Utf8(screen.cell(row, column).character);
    return text;
}

// What a terminal of rows x columns shows must be the model, clipped, in the
// terminal's default colours.
void expectShows(const VtermScreen& terminal, const Screen& screen, int rows, int columns) {
    // Only the overlap of terminal and model can hold text. For a 40 x 12 model on a terminal of
    // 45 x 15, rows 1 to 12 expect 40 model cells and 5 blanks, and rows 13 to 15 expect 45
    // blanks.
    const int shownRows = std::min(rows, screen.height());
    const int shownColumns = std::min(columns, screen.width());
    for (int row = 1; row <= rows; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        const std::string expected =
            row <= shownRows
                ? modelRow(screen, row, shownColumns) +
                      std::string(static_cast<std::size_t>(columns - shownColumns), ' ')
                : std::string(static_cast<std::size_t>(columns), ' ');
        EXPECT_EQ(terminal.rowText(row, columns), expected);
    }
    // Text rows are all compared above, but here the first bad cell ends the function: one wrong
    // attribute tends to spread, and hundreds of equal failures would hide it.
    for (int row = 1; row <= rows; ++row) {
        for (int column = 1; column <= columns; ++column) {
            const VTermScreenCell cell = terminal.cell(row, column);
            ASSERT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) &&
                        VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) && !cell.attrs.bold &&
                        !cell.attrs.reverse && !cell.attrs.blink)
                << "attributes at " << row << "," << column;
            // A glyph two cells wide would push the rest of its row to the right.
            ASSERT_EQ(cell.width, 1) << "width at " << row << "," << column;
        }
    }
}

// Model, renderer and terminal for one test. A derived fixture passes other renderer options
// through the constructor; the sizes stay equal, so nothing is clipped unless a test sets another
// terminal size.
class RendererTest : public ::testing::Test {
protected:
    static constexpr int width = 40;
    static constexpr int height = 12;

    explicit RendererTest(Renderer::Options options = {}) : renderer(options) {}

    // One flush: the frame's bytes go to the terminal as the caller's write would.
    std::string flush() {
        // Asking for a frame also marks its changes as sent. A frame that is taken but not fed
        // leaves this terminal behind for the rest of the test.
        std::string bytes = renderer.frame(screen);
        terminal.feed(bytes);
        return bytes;
    }
    void expectTerminalShowsModel() {
        expectShows(terminal, screen, height, width);
        // Hidden or not, the terminal's cursor stands where the model's does.
        EXPECT_EQ(terminal.cursorRow(), screen.state().cursorRow);
        // With a wrap pending the model's column is width + 1, here 41, while a terminal's cursor
        // stays in column 40.
        EXPECT_EQ(terminal.cursorColumn(), std::min(screen.state().cursorColumn, screen.width()));
    }

    // Writes to row 1 and puts the cursor back, so the caller's position survives. The label
    // before the clock has 13 characters, which puts the clock in columns 14 to 21.
    void statusLine(const Text& clock) {
        const int row = screen.cursorRow();
        const int column = screen.cursorColumn();
        screen.moveCursor(1, 1);
        screen.printText("Time is now: ");
        screen.printText(clock);
        screen.printText("...exiting at: ");
        screen.printLine("16:34");
        screen.moveCursor(row, column);
    }

    // Eleven lines, fewer than the 12 rows. The bytes above 7Fh each fill one cell but take
    // several bytes in UTF-8, so a renderer that counted bytes as columns would misplace what
    // follows them.
    void banner() {
        screen.clearScreen();
        for (int i = 0; i < 6; ++i) screen.printLine("");
        screen.printLine("Job Timer \xB3 waiting \xCD\xCD\xCD");
        for (int i = 0; i < 3; ++i) screen.printLine("");
        screen.printLine("F10 will quit the program.");
    }

    // The sink and the printer stand before the screen because its constructor takes them: members
    // are built in the order of declaration and destroyed in reverse.
    CollectingSink sink;
    RecordingPrinter printer;
    Screen screen{Screen::Setup{.width = width, .height = height}, sink, printer};
    Renderer renderer;
    VtermScreen terminal{height, width};
};

TEST_F(RendererTest, TerminalFollowsModelThroughTypicalOperations) {
    struct Step {
        const char* name;
        std::function<void()> apply;
    };
    // The steps share one screen and run in this order, each starting from what the one before
    // left behind. Moving or removing one changes what the later ones test.
    const std::vector<Step> steps = {
        {"banner", [&] { banner(); }},
        {"status line", [&] { statusLine("16:20:05"); }},
        {"status line rewritten", [&] { statusLine("16:21:00"); }},
        {"long line wraps", [&] { screen.printLine(std::string(55, 'w')); }},
        {"window scrolls",
         [&] {
             // Fifteen lines cannot fit in 12 rows, wherever the cursor starts.
             for (int i = 0; i < 15; ++i) screen.printLine("line " + std::to_string(i));
         }},
        {"label line on row H", [&] { screen.toggleKeyLabelLine(); }},
        {"tab and glyph bytes", [&] { screen.printText("a\tb\x01\x7F\xB0\xDB\xFF"); }},
        {"label line off", [&] { screen.toggleKeyLabelLine(); }},
        {"clear", [&] { screen.clearScreen(); }},
        {"text after clear", [&] { screen.printLine("again"); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.apply();
        // Each step must send something, or a step that changed nothing would pass unnoticed.
        EXPECT_FALSE(flush().empty());
        expectTerminalShowsModel();
        // These bytes are not fed to the terminal, which does no harm as long as the frame is
        // empty, as expected here.
        EXPECT_EQ(renderer.frame(screen), "") << "a frame without changes sends nothing";
    }
    // All scrolling is drawn from the model; the terminal itself never scrolls.
    EXPECT_EQ(terminal.scrolledLines(), 0);
}

TEST_F(RendererTest, StatusRewriteSendsOnlyChangedCells) {
    struct Case {
        const char* before;
        const char* after;
        std::size_t maxBytes;  // one cursor move, the glyphs, the move back
    };
    // ESC[1;21H is 7 bytes, and the digit makes 8. In the second case the change starts at column
    // 18: 7 bytes for the move and 4 for 1:00 make 11, within the 12 allowed. The 5 is the way
    // back to column 1 of a row with two digits, as in ESC[12H. The same time written again must
    // cost nothing, though the model's cursor went to row 1 and back.
    const Case cases[] = {
        {"16:20:05", "16:20:06", 8 + 5},   // CUP 1;21, the digit, CUP back to the cursor
        {"16:20:59", "16:21:00", 12 + 5},  // 1:00 rewritten over the colon, no second move
        {"16:20:05", "16:20:05", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        banner();
        statusLine(c.before);
        // Brings the terminal up to date first, so that the bytes measured below belong to the
        // second status line alone.
        flush();
        statusLine(c.after);
        const std::string bytes = flush();
        EXPECT_LE(bytes.size(), c.maxBytes) << bytes;
        expectTerminalShowsModel();
    }
}

TEST_F(RendererTest, CursorHiddenFromFirstFrameAndShownWithShape) {
    banner();
    const std::string first = flush();
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // frame begins with the sequence.
    EXPECT_EQ(first.rfind("\x1b[?25l", 0), 0u) << "hidden before anything is drawn";
    EXPECT_FALSE(terminal.cursorVisible());

    screen.placeCursor(5, 7);
    screen.showCursor(CursorShape::underline);
    flush();
    EXPECT_TRUE(terminal.cursorVisible());
    EXPECT_EQ(terminal.cursorShape(), VTERM_PROP_CURSORSHAPE_UNDERLINE);
    EXPECT_EQ(terminal.cursorRow(), 5);
    EXPECT_EQ(terminal.cursorColumn(), 7);

    screen.showCursor(CursorShape::bar);
    flush();
    EXPECT_EQ(terminal.cursorShape(), VTERM_PROP_CURSORSHAPE_BAR_LEFT);

    // Typing moves the cursor; the shape is not sent again.
    screen.printText("x");
    const std::string typed = flush();
    // A space and q end the sequence that sets the cursor's shape, and the typed text holds
    // neither.
    EXPECT_EQ(typed.find(" q"), std::string::npos) << typed;
    EXPECT_EQ(terminal.cursorColumn(), 8);
    expectTerminalShowsModel();

    // A pending wrap shows the cursor in the last column.
    screen.placeCursor(3, width + 1);
    flush();
    EXPECT_EQ(terminal.cursorRow(), 3);
    EXPECT_EQ(terminal.cursorColumn(), width);

    screen.hideCursor();
    flush();
    EXPECT_FALSE(terminal.cursorVisible());
}

TEST_F(RendererTest, EveryBellRingsUpToACapPerFrame) {
    banner();
    flush();
    screen.ringBell();
    screen.ringBell();
    screen.printText("\a");
    std::string bytes = flush();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\a'), 3) << bytes;
    EXPECT_EQ(terminal.bells(), 3);
    // The bells already sent are not rung again by the next frame.
    EXPECT_EQ(flush(), "");
    screen.ringBell();
    EXPECT_EQ(flush(), "\a");
    for (int i = 0; i < 100; ++i) screen.ringBell();
    bytes = flush();
    // The cap is 4, so the three bells above all got through.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\a'), 4) << "a flood is capped";
}

TEST_F(RendererTest, EveryByteShowsItsGlyphInOneCell) {
    screen.clearScreen();
    for (int byte = 0; byte < 256; ++byte) {
        // A row takes 32 bytes: byte b lands in row b / 32 + 1 and column b % 32 + 1. B3h is 179,
        // so row 6, column 20.
        if (byte % 32 == 0) screen.placeCursor(byte / 32 + 1, 1);
        // Stores control bytes as glyphs; printed as text, a byte such as 07h would ring the bell
        // instead.
        screen.putCharacter(static_cast<std::uint8_t>(byte));
    }
    flush();
    expectTerminalShowsModel();
    EXPECT_EQ(terminal.glyph(1, 2), "\u263A");
    EXPECT_EQ(terminal.glyph(6, 20), "\u2502");  // B3h
    EXPECT_EQ(terminal.glyph(8, 2), "\u00DF");   // E1h
}

TEST_F(RendererTest, InvalidateRepaintsEverything) {
    banner();
    statusLine("16:20:05");
    flush();
    // Nothing in the model changed since the flush, so without this call the next frame would be
    // empty.
    renderer.invalidate();
    const std::string bytes = renderer.frame(screen);

    // A terminal whose content was lost (another program drew over it).
    VtermScreen scribbled(height, width);
    // This terminal saw none of the earlier frames, so the repaint must also blank the cells where
    // the model is empty. Each row is filled one column short, which leaves no wrap pending.
    for (int row = 1; row <= height; ++row)
        scribbled.feed("\x1b[" + std::to_string(row) + "H" + std::string(width - 1, '#'));
    scribbled.feed(bytes);
    expectShows(scribbled, screen, height, width);
}

TEST_F(RendererTest, FullScreenIncludingLastCellDoesNotScroll) {
    screen.clearScreen();
    for (int row = 1; row <= height; ++row) {
        screen.moveCursor(row, 1);
        // Each row gets its own letter, from b to m, so a picture shifted by a row cannot match.
        screen.printText(std::string(width, static_cast<char>('a' + row)));
    }
    flush();
    expectTerminalShowsModel();
    // Cells right after a full row, and the last cell again.
    screen.moveCursor(2, 1);
    screen.printText("X");
    screen.moveCursor(height, width);
    screen.printText("Y");
    screen.moveCursor(1, width);
    screen.printText("Z");
    flush();
    expectTerminalShowsModel();
    // The line input's cursor in the last cell, that cell typed over twice:
    // the terminal's wrap is pending there, so each glyph needs a move.
    screen.placeCursor(height, width);
    screen.showCursor(CursorShape::underline);
    flush();
    // Without a move, the second glyph would wrap past the last cell and scroll the terminal by a
    // line, which the count at the end would show.
    for (const char* typed : {"1", "2"}) {
        screen.placeCursor(height, width);
        screen.writeWithoutFit(typed);
        flush();
        expectTerminalShowsModel();
    }
    EXPECT_EQ(terminal.cursorRow(), height);
    EXPECT_EQ(terminal.cursorColumn(), width);
    EXPECT_EQ(terminal.scrolledLines(), 0);
}

TEST_F(RendererTest, ClipsToASmallerTerminalAndRepaintsOnResize) {
    constexpr int columns = 20;
    constexpr int rows = 6;
    // The renderer takes columns first, the emulated terminal rows first.
    renderer.setTerminalSize(columns, rows);
    VtermScreen small(rows, columns);
    banner();
    for (int row = 1; row < height; ++row) {
        screen.moveCursor(row, 1);
        screen.printText(std::string(width - 1, static_cast<char>('A' + row)));
    }
    // Outside the small terminal, so its cursor must stop at row 6, column 20. The large one later
    // shows the true place.
    screen.placeCursor(10, 30);
    screen.showCursor(CursorShape::underline);
    small.feed(renderer.frame(screen));
    expectShows(small, screen, rows, columns);
    EXPECT_EQ(small.scrolledLines(), 0);
    EXPECT_EQ(small.cursorRow(), rows);
    EXPECT_EQ(small.cursorColumn(), columns);

    // Bigger than the model: the model in the corner, the rest blank.
    VtermScreen large(height + 3, width + 5);
    // Fills all but the last cell with marks, 15 * 45 - 1 = 674 of them. The renderer is told only
    // the new size, so that alone must bring a full repaint that wipes the marks beyond the model.
    large.feed(std::string((height + 3) * (width + 5) - 1, '#'));
    renderer.setTerminalSize(width + 5, height + 3);
    large.feed(renderer.frame(screen));
    expectShows(large, screen, height + 3, width + 5);
    EXPECT_EQ(large.cursorRow(), 10);
    EXPECT_EQ(large.cursorColumn(), 30);
}

TEST_F(RendererTest, FinishBringsPendingChangesAndHandsTheCursorBack) {
    banner();
    screen.placeCursor(11, 5);
    screen.showCursor(CursorShape::bar);
    flush();
    // Neither this text nor the label line is flushed, so finish has to bring both. Five letters
    // from column 5 leave the cursor in column 10.
    screen.printText("typed");
    screen.toggleKeyLabelLine();
    screen.endOfProgram();
    terminal.feed(renderer.finish(screen));
    expectTerminalShowsModel();
    EXPECT_TRUE(terminal.cursorVisible());
    EXPECT_EQ(terminal.cursorShape(), VTERM_PROP_CURSORSHAPE_BLOCK) << "the default shape";
    EXPECT_EQ(terminal.cursorRow(), 11);
    EXPECT_EQ(terminal.cursorColumn(), 10);
}

class RendererAskingTest : public RendererTest {
protected:
    RendererAskingTest() : RendererTest(Renderer::Options{.utf8 = true, .askCursorShape = true}) {}
};

// The terminal is asked for its shape once, with the first frame and before
// that frame clears the screen, as every query is: a terminal that prints a
// request it does not know as text has it wiped out there. The shape it told
// comes back at the end.
TEST_F(RendererAskingTest, AsksBeforeTheFirstClearAndRestoresTheOneGiven) {
    banner();
    std::string bytes = renderer.frame(screen);
    const std::size_t asked = bytes.find(Renderer::cursorShapeRequest);
    ASSERT_NE(asked, std::string::npos);
    EXPECT_LT(asked, bytes.find("\x1b[2J"));
    EXPECT_EQ(renderer.attributeRequests(), 1);
    screen.showCursor(CursorShape::underline);
    bytes = renderer.frame(screen);
    EXPECT_NE(bytes.find("\x1b[4 q"), std::string::npos);
    screen.showCursor(CursorShape::bar);
    EXPECT_EQ(renderer.frame(screen).find("\x1bP$q"), std::string::npos) << "asked twice";
    EXPECT_EQ(renderer.attributeRequests(), 1);

    // Queries go out with a renderer's first frame, so testing both together needs a new renderer.
    Renderer both(
        Renderer::Options{.utf8 = true, .askCursorShape = true, .askKeyboardProtocol = true});
    bytes = both.frame(screen);
    const std::size_t clear = bytes.find("\x1b[2J");
    EXPECT_LT(bytes.find(keyboardQuery), clear);
    EXPECT_LT(bytes.find(Renderer::cursorShapeRequest), clear);
    EXPECT_EQ(both.attributeRequests(), 2);

    // Stands for the terminal's answer; 2 is the parameter of a steady block in the sequence
    // expected below.
    renderer.setShapeToRestore(2);
    screen.endOfProgram();
    bytes = renderer.finish(screen);
    EXPECT_NE(bytes.find("\x1b[2 q"), std::string::npos) << bytes;
    terminal.feed(bytes);
    EXPECT_EQ(terminal.cursorShape(), VTERM_PROP_CURSORSHAPE_BLOCK);
}

TEST_F(RendererTest, FinishWithoutShapeLeavesShapeAndShowsPendingWrapInLastColumn) {
    banner();
    flush();
    screen.moveCursor(4, 1);
    screen.printText(std::string(width, '='));  // the wrap is now pending
    const std::string bytes = renderer.finish(screen);
    terminal.feed(bytes);
    expectTerminalShowsModel();
    EXPECT_EQ(bytes.find(" q"), std::string::npos) << "no shape was ever sent";
    EXPECT_TRUE(terminal.cursorVisible());
    EXPECT_EQ(terminal.cursorRow(), 4);
    EXPECT_EQ(terminal.cursorColumn(), width);
}

// The opening sequences, such as hiding the cursor, wait for a first change, and with nothing sent
// finish has nothing to undo.
TEST_F(RendererTest, UntouchedScreenSendsNothing) {
    EXPECT_EQ(renderer.frame(screen), "");
    EXPECT_EQ(renderer.finish(screen), "");
}

class RendererAsciiTest : public RendererTest {
protected:
    RendererAsciiTest() : RendererTest(Renderer::Options{.utf8 = false}) {}
};

TEST_F(RendererAsciiTest, BytesOutsidePrintableAsciiShowAsQuestionMarks) {
    screen.clearScreen();
    screen.placeCursor(2, 1);
    // Both edges of the printable range are here: 1Fh and 7Fh become question marks, 20h and 7Eh
    // stay. Byte 00h is a question mark too, though with UTF-8 it shows as a blank.
    for (int byte : {0x00, 0x01, 0x1F, 0x20, 0x41, 0x7E, 0x7F, 0x80, 0xB3, 0xFF})
        screen.putCharacter(static_cast<std::uint8_t>(byte));
    const std::string bytes = flush();
    EXPECT_EQ(terminal.rowText(2, 10), "??? A~????");
    for (char c : bytes) {
        // Where char is signed, a byte above 7Fh would be negative, so the range is checked on the
        // unsigned value.
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == 0x1B || (byte >= 0x20 && byte <= 0x7E)) << int{byte};
    }
}

// The glyph of one byte as the C library's IBM437 conversion gives it.
std::string iconvGlyph(std::uint8_t byte) {
    iconv_t cd = iconv_open("UTF-8", "IBM437");
    // The texts returned on failure match no glyph, so a missing conversion fails the comparison
    // instead of passing it.
    if (cd == reinterpret_cast<iconv_t>(-1)) return "(no IBM437)";
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    char* inPtr = in;
    char* outPtr = out;
    std::size_t inLeft = 1;
    std::size_t outLeft = sizeof out;
    const std::size_t result = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (result == static_cast<std::size_t>(-1)) return "(unconvertible)";
    // iconv lowers outLeft by what it wrote. For B3h it writes three bytes, 5 of 8 are left, and
    // the string gets 3.
    return std::string(out, sizeof out - outLeft);
}

TEST(RendererGlyphs, PrintableAndHighBytesMatchTheCLibraryTable) {
    // The counter is an int because an 8-bit one could never pass FFh and the loop would not end.
    for (int byte = 0x20; byte <= 0xFF; ++byte) {
        if (byte == 0x7F) continue;  // a control code there, the house glyph here
        EXPECT_EQ(cp437Utf8(static_cast<std::uint8_t>(byte)),
                  iconvGlyph(static_cast<std::uint8_t>(byte)))
            << "byte " << byte;
    }
}

TEST(RendererGlyphs, ControlBytesShowTheirDisplayGlyphs) {
    struct Case {
        std::uint8_t byte;
        std::uint32_t code;
    };
    const Case cases[] = {
        {0x00, 0x0020}, {0x01, 0x263A}, {0x02, 0x263B}, {0x07, 0x2022},
        {0x08, 0x25D8}, {0x0A, 0x25D9}, {0x0D, 0x266A}, {0x10, 0x25BA},
        {0x13, 0x203C}, {0x1B, 0x2190}, {0x1F, 0x25BC}, {0x7F, 0x2302},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cp437Utf8(c.byte), utf8(c.code)) << "byte " << int{c.byte};
}

}  // namespace
}  // namespace torvanel
