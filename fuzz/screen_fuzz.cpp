// Fuzzes the screen model: a screen of any size, redirected or not, then a
// run of operations with texts full of control codes and cursor moves to any
// 16-bit place. After every operation the cursor must stay on the grid, the
// next character must land where cursorRow and cursorColumn say, row H must
// keep what it had unless the operation was allowed to write there, and
// redirected output must be exactly the text with its line ends.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "console/frame.h"
#include "console/screen.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/console_fakes.h"

namespace {

using torvanel::Cell;
using torvanel::RaisedError;
using torvanel::Screen;
using torvanel::ScreenState;
using torvanel::Text;
using torvanel::testing_support::ForbiddenPrinter;
using torvanel::testing_support::TextSink;

using fuzzing::Bytes;

// 256 bytes make a long run of steps on a screen of any size; the rest of
// an input is ignored.
constexpr std::size_t maxInput = 256;

// Below 0x80 a size of 1..16, so that wrapping and scrolling come up often;
// above it, any size from the next byte.
int dimension(Bytes& in) {
    const std::uint8_t b = in.byte();
    if (b < 0x80) return 1 + b % 16;
    return 1 + in.byte() % 255;
}

enum class Op {
    printText,
    printLine,
    writeWithoutFit,
    moveCursor,
    clearScreen,
    toggleKeyLabelLine,
    putCharacter,
    lineAdvance,
    scrollWindowUp,
    count
};

const char* const opNames[] = {"printText",    "printLine",   "writeWithoutFit",
                               "moveCursor",   "clearScreen", "toggleKeyLabelLine",
                               "putCharacter", "lineAdvance", "scrollWindowUp"};

struct Step {
    Op op = Op::clearScreen;
    Text text;
    int row = 0;
    int column = 0;
    std::uint8_t code = 0;
};

std::string describe(const Step& step) {
    std::string s = opNames[static_cast<int>(step.op)];
    if (step.op == Op::moveCursor) {
        s += "(" + std::to_string(step.row) + ", " + std::to_string(step.column) + ")";
    } else if (step.op == Op::putCharacter) {
        s += "(" + std::to_string(step.code) + ")";
    } else if (step.op == Op::printText || step.op == Op::printLine ||
               step.op == Op::writeWithoutFit) {
        s += "(" + std::to_string(step.text.size()) + " bytes:";
        for (char c : step.text) s += " " + std::to_string(static_cast<unsigned char>(c));
        s += ")";
    }
    return s;
}

// Fills a step kept from step to step, so that its text keeps its buffer.
void readStep(Bytes& in, int width, int height, Step& step) {
    step.op = static_cast<Op>(in.byte() % static_cast<int>(Op::count));
    step.row = step.column = 0;
    step.code = 0;
    step.text.clear();
    switch (step.op) {
        case Op::printText:
        case Op::printLine:
        case Op::writeWithoutFit:
            in.text(48, step.text);
            break;
        case Op::moveCursor:
            // Half the moves land near the grid, where the bounds are; the
            // rest take any 16-bit value.
            if (in.byte() & 1) {
                step.row = in.word() % (height + 3) - 1;
                step.column = in.word() % (width + 3) - 1;
            } else {
                step.row = static_cast<std::int16_t>(in.word());
                step.column = static_cast<std::int16_t>(in.word());
            }
            break;
        case Op::putCharacter:
            step.code = in.byte();
            break;
        default:
            break;
    }
}

// Screens up to this size are compared whole around a redirected text.
constexpr int smallScreen = 4096;

static_assert(sizeof(Cell) == 2 && std::has_unique_object_representations_v<Cell>,
              "cells compare as bytes");

// The probe of the next-character check: a screen of the given size whose
// cells stay blank but for the label line, kept from input to input while
// the size stays the same.
Screen& probeOfSize(int width, int height) {
    static TextSink sink;  // a probe writes no text
    static ForbiddenPrinter printer;
    static std::optional<Screen> probe;
    if (!probe || probe->width() != width || probe->height() != height) {
        Screen::Setup setup;
        setup.width = width;
        setup.height = height;
        probe.emplace(setup, sink, printer);
    }
    return *probe;
}

// Each step saves only what its checks compare: row H when the step must not
// touch it, the grid when a redirected text must leave it alone. Buffers are
// kept from step to step and from input to input.
class Checker {
public:
    Checker(const Screen& screen, const TextSink& sink)
        : screen_(screen), sink_(sink), probe_(probeOfSize(screen.width(), screen.height())) {}

    [[noreturn]] void fail(const char* format, ...) const {
        const ScreenState& s = screen_.state();
        std::fprintf(stderr, "screen_fuzz: %dx%d%s, step %zu %s, cursor %d,%d: ", s.width, s.height,
                     s.outputRedirected ? " redirected" : "", stepNumber_, describe(*step_).c_str(),
                     s.cursorRow, s.cursorColumn);
        std::va_list args;
        va_start(args, format);
        fuzzing::abortWith(format, args);
    }

