// Fuzzes the renderer against a real terminal emulator: a screen model of any
// size takes random operations, the terminal is resized and its content lost
// at random, and each group of operations ends with a frame fed to libvterm.
// After every frame the terminal must show the part of the model that fits,
// glyph by glyph, blanks beyond it, the cursor where the model keeps it (shown
// or hidden, in its shape) and one bell for each rung, up to the cap; a second
// frame must send nothing, and the terminal must never scroll by itself. The
// closing sequences must leave the same picture with the cursor shown.
#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "console/frame.h"
#include "console/screen.h"
#include "fuzz/fuzz_input.h"
#include "platform/renderer.h"
#include "tests/support/console_fakes.h"
#include "tests/support/vterm_screen.h"

namespace {

using torvanel::Cell;
using torvanel::CursorShape;
using torvanel::RaisedError;
using torvanel::Renderer;
using torvanel::Screen;
using torvanel::ScreenState;
using torvanel::Text;
using torvanel::testing_support::ForbiddenPrinter;
using torvanel::testing_support::VtermScreen;

using fuzzing::Bytes;

// Enough operations for long interplays; more only make an input slower.
constexpr int maxOperations = 64;
constexpr std::size_t maxTextLength = 48;
constexpr int bellsPerFrame = 4;  // the renderer's cap

class DiscardingSink : public torvanel::ByteSink {
public:
    void write(std::string_view) override {}
};

// The code point of one UTF-8 glyph: what a terminal cell holds once the
// glyph is drawn.
std::uint32_t decodeUtf8(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return b0;
    int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
    std::uint32_t code = b0 & (0x3Fu >> extra);
    for (int i = 1; i <= extra; ++i) code = code << 6 | (static_cast<unsigned char>(s[i]) & 0x3Fu);
    return code;
}

using GlyphCodes = std::array<std::uint32_t, 256>;

// The code point each byte must show as, from the renderer's own glyph table;
// in ASCII mode 20h..7Eh show as themselves and every other byte as '?'.
const GlyphCodes& glyphCodes(bool utf8) {
    static const GlyphCodes codes = [] {
        GlyphCodes c{};
        for (int byte = 0; byte < 256; ++byte)
            c[static_cast<std::size_t>(byte)] =
                decodeUtf8(torvanel::cp437Utf8(static_cast<std::uint8_t>(byte)));
        return c;
    }();
    static const GlyphCodes ascii = [] {
        GlyphCodes c{};
        for (std::uint32_t byte = 0; byte < 256; ++byte)
            c[byte] = byte >= 0x20 && byte <= 0x7E ? byte : '?';
        return c;
    }();
    return utf8 ? codes : ascii;
}

// The emulator with a copy of its cells, for the checks. Reading a cell
// from libvterm costs more than all the rest, so only the cells libvterm
// reports as damaged are read again. One instance serves every input.
class Terminal {
public:
    struct Shown {
        std::uint32_t code = ' ';  // an empty cell reads as a blank
        bool combined = false;     // a second code point in the cell
        bool narrow = true;
        bool plainPen = true;  // default colours, no bold, reverse or blink
    };

    // Answers to the renderer's requests go nowhere.
    Terminal() : vt_(1, 1) {
        vt_.hooks.damage = [this](VTermRect rect) { onDamage(rect); };
    }

    void start(int rows, int columns) {
        setSize(rows, columns);
        vt_.reset();
    }
    // The window changed size: the emulator keeps what fits, as a real one.
    void resize(int rows, int columns) { setSize(rows, columns); }
    // Another program drew over the whole terminal and left its colours set.
    void scribble() {
        scribble_.assign("\x1b[H\x1b[1;7;31m");
        scribble_.append(static_cast<std::size_t>(rows() * columns() - 1), '#');
        feed(scribble_);
    }
    void feed(std::string_view bytes) { vt_.feed(bytes); }

