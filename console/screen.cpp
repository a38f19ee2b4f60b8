// The text screen model: where every character lands, scrolling inside the
// text window, the label line on the last row, and redirected output.
#include "console/screen.h"

#include <algorithm>

#include "console/errors.h"

namespace torvanel {

namespace {

constexpr std::uint8_t blank = ' ';
constexpr int labelSpacing = 8;
constexpr int tabWidth = 8;
// redirectedColumn stops counting here: a line of gigabytes must not overflow.
constexpr int redirectedColumnLimit = 1 << 30;

int clampTo(int value, int low, int high) { return std::min(std::max(value, low), high); }

// The column of the form 8k+1 that follows column.
int nextTabStop(int column) { return (column - 1) / tabWidth * tabWidth + tabWidth + 1; }

bool holdsControlCode(const Text& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 32; });
}

}  // namespace

Screen::Screen(const Setup& setup, ByteSink& redirectedOutput, PrinterPort& printer)
    : out_(redirectedOutput), printer_(printer) {
    state_.width = clampTo(setup.width, 1, 255);
    state_.height = clampTo(setup.height, 1, 255);
    state_.windowTop = 1;
    // A one-row screen has no row below the window: the window is that row.
    state_.windowBottom = state_.height > 1 ? state_.height - 1 : 1;
    state_.outputRedirected = setup.outputRedirected;
    state_.cursorRow = clampTo(setup.start.row, 1, state_.height);
    state_.cursorColumn = clampTo(setup.start.column, 1, state_.width);
    if (hasRowBelowWindow() && state_.cursorRow == state_.height) {
        state_.cursorRow = state_.windowBottom;
        startScrollPending_ = true;
    }
    cells_.assign(static_cast<std::size_t>(state_.width * state_.height), Cell{});
    rowStamps_.assign(static_cast<std::size_t>(state_.height + 1), rowClock_);
    redirectBuffer_.reserve(256);
}

// Takes the screen over at the first operation that changes it.
void Screen::firstOperation() {
    ++version_;
    if (touched_) return;
    touched_ = true;
    state_.cursorShown = false;
    if (startScrollPending_) {
        startScrollPending_ = false;
        scrollUp();
    }
}

// Blanks rows first..last over the full width.
void Screen::blankRows(int first, int last, std::uint8_t attribute) {
    if (first > last) return;
    touchRows(first, last);
    auto begin = cells_.begin() + (first - 1) * state_.width;
    auto end = cells_.begin() + last * state_.width;
    std::fill(begin, end, Cell{blank, attribute});
}

// Blanks the whole screen and homes the cursor.
void Screen::clearScreen() {
    firstOperation();
    clearWindowAndHome();
}

void Screen::clearWindowAndHome() {
    blankRows(state_.windowTop, state_.windowBottom, state_.fillAttribute);
    drawLabels();
    state_.cursorRow = state_.windowTop;
    state_.cursorColumn = 1;
}

// Writes a text from the cursor; a text that does not fit starts a new row.
void Screen::printText(const Text& text) { writeText(text, true, false); }

// printText, then a line end.
void Screen::printLine(const Text& text) { writeText(text, true, true); }

void Screen::writeWithoutFit(const Text& text) { writeText(text, false, false); }

void Screen::writeText(const Text& text, bool fitCheck, bool lineEnd) {
    firstOperation();
    if (state_.outputRedirected) {
        writeRedirectedText(text, fitCheck, lineEnd);
        return;
    }
    writeScreenText(text, fitCheck);
    if (lineEnd) advance();
    echoToPrinter(text);
    if (lineEnd) echoToPrinter("\r");
}

void Screen::writeLineEnd() {
    firstOperation();
    if (state_.outputRedirected) {
        writeRedirected("\r\n");
        return;
    }
    advance();
    echoToPrinter("\r");
}