    void run(Screen& screen, const Step& step) {
        ++stepNumber_;
        step_ = &step;
        before_ = screen.state();
        outputBefore_ = sink_.text.size();
        watchRowH_ = screen.height() > 1 && !mayWriteRowH();
        if (watchRowH_) copyRow(screen.height(), rowHBefore_);
        watchCells_ =
            before_.outputRedirected && isText() && screen.width() * screen.height() <= smallScreen;
        if (watchCells_) copyCells(cellsBefore_);

        bool raised = false;
        try {
            perform(screen, step);
        } catch (const RaisedError& e) {
            if (step.op != Op::moveCursor || e.number != 5)
                fail("raised error %u", static_cast<unsigned>(e.number));
            raised = true;
        } catch (const torvanel::EndRequest& e) {
            fail("asked to end the program (kind %d)", static_cast<int>(e.kind));
        } catch (const std::exception& e) {
            fail("threw %s", e.what());
        } catch (...) {
            fail("threw something unknown");
        }

        if (step.op == Op::moveCursor) checkMove(raised);
        if (step.op == Op::clearScreen &&
            (screen.state().cursorRow != 1 || screen.state().cursorColumn != 1))
            fail("clearScreen did not home the cursor");
        checkCursor();
        checkRowH();
        checkOutput();
        checkNextCell();
    }

private:
    static void perform(Screen& screen, const Step& step) {
        switch (step.op) {
            case Op::printText:
                screen.printText(step.text);
                break;
            case Op::printLine:
                screen.printLine(step.text);
                break;
            case Op::writeWithoutFit:
                screen.writeWithoutFit(step.text);
                break;
            case Op::moveCursor:
                screen.moveCursor(step.row, step.column);
                break;
            case Op::clearScreen:
                screen.clearScreen();
                break;
            case Op::toggleKeyLabelLine:
                screen.toggleKeyLabelLine();
                break;
            case Op::putCharacter:
                screen.putCharacter(step.code);
                break;
            case Op::lineAdvance:
                screen.lineAdvance();
                break;
            case Op::scrollWindowUp:
                screen.scrollWindowUp();
                break;
            case Op::count:
                break;
        }
    }

    bool isText() const {
        return step_->op == Op::printText || step_->op == Op::printLine ||
               step_->op == Op::writeWithoutFit;
    }

    // The cells of a row lie side by side, as cell() hands them out.
    const Cell* rowStart(int r) const { return &screen_.cell(r, 1); }

    void copyRow(int r, std::vector<Cell>& cells) const {
        cells.assign(rowStart(r), rowStart(r) + screen_.width());
    }

    bool rowEquals(int r, const Cell* cells) const {
        return std::memcmp(rowStart(r), cells, sizeof(Cell) * screen_.width()) == 0;
    }

    // The rows lie one after the other too.
    void copyCells(std::vector<Cell>& cells) const {
        cells.assign(rowStart(1), rowStart(1) + screen_.width() * screen_.height());
    }

    bool cellsEqual(const std::vector<Cell>& cells) const {
        return std::memcmp(rowStart(1), cells.data(),
                           sizeof(Cell) * screen_.width() * screen_.height()) == 0;
    }

    // The bounds come from the size alone: window rows 1..H-1, row H while
    // the label line is off, columns 1..W.
    void checkMove(bool raised) const {
        const int h = before_.height;
        const int bottom = h > 1 ? h - 1 : 1;
        const int row = step_->row;
        const int column = step_->column;
        const bool rowAllowed =
            (row >= 1 && row <= bottom) || (row == h && !before_.keyLabelLineShown);
        const bool allowed = rowAllowed && column >= 1 && column <= before_.width;
        const ScreenState& s = screen_.state();
        if (allowed) {
            if (raised) fail("a move inside the bounds raised error 5");
            if (s.cursorRow != row || s.cursorColumn != column)
                fail("the move left the cursor at %d,%d", s.cursorRow, s.cursorColumn);
            if (screen_.cursorRow() != row || screen_.cursorColumn() != column)
                fail("after the move cursorRow/cursorColumn give %d,%d", screen_.cursorRow(),
                     screen_.cursorColumn());
        } else {
            if (!raised) fail("a move outside the bounds was accepted");
            if (s.cursorRow != before_.cursorRow || s.cursorColumn != before_.cursorColumn)
                fail("the refused move changed the cursor from %d,%d", before_.cursorRow,
                     before_.cursorColumn);
        }
    }

    void checkCursor() const {
        const ScreenState& s = screen_.state();
        if (s.windowTop != 1 || s.windowBottom != (s.height > 1 ? s.height - 1 : 1))
            fail("the window is rows %d..%d", s.windowTop, s.windowBottom);
        if (s.cursorRow < 1 || s.cursorRow > s.height)
            fail("the cursor's row %d is off the grid", s.cursorRow);
        if (s.cursorColumn < 1 || s.cursorColumn > s.width + 1)
            fail("the cursor's column %d is off the grid", s.cursorColumn);
        const int row = screen_.cursorRow();
        const int column = screen_.cursorColumn();
        if (row < 1 || row > s.height || column < 1 || column > s.width)
            fail("cursorRow/cursorColumn give %d,%d", row, column);
    }