    // Brings the copy of the cells up to date and notes which rows changed.
    void readDamage() {
        for (int row = 0; row < rows(); ++row) {
            Damage& d = damage_[static_cast<std::size_t>(row)];
            changed_[static_cast<std::size_t>(row)] = d.from < d.to;
            for (int column = d.from; column < d.to; ++column) {
                const VTermScreenCell c = vt_.cell(row + 1, column + 1);
                Shown& shown = cells_[static_cast<std::size_t>(row * columns() + column)];
                shown.code = c.chars[0] == 0 ? ' ' : c.chars[0];
                shown.combined = c.chars[0] != 0 && c.chars[1] != 0;
                shown.narrow = c.width == 1;
                shown.plainPen = VTERM_COLOR_IS_DEFAULT_FG(&c.fg) &&
                                 VTERM_COLOR_IS_DEFAULT_BG(&c.bg) && !c.attrs.bold &&
                                 !c.attrs.reverse && !c.attrs.blink;
            }
            d = Damage{};
        }
    }
    // Rows and columns from 1; after readDamage.
    const Shown& cell(int row, int column) const {
        return cells_[static_cast<std::size_t>((row - 1) * columns() + (column - 1))];
    }
    // Whether libvterm changed a cell of the row before the last readDamage.
    bool rowChanged(int row) const { return changed_[static_cast<std::size_t>(row - 1)]; }
    int cursorRow() const { return vt_.cursorRow(); }
    int cursorColumn() const { return vt_.cursorColumn(); }
    int rows() const { return vt_.rows(); }
    int columns() const { return vt_.columns(); }
    bool cursorVisible() const { return vt_.cursorVisible(); }
    int cursorShape() const { return vt_.cursorShape(); }
    int bells() const { return vt_.bells(); }
    int scrolledLines() const { return vt_.scrolledLines(); }

private:
    struct Damage {
        int from = 0, to = 0;  // columns from 0, to excluded
    };

    // The copy first: libvterm reports damage while it resizes, and every
    // cell is read again anyway.
    void setSize(int rows, int columns) {
        cells_.resize(static_cast<std::size_t>(rows * columns));
        damage_.assign(static_cast<std::size_t>(rows), Damage{0, columns});
        changed_.assign(static_cast<std::size_t>(rows), true);
        vt_.resize(rows, columns);
    }
    void onDamage(VTermRect rect) {
        for (int row = std::max(rect.start_row, 0); row < std::min(rect.end_row, rows()); ++row) {
            Damage& d = damage_[static_cast<std::size_t>(row)];
            const int from = std::max(rect.start_col, 0);
            const int to = std::min(rect.end_col, columns());
            if (d.from >= d.to) {
                d = Damage{from, to};
            } else {
                d.from = std::min(d.from, from);
                d.to = std::max(d.to, to);
            }
        }
    }

