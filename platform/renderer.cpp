// Renderer: turns the screen model into terminal output. It keeps a copy of
// what the terminal shows, so each frame sends only the cells that differ,
// with the cheapest cursor moves, in one buffer for one write.
#include "platform/renderer.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/terminal_modes.h"

namespace torvanel {

namespace {

// PC colour numbers (blue = 1, red = 4) to ANSI ones (red = 1, blue = 4).
constexpr std::array<int, 8> ansiColour = {0, 4, 2, 6, 1, 5, 3, 7};

// Cursor position sequence; the parameters left out default to 1.
void appendMove(std::string& out, int row, int column) {
    out += "\x1b[";
    if (row != 1 || column != 1) out += std::to_string(row);
    if (column != 1) {
        out += ';';
        out += std::to_string(column);
    }
    out += 'H';
}

std::size_t moveLength(int row, int column) {
    std::string move;
    appendMove(move, row, column);
    return move.size();
}

// SGR for a PC attribute. Light grey on black is the terminal's own default
// colours and black on light grey its reverse, so the user's theme holds for
// both; other pairs get explicit colours.
void appendAttribute(std::string& out, std::uint8_t attribute) {
    if (attribute == defaultAttribute) {
        out += "\x1b[0m";
        return;
    }
    const int foreground = attribute & 0x07;
    const int background = (attribute >> 4) & 0x07;
    out += "\x1b[0";
    if (attribute & 0x08) out += ";1";
    if (attribute & 0x80) out += ";5";
    if (foreground == 7 && background == 0) {
        // default colours
    } else if (foreground == 0 && background == 7) {
        out += ";7";
    } else {
        out += ";3";
        out += static_cast<char>('0' + ansiColour[static_cast<std::size_t>(foreground)]);
        out += ";4";
        out += static_cast<char>('0' + ansiColour[static_cast<std::size_t>(background)]);
    }
    out += 'm';
}

}  // namespace

void Renderer::setTerminalSize(int columns, int rows) {
    columns = std::max(columns, 0);
    rows = std::max(rows, 0);
    if (columns != columns_ || rows != rows_) valid_ = false;
    columns_ = columns;
    rows_ = rows;
}

void Renderer::invalidate() { valid_ = false; }

// The cell as the terminal shows it: bytes with the same glyph compare equal.
Cell Renderer::displayed(Cell cell) const {
    if (options_.utf8) {
        if (cell.character == 0) cell.character = ' ';
    } else if (cell.character < 0x20 || cell.character > 0x7E) {
        cell.character = '?';
    }
    return cell;
}

void Renderer::moveTo(std::string& out, int row, int column) {
    if (row == termRow_ && column == termColumn_) return;
    appendMove(out, row, column);
    termRow_ = row;
    termColumn_ = column;
}

void Renderer::writeCell(std::string& out, int row, int column, Cell cell) {
    if (cell.attribute != attributeSent_) {
        appendAttribute(out, cell.attribute);
        attributeSent_ = cell.attribute;
    }
    if (options_.utf8) {
        out += cp437Utf8(cell.character);
    } else {
        out += static_cast<char>(cell.character);
    }
    shown_[static_cast<std::size_t>((row - 1) * shownWidth_ + (column - 1))] = cell;
    // After the terminal's last column the terminal defers its wrap; where
    // the next glyph would land is then up to the terminal, so forget it.
    if (column >= terminalColumns_) {
        termRow_ = 0;
        termColumn_ = 0;
    } else {
        termColumn_ = column + 1;
    }
}

void Renderer::drawCells(const Screen& screen, std::string& out) {
    const int width = screen.width();
    const int height = screen.height();
    terminalColumns_ = columns_ > 0 ? columns_ : width;
    const int terminalRows = rows_ > 0 ? rows_ : height;
    visibleColumns_ = std::min(width, terminalColumns_);
    visibleRows_ = std::min(height, terminalRows);

    if (width != shownWidth_ || height != shownHeight_) valid_ = false;
    if (!valid_) {
        out += "\x1b[0m\x1b[H\x1b[2J";
        attributeSent_ = defaultAttribute;
        termRow_ = 1;
        termColumn_ = 1;
        shownWidth_ = width;
        shownHeight_ = height;
        shown_.assign(static_cast<std::size_t>(width * height), Cell{});
        shownStamps_.assign(static_cast<std::size_t>(height + 1), 0);
        valid_ = true;
    }

    auto changed = [&](int row, int column) {
        return displayed(screen.cell(row, column)) !=
               shown_[static_cast<std::size_t>((row - 1) * width + (column - 1))];
    };

    for (int row = 1; row <= visibleRows_; ++row) {
        // A row the model has not touched since it was last compared is shown.
        if (screen.rowStamp(row) == shownStamps_[static_cast<std::size_t>(row)]) continue;
        shownStamps_[static_cast<std::size_t>(row)] = screen.rowStamp(row);
        int column = 1;
        while (column <= visibleColumns_) {
            if (!changed(row, column)) {
                ++column;
                continue;
            }
            moveTo(out, row, column);
            writeCell(out, row, column, displayed(screen.cell(row, column)));
            ++column;
            // Extend the run over short gaps of unchanged cells when
            // rewriting them costs fewer bytes than a cursor move.
            while (column <= visibleColumns_) {
                if (changed(row, column)) {
                    writeCell(out, row, column, displayed(screen.cell(row, column)));
                    ++column;
                    continue;
                }
                int next = column;
                while (next <= visibleColumns_ && !changed(row, next)) ++next;
                if (next > visibleColumns_) break;
                std::size_t gapBytes = 0;
                bool sameAttribute = true;
                for (int c = column; c < next && sameAttribute; ++c) {
                    const Cell cell = displayed(screen.cell(row, c));
                    sameAttribute = cell.attribute == attributeSent_;
                    gapBytes += options_.utf8 ? cp437Utf8(cell.character).size() : 1;
                }
                if (!sameAttribute || gapBytes >= moveLength(row, next)) break;
                for (; column < next; ++column) {
                    writeCell(out, row, column, displayed(screen.cell(row, column)));
                }
            }
        }
    }
}

// One BEL for every bell, so three refused keys sound three times; a pasted
// line of refused keys must not flood the terminal, hence the cap.
void Renderer::sendBell(const Screen& screen, std::string& out) {
    constexpr std::uint64_t maxBellsPerFrame = 4;
    out.append(static_cast<std::size_t>(std::min(screen.bells() - bellsSent_, maxBellsPerFrame)),
               '\a');
    bellsSent_ = screen.bells();
}

std::string Renderer::frame(const Screen& screen) {
    // Nothing has been drawn before the first screen operation: the terminal
    // keeps what it shows until then.
    if (!screen.touched()) {
        std::string out;
        sendBell(screen, out);
        return out;
    }
    const ScreenState& state = screen.state();
    const int shape = state.cursorShape == CursorShape::underline ? 4 : 6;
    if (started_ && valid_ && screen.version() == versionShown_ && screen.bells() == bellsSent_ &&
        state.cursorShown == cursorShown_ && (!state.cursorShown || shape == shapeSent_) &&
        screen.width() == shownWidth_ && screen.height() == shownHeight_ &&
        (keyboardFlags_ == 0 || keyboardPushed_)) {
        return {};
    }

    std::string out;
    if (!started_) {
        out += hideCursorSequence;
        cursorShown_ = false;
        started_ = true;
        if (options_.askKeyboardProtocol) {
            out += keyboardQuery;
            ++attributeRequests_;
        }
        // A terminal that knows no such request prints it as text at the
        // cursor: here the clear that follows wipes it out, as it does with
        // whatever else the queries may leave.
        if (options_.askCursorShape) {
            out += cursorShapeRequest;
            ++attributeRequests_;
        }
    } else if (!state.cursorShown && cursorShown_) {
        out += hideCursorSequence;
        cursorShown_ = false;
    }
    if (keyboardFlags_ != 0 && !keyboardPushed_) {
        appendKeyboardPush(out, keyboardFlags_);
        keyboardPushed_ = true;
    }
    drawCells(screen, out);

    // The terminal's cursor follows the model's even while hidden, so that
    // whatever reads the terminal's cursor finds it where the program keeps it.
    const int row = std::clamp(state.cursorRow, 1, visibleRows_);
    const int column = std::clamp(std::min(state.cursorColumn, screen.width()), 1, visibleColumns_);
    moveTo(out, row, column);
    if (state.cursorShown) {
        if (shape != shapeSent_) {
            out += "\x1b[";
            out += static_cast<char>('0' + shape);
            out += " q";
            shapeSent_ = shape;
        }
        if (!cursorShown_) {
            out += showCursorSequence;
            cursorShown_ = true;
        }
    }
    sendBell(screen, out);
    versionShown_ = screen.version();
    return out;
}

std::string Renderer::finish(const Screen& screen) {
    if (!started_ && !screen.touched()) return {};
    std::string out;
    if (!started_) {
        out += hideCursorSequence;
        cursorShown_ = false;
        started_ = true;
    }
    drawCells(screen, out);
    sendBell(screen, out);
    versionShown_ = screen.version();

    const ScreenState& state = screen.state();
    const int row = std::clamp(state.cursorRow, 1, visibleRows_);
    const int column = std::clamp(std::min(state.cursorColumn, screen.width()), 1, visibleColumns_);
    std::string move;
    appendMove(move, row, column);
    appendDisplayUndo(out, modes(), move);
    keyboardPushed_ = false;
    attributeSent_ = defaultAttribute;
    shapeSent_ = -1;
    termRow_ = row;
    termColumn_ = column;
    cursorShown_ = true;
    return out;
}

}  // namespace torvanel