    // Scrolling never moves row H. Only a redraw of the labels or a write
    // with the cursor already on row H may change it.
    bool mayWriteRowH() const {
        if (before_.cursorRow == before_.height || step_->op == Op::clearScreen ||
            step_->op == Op::toggleKeyLabelLine)
            return true;
        return isText() && !before_.outputRedirected &&
               step_->text.find('\x0c') != std::string::npos;
    }

    // A one-row screen has no row below the window, and is not watched.
    void checkRowH() const {
        if (watchRowH_ && !rowEquals(screen_.height(), rowHBefore_.data())) fail("row H changed");
    }

    // Output goes to the sink only while redirected, and only from texts: the
    // text with every CR and LF as CR LF, behind a CR LF when the fit check
    // moves it to a new line, and with a CR LF after it for printLine.
    void checkOutput() {
        const std::string_view written = std::string_view(sink_.text).substr(outputBefore_);
        const ScreenState& s = screen_.state();
        if (!before_.outputRedirected || !isText()) {
            if (!written.empty()) fail("%zu bytes went to redirected output", written.size());
            return;
        }
        const Text& text = step_->text;
        if (written.find('\x1b') != std::string_view::npos &&
            text.find('\x1b') == std::string::npos)
            fail("redirected output holds an ESC that the text did not");

        std::string& expected = expected_;
        expected.clear();
        const int column = before_.redirectedColumn;
        const std::size_t room =
            column > before_.width ? 0 : static_cast<std::size_t>(before_.width - (column - 1));
        if (step_->op != Op::writeWithoutFit && text.size() > room && column != 1)
            expected += "\r\n";
        for (char c : text) {
            if (c == '\r' || c == '\n')
                expected += "\r\n";
            else
                expected += c;
        }
        if (step_->op == Op::printLine) expected += "\r\n";
        if (written != expected)
            fail("redirected output is %zu bytes, not the %zu expected", written.size(),
                 expected.size());
        if (written.size() >= 2 && written.substr(written.size() - 2) == "\r\n" &&
            s.redirectedColumn != 1)
            fail("redirectedColumn is %d after a line end", s.redirectedColumn);

        if (s.cursorRow != before_.cursorRow || s.cursorColumn != before_.cursorColumn)
            fail("a redirected text moved the cursor from %d,%d", before_.cursorRow,
                 before_.cursorColumn);
        if (watchCells_ && !cellsEqual(cellsBefore_)) fail("a redirected text changed the screen");
    }

    // cursorRow and cursorColumn name the cell of the next character. Where
    // it lands depends on the size, the window and the cursor, not on what
    // the cells hold, so a twin of the same size, with the label line and the
    // cursor set as here, takes the character instead of a copy of the whole
    // screen. The twin's cells hold no '#' but this one, which is blanked
    // again at once, so a '#' found can only be this one.
    void checkNextCell() {
        const ScreenState& s = screen_.state();
        if (probe_.state().keyLabelLineShown != s.keyLabelLineShown) probe_.toggleKeyLabelLine();
        probe_.placeCursor(s.cursorRow, s.cursorColumn);
        const int row = screen_.cursorRow();
        const int column = screen_.cursorColumn();
        probe_.putCharacter('#');
        const Cell& landed = probe_.cell(row, column);
        if (landed.character != '#' || landed.attribute != probe_.state().textAttribute)
            fail("the next character did not land at cursorRow/cursorColumn %d,%d", row, column);
        probe_.placeCursor(row, column);
        probe_.putCharacter(' ');
    }

    const Screen& screen_;
    const TextSink& sink_;
    const Step* step_ = nullptr;
    std::size_t stepNumber_ = 0;
    ScreenState before_;
    std::size_t outputBefore_ = 0;
    bool watchRowH_ = false;
    bool watchCells_ = false;
    static inline std::vector<Cell> rowHBefore_;
    static inline std::vector<Cell> cellsBefore_;
    static inline std::string expected_;
    Screen& probe_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::defaultMaxLength(argc, argv, maxInput);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, std::min(size, maxInput));
    Screen::Setup setup;
    setup.width = dimension(in);
    setup.height = dimension(in);
    const std::uint8_t flags = in.byte();
    setup.outputRedirected = (flags & 1) != 0;
    if (flags & 2) setup.start = {in.byte(), in.byte()};

    static TextSink sink;
    sink.text.clear();
    static ForbiddenPrinter printer;  // the echo stays off: a print is a finding of its own
    Screen screen(setup, sink, printer);
    Checker checker(screen, sink);
    static Step step;
    while (!in.empty()) {
        readStep(in, setup.width, setup.height, step);
        checker.run(screen, step);
    }
    return 0;
}