    VtermScreen vt_;
    std::vector<Shown> cells_;    // row by row
    std::vector<Damage> damage_;  // by row, from 0
    std::vector<bool> changed_;   // by row, from 0
    std::string scribble_;
};

// Below C0h a size of 1..24, where wraps, clips and scrolls come up often;
// above it up to 119, for cursor moves with three-digit parameters.
int modelDimension(std::uint8_t b) { return b < 0xC0 ? 1 + b % 24 : 25 + (b - 0xC0) * 3 / 2; }

// 0: the size is not known, and the renderer takes the model's; else any size
// from 1 to a few beyond the model's.
int terminalDimension(std::uint8_t b, int model) { return b == 0 ? 0 : 1 + (b - 1) % (model + 8); }

enum class Op {
    printText,
    printLine,
    writeWithoutFit,
    moveCursor,
    placeCursor,
    clearScreen,
    scrollWindowUp,
    lineAdvance,
    writeLineEnd,
    putCharacter,
    toggleKeyLabelLine,
    drawKeyLabelLine,
    showCursor,
    hideCursor,
    ringBell,
    endOfProgram,
    resize,
    invalidate,
    count
};

const char* const opNames[] = {
    "printText",          "printLine",        "writeWithoutFit", "moveCursor",   "placeCursor",
    "clearScreen",        "scrollWindowUp",   "lineAdvance",     "writeLineEnd", "putCharacter",
    "toggleKeyLabelLine", "drawKeyLabelLine", "showCursor",      "hideCursor",   "ringBell",
    "endOfProgram",       "resize",           "invalidate",
};

struct Operation {
    Op op = Op::clearScreen;
    bool frameAfter = true;
    Text text;
    int a = 0, b = 0;  // row and column, terminal columns and rows, or a code
};

std::string describe(const Operation& o) {
    std::string s = opNames[static_cast<int>(o.op)];
    switch (o.op) {
        case Op::printText:
        case Op::printLine:
        case Op::writeWithoutFit:
            s += "(";
            for (char c : o.text) s += " " + std::to_string(static_cast<unsigned char>(c));
            s += " )";
            break;
        case Op::moveCursor:
        case Op::placeCursor:
        case Op::resize:
            s += "(" + std::to_string(o.a) + ", " + std::to_string(o.b) + ")";
            break;
        case Op::putCharacter:
        case Op::showCursor:
        case Op::ringBell:
        case Op::invalidate:
            s += "(" + std::to_string(o.a) + ")";
            break;
        default:
            break;
    }
    if (o.frameAfter) s += ", frame";
    return s;
}

// The high bit of the first byte holds the frame back, so that several
// operations meet in one frame.
Operation readOperation(Bytes& in, int width, int height) {
    Operation o;
    const std::uint8_t first = in.byte();
    o.frameAfter = (first & 0x80) == 0;
    o.op = static_cast<Op>((first & 0x7F) % static_cast<int>(Op::count));
    switch (o.op) {
        case Op::printText:
        case Op::printLine:
        case Op::writeWithoutFit:
            o.text = in.text(maxTextLength);
            break;
        case Op::moveCursor:  // on the grid and just beside it
            o.a = in.byte() % (height + 3) - 1;
            o.b = in.byte() % (width + 3) - 1;
            break;
        case Op::placeCursor:  // column W+1 is a pending wrap
            o.a = 1 + in.byte() % height;
            o.b = 1 + in.byte() % (width + 1);
            break;
        case Op::resize:
            o.a = terminalDimension(in.byte(), width);
            o.b = terminalDimension(in.byte(), height);
            break;
        case Op::putCharacter:
        case Op::showCursor:
        case Op::invalidate:
            o.a = in.byte();
            break;
        case Op::ringBell:
            o.a = 1 + in.byte() % 8;
            break;
        default:
            break;
    }
    return o;
}

int vtermShape(CursorShape shape) {
    return shape == CursorShape::underline ? VTERM_PROP_CURSORSHAPE_UNDERLINE
                                           : VTERM_PROP_CURSORSHAPE_BAR_LEFT;
}

// The shape a DECSCUSR parameter gives.
int vtermShape(int parameter) {
    if (parameter >= 5) return VTERM_PROP_CURSORSHAPE_BAR_LEFT;
    if (parameter >= 3) return VTERM_PROP_CURSORSHAPE_UNDERLINE;
    return VTERM_PROP_CURSORSHAPE_BLOCK;
}

class Run {
public:
    Run(Screen& screen, Renderer& renderer, Terminal& terminal, bool utf8,
        std::vector<Operation>& done)
        : screen_(screen),
          renderer_(renderer),
          terminal_(terminal),
          utf8_(utf8),
          codes_(glyphCodes(utf8)),
          done_(done) {}

    [[noreturn]] void fail(const char* format, ...) const {
        const ScreenState& s = screen_.state();
        std::fprintf(stderr,
                     "renderer_fuzz: model %dx%d%s%s, terminal %dx%d, model cursor %d,%d%s, "
                     "operations:\n",
                     s.width, s.height, s.outputRedirected ? " redirected" : "",
                     utf8_ ? "" : " ascii", terminal_.columns(), terminal_.rows(), s.cursorRow,
                     s.cursorColumn, s.cursorShown ? " shown" : "");
        for (std::size_t i = 0; i < done_.size(); ++i)
            std::fprintf(stderr, "  %zu %s\n", i + 1, describe(done_[i]).c_str());
        std::va_list args;
        va_start(args, format);
        fuzzing::abortWith(format, args);
    }

    void perform(const Operation& o) {
        try {
            apply(o);
        } catch (const RaisedError& e) {
            if (o.op != Op::moveCursor || e.number != 5)
                fail("raised error %u", static_cast<unsigned>(e.number));
        } catch (const torvanel::EndRequest& e) {
            fail("asked to end the program (kind %d)", static_cast<int>(e.kind));
        } catch (const std::exception& e) {
            fail("threw %s", e.what());
        }
    }