void Screen::writeScreenText(const Text& text, bool fitCheck) {
    const int width = state_.width;
    auto room = [&] {
        int column = state_.cursorColumn;
        return static_cast<std::size_t>(column > width ? 0 : width - (column - 1));
    };
    if (fitCheck && text.size() > room() && state_.cursorColumn != 1) advance();
    if (text.empty()) return;

    // The common case, a status line: one block into the row, no wrap to watch.
    if (text.size() <= room() && !holdsControlCode(text)) {
        Cell* cell = &at(state_.cursorRow, state_.cursorColumn);
        const std::uint8_t attribute = state_.textAttribute;
        for (char c : text) *cell++ = Cell{static_cast<std::uint8_t>(c), attribute};
        state_.cursorColumn += static_cast<int>(text.size());
        return;
    }
    for (char c : text) {
        auto code = static_cast<std::uint8_t>(c);
        if (code < 32)
            controlCode(code);
        else
            writeGlyph(code);
    }
}

// The redirected form of printText, printLine and writeWithoutFit: one write.
void Screen::writeRedirectedText(const Text& text, bool fitCheck, bool lineEnd) {
    redirectBuffer_.clear();
    const int column = state_.redirectedColumn;
    const std::size_t room =
        column > state_.width ? 0 : static_cast<std::size_t>(state_.width - (column - 1));
    if (fitCheck && text.size() > room && column != 1) redirectBuffer_ += "\r\n";
    for (char c : text) {
        if (c == '\n' || c == '\r')
            redirectBuffer_ += "\r\n";
        else
            redirectBuffer_ += c;
    }
    if (lineEnd) redirectBuffer_ += "\r\n";
    if (!redirectBuffer_.empty()) writeRedirected(redirectBuffer_);
}

void Screen::writeRedirected(std::string_view bytes) {
    int column = state_.redirectedColumn;
    for (char c : bytes) {
        if (c == '\r' || c == '\n')
            column = 1;
        else if (c == '\t')
            column = nextTabStop(column);
        else
            ++column;
        column = std::min(column, redirectedColumnLimit);
    }
    state_.redirectedColumn = column;
    out_.write(bytes);
}

void Screen::echoToPrinter(std::string_view bytes) {
    if (!state_.printerEcho || state_.outputRedirected) return;
    for (char c : bytes) {
        if (printer_.print(static_cast<std::uint8_t>(c))) continue;
        // Off first, so that the report of the failure reaches the screen
        // instead of failing on the printer again.
        state_.printerEcho = false;
        raiseError(errors::deviceIoError);
    }
}

void Screen::togglePrinterEcho() { state_.printerEcho = !state_.printerEcho; }

// Acts on a code below 32 inside a text.
void Screen::controlCode(std::uint8_t code) {
    switch (code) {
        case 7:
            ++bells_;
            break;
        case 9:
            // Blanks to the next tab stop, at least one; a tab stop past the
            // row's end is the row's end.
            do {
                writeGlyph(blank);
            } while (state_.cursorColumn <= state_.width &&
                     (state_.cursorColumn - 1) % tabWidth != 0);
            break;
        case 10:
        case 13:
            advance();
            break;
        case 11:
            state_.cursorRow = state_.windowTop;
            state_.cursorColumn = 1;
            break;
        case 12:
            clearWindowAndHome();
            break;
        case 28:
        case 29:
        case 30:
        case 31:
            stepCursor(code);
            break;
        default:
            writeGlyph(code);
            break;
    }
}

// One cell right, left, up or down; never scrolls, never leaves the window.
void Screen::stepCursor(std::uint8_t code) {
    // A pending wrap counts as standing in column W; any move drops it.
    int row = state_.cursorRow;
    int column = std::min(state_.cursorColumn, state_.width);
    switch (code) {
        case 28:
            if (column < state_.width) {
                ++column;
            } else {
                ++row;
                column = 1;
            }
            break;
        case 29:
            if (column > 1) {
                --column;
            } else {
                --row;
                column = state_.width;
            }
            break;
        case 30:
            --row;
            break;
        default:
            ++row;
            break;
    }
    // Moves along row H itself are allowed; everything else stays in the window.
    bool inWindow = row >= state_.windowTop && row <= state_.windowBottom;
    if (!inWindow && row != state_.cursorRow) return;
    state_.cursorRow = row;
    state_.cursorColumn = column;
}

// Any byte as its glyph; the control codes are the business of texts.
void Screen::putCharacter(std::uint8_t code) {
    firstOperation();
    writeGlyph(code);
}