    void frame() {
        const std::uint64_t rung = screen_.bells() - bellsSeen_;
        expectedBells_ += static_cast<int>(std::min<std::uint64_t>(rung, bellsPerFrame));
        bellsSeen_ = screen_.bells();
        terminal_.feed(renderer_.frame(screen_));
        checkPicture();
        const ScreenState& s = screen_.state();
        if (screen_.touched()) {
            if (terminal_.cursorVisible() != s.cursorShown)
                fail("the terminal's cursor is %s", terminal_.cursorVisible() ? "shown" : "hidden");
            if (s.cursorShown && terminal_.cursorShape() != vtermShape(s.cursorShape))
                fail("the terminal's cursor has shape %d", terminal_.cursorShape());
            shapeSent_ = shapeSent_ || s.cursorShown;
        }
        const std::string again = renderer_.frame(screen_);
        if (!again.empty()) fail("a frame without changes sent %zu bytes", again.size());
    }

    void finish(int restoreShape) {
        // An untouched screen ends with nothing sent, bells included.
        if (screen_.touched())
            expectedBells_ += static_cast<int>(
                std::min<std::uint64_t>(screen_.bells() - bellsSeen_, bellsPerFrame));
        renderer_.setShapeToRestore(restoreShape);
        terminal_.feed(renderer_.finish(screen_));
        checkPicture();
        if (!screen_.touched()) return;
        if (!terminal_.cursorVisible()) fail("finish left the cursor hidden");
        const int shape = shapeSent_ ? vtermShape(restoreShape) : VTERM_PROP_CURSORSHAPE_BLOCK;
        if (terminal_.cursorShape() != shape)
            fail("finish left cursor shape %d, not %d", terminal_.cursorShape(), shape);
    }

private:
    void apply(const Operation& o) {
        switch (o.op) {
            case Op::printText:
                screen_.printText(o.text);
                break;
            case Op::printLine:
                screen_.printLine(o.text);
                break;
            case Op::writeWithoutFit:
                screen_.writeWithoutFit(o.text);
                break;
            case Op::moveCursor:
                screen_.moveCursor(o.a, o.b);
                break;
            case Op::placeCursor:
                screen_.placeCursor(o.a, o.b);
                break;
            case Op::clearScreen:
                screen_.clearScreen();
                break;
            case Op::scrollWindowUp:
                screen_.scrollWindowUp();
                break;
            case Op::lineAdvance:
                screen_.lineAdvance();
                break;
            case Op::writeLineEnd:
                screen_.writeLineEnd();
                break;
            case Op::putCharacter:
                screen_.putCharacter(static_cast<std::uint8_t>(o.a));
                break;
            case Op::toggleKeyLabelLine:
                screen_.toggleKeyLabelLine();
                break;
            case Op::drawKeyLabelLine:
                screen_.drawKeyLabelLine();
                break;
            case Op::showCursor:
                screen_.showCursor((o.a & 1) ? CursorShape::bar : CursorShape::underline);
                break;
            case Op::hideCursor:
                screen_.hideCursor();
                break;
            case Op::ringBell:
                for (int i = 0; i < o.a; ++i) screen_.ringBell();
                break;
            case Op::endOfProgram:
                screen_.endOfProgram();
                break;
            case Op::resize:
                renderer_.setTerminalSize(o.a, o.b);
                terminal_.resize(o.b > 0 ? o.b : screen_.height(), o.a > 0 ? o.a : screen_.width());
                checkedRows_ = 0;  // what was compared no longer lines up
                break;
            case Op::invalidate:
                // The renderer is told because the content was lost, or
                // only because it could not be sure.
                if (o.a & 1) terminal_.scribble();
                renderer_.invalidate();
                break;
            case Op::count:
                break;
        }
    }

    // The terminal holds the model where both reach, blanks elsewhere, and
    // its cursor stands on the model's, moved into the part that fits; a
    // pending wrap shows in the last column. A row that matched at the last
    // check, that libvterm has not changed since and whose model cells are
    // the ones kept from then, still matches: only the other rows are
    // compared cell by cell.
    void checkPicture() {
        if (terminal_.scrolledLines() != 0) fail("the terminal scrolled by itself");
        if (terminal_.bells() != expectedBells_)
            fail("the terminal rang %d bells, not %d", terminal_.bells(), expectedBells_);
        // Until the first operation the terminal keeps what it showed.
        if (!screen_.touched()) return;
        const int visibleRows = std::min(screen_.height(), terminal_.rows());
        const int visibleColumns = std::min(screen_.width(), terminal_.columns());
        terminal_.readDamage();
        const auto width = static_cast<std::size_t>(screen_.width());
        modelKept_.resize(width * static_cast<std::size_t>(screen_.height()));
        for (int row = 1; row <= terminal_.rows(); ++row) {
            Cell* kept = nullptr;
            if (row <= screen_.height()) {
                const Cell* model = &screen_.cell(row, 1);
                kept = &modelKept_[static_cast<std::size_t>(row - 1) * width];
                const bool modelSame = std::memcmp(model, kept, width * sizeof(Cell)) == 0;
                if (row <= checkedRows_ && modelSame && !terminal_.rowChanged(row)) continue;
                if (!modelSame) std::memcpy(kept, model, width * sizeof(Cell));
            } else if (row <= checkedRows_ && !terminal_.rowChanged(row)) {
                continue;
            }
            for (int column = 1; column <= terminal_.columns(); ++column) {
                const Terminal::Shown& shown = terminal_.cell(row, column);
                const bool inModel = row <= visibleRows && column <= visibleColumns;
                const Cell model = inModel ? screen_.cell(row, column) : Cell{};
                const std::uint32_t expected = codes_[model.character];
                if (shown.code != expected || shown.combined)
                    fail("cell %d,%d shows U+%04X, not U+%04X", row, column, shown.code, expected);
                if (!shown.narrow) fail("cell %d,%d is not one column wide", row, column);
                if (model.attribute == torvanel::defaultAttribute && !shown.plainPen)
                    fail("cell %d,%d is not in the default colours", row, column);
            }
        }
        checkedRows_ = terminal_.rows();
        const ScreenState& s = screen_.state();
        const int row = std::clamp(s.cursorRow, 1, visibleRows);
        const int column = std::clamp(std::min(s.cursorColumn, s.width), 1, visibleColumns);
        if (terminal_.cursorRow() != row || terminal_.cursorColumn() != column)
            fail("the terminal's cursor is at %d,%d, not %d,%d", terminal_.cursorRow(),
                 terminal_.cursorColumn(), row, column);
    }

    Screen& screen_;
    Renderer& renderer_;
    Terminal& terminal_;
    const bool utf8_;
    const GlyphCodes& codes_;
    std::vector<Operation>& done_;
    std::uint64_t bellsSeen_ = 0;
    int expectedBells_ = 0;
    bool shapeSent_ = false;
    // Rows 1..checkedRows_ of the terminal matched at the last check, as did
    // the model's cells kept here, row by row.
    int checkedRows_ = 0;
    static inline std::vector<Cell> modelKept_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Terminal terminal;
    static std::vector<Operation> done;
    done.clear();

    Bytes in(data, size);
    Screen::Setup setup;
    setup.width = modelDimension(in.byte());
    setup.height = modelDimension(in.byte());
    const std::uint8_t flags = in.byte();
    setup.outputRedirected = (flags & 1) != 0;
    Renderer::Options options;
    options.utf8 = (flags & 2) == 0;
    options.askCursorShape = (flags & 4) != 0;
    if (flags & 8) setup.start = {in.byte(), in.byte()};  // the screen clamps it
    const int restoreShape = (flags >> 4) % 7;
    const int columns = terminalDimension(in.byte(), setup.width);
    const int rows = terminalDimension(in.byte(), setup.height);

    DiscardingSink sink;
    ForbiddenPrinter printer;  // the echo stays off
    Screen screen(setup, sink, printer);
    Renderer renderer(options);
    terminal.start(rows > 0 ? rows : setup.height, columns > 0 ? columns : setup.width);
    // What ran before left the terminal full.
    terminal.scribble();
    renderer.setTerminalSize(columns, rows);
    Run run(screen, renderer, terminal, options.utf8, done);

    for (int n = 0; n < maxOperations && !in.empty(); ++n) {
        done.push_back(readOperation(in, setup.width, setup.height));
        const Operation& o = done.back();
        run.perform(o);
        if (o.frameAfter) run.frame();
    }
    run.finish(restoreShape);
    return 0;
}