// Writes one glyph at the cursor, taking a pending wrap first.
void Screen::writeGlyph(std::uint8_t code) {
    if (state_.cursorColumn > state_.width) advance();
    at(state_.cursorRow, state_.cursorColumn) = Cell{code, state_.textAttribute};
    ++state_.cursorColumn;
}

void Screen::lineAdvance() {
    firstOperation();
    advance();
}

// The cursor to column 1 of the next row of the window, scrolling at its bottom.
void Screen::advance() {
    state_.cursorColumn = 1;
    if (state_.cursorRow == state_.height) state_.cursorRow = state_.windowBottom;
    if (state_.cursorRow == state_.windowBottom)
        scrollUp();
    else
        ++state_.cursorRow;
}

void Screen::scrollWindowUp() {
    firstOperation();
    scrollUp();
}

// Moves the window's rows up by one; row H stays where it is.
void Screen::scrollUp() {
    const int width = state_.width;
    auto top = cells_.begin() + (state_.windowTop - 1) * width;
    auto bottom = cells_.begin() + state_.windowBottom * width;
    touchRows(state_.windowTop, state_.windowBottom);
    std::copy(top + width, bottom, top);
    blankRows(state_.windowBottom, state_.windowBottom, state_.fillAttribute);
}

void Screen::drawKeyLabelLine() {
    firstOperation();
    drawLabels();
}

void Screen::toggleKeyLabelLine() {
    firstOperation();
    state_.keyLabelLineShown = !state_.keyLabelLineShown;
    drawLabels();
}

// Row H: the key numbers 1..W/8, one every eight columns, or blanks.
void Screen::drawLabels() {
    if (!hasRowBelowWindow()) return;
    const int row = state_.height;
    if (!state_.keyLabelLineShown) {
        blankRows(row, row, state_.fillAttribute);
        return;
    }
    const std::uint8_t attribute = state_.textAttribute;
    blankRows(row, row, attribute);
    for (int key = 1; key <= state_.width / labelSpacing; ++key) {
        int column = labelSpacing * (key - 1) + 1;
        if (key >= 10)
            at(row, column++) = Cell{static_cast<std::uint8_t>('0' + key / 10), attribute};
        at(row, column) = Cell{static_cast<std::uint8_t>('0' + key % 10), attribute};
    }
}

// Puts the cursor at a row and column, raising error 5 outside the bounds.
void Screen::moveCursor(int row, int column) {
    bool inRange = row >= 0 && row <= 255 && column >= 0 && column <= 255;
    bool rowAllowed = (row >= state_.windowTop && row <= state_.windowBottom) ||
                      (row == state_.height && !state_.keyLabelLineShown);
    bool columnAllowed = column >= 1 && column <= state_.width;
    if (!inRange || !rowAllowed || !columnAllowed) raiseError(errors::illegalFunctionCall);
    firstOperation();
    state_.cursorRow = row;
    state_.cursorColumn = column;
}

int Screen::cursorRow() const {
    if (state_.cursorColumn <= state_.width) return state_.cursorRow;
    if (state_.cursorRow >= state_.windowBottom) return state_.windowBottom;
    return state_.cursorRow + 1;
}

int Screen::cursorColumn() const {
    return state_.cursorColumn > state_.width ? 1 : state_.cursorColumn;
}

void Screen::placeCursor(int row, int column) {
    firstOperation();
    state_.cursorRow = clampTo(row, 1, state_.height);
    state_.cursorColumn = clampTo(column, 1, state_.width + 1);
}

void Screen::showCursor(CursorShape shape) {
    firstOperation();
    state_.cursorShown = true;
    state_.cursorShape = shape;
}

void Screen::hideCursor() {
    firstOperation();
    state_.cursorShown = false;
}

// Counts a bell; the version moves too, so a renderer that skips unchanged
// frames still sends it.
void Screen::ringBell() {
    ++bells_;
    ++version_;
}

void Screen::endOfProgram() {
    if (!touched_) return;
    ++version_;
    state_.keyLabelLineShown = false;
    if (hasRowBelowWindow()) blankRows(state_.height, state_.height, state_.fillAttribute);
    // A pending wrap is shown in column W: moving on would scroll the window.
    state_.cursorColumn = std::min(state_.cursorColumn, state_.width);
    state_.cursorShown = true;
    state_.cursorShape = CursorShape::underline;
}

}  // namespace torvanel
