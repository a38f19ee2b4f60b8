// A terminal emulator for tests: libvterm fed with the bytes a program or a
// renderer produced, read back cell by cell, with the properties and events
// that output changes. Rows and columns count from 1.
#pragma once

#include <vterm.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/utf8.h"

namespace torvanel::testing_support {

class VtermScreen {
public:
    // Optional; set them before the first feed.
    struct Hooks {
        // What the terminal sends back: answers to requests, encoded keys.
        // Without it they are dropped.
        std::function<void(std::string_view)> output;
        // A line that left the top of the screen, as it was.
        std::function<void(const VTermScreenCell* cells, int count)> pushedLine;
        // Cells that changed: rows and columns from 0, the ends excluded.
        std::function<void(VTermRect)> damage;
    };

    // altScreen: the terminal keeps a second screen, as xterm does.
    VtermScreen(int rows, int columns, bool altScreen = false)
        : vt_(vterm_new(rows, columns)), rows_(rows), columns_(columns) {
        vterm_set_utf8(vt_, 1);
        vterm_output_set_callback(vt_, &VtermScreen::onOutput, this);
        screen_ = vterm_obtain_screen(vt_);
        static const VTermScreenCallbacks callbacks = [] {
            VTermScreenCallbacks c{};
            c.damage = &VtermScreen::onDamage;
            c.settermprop = &VtermScreen::onTermProp;
            c.bell = &VtermScreen::onBell;
            c.sb_pushline = &VtermScreen::onPushLine;
            return c;
        }();
        vterm_screen_set_callbacks(screen_, &callbacks, this);
        if (altScreen) vterm_screen_enable_altscreen(screen_, 1);
        vterm_screen_reset(screen_, 1);
    }
    ~VtermScreen() { vterm_free(vt_); }
    VtermScreen(const VtermScreen&) = delete;
    VtermScreen& operator=(const VtermScreen&) = delete;

    Hooks hooks;

    void feed(std::string_view bytes) {
        if (!bytes.empty()) vterm_input_write(vt_, bytes.data(), bytes.size());
    }
    // Keys as the terminal encodes them in the modes the program has set;
    // the bytes go to the output hook.
    void key(VTermKey key, VTermModifier modifiers) { vterm_keyboard_key(vt_, key, modifiers); }
    void character(std::uint32_t code, VTermModifier modifiers) {
        vterm_keyboard_unichar(vt_, code, modifiers);
    }

    // A hard reset, as of a terminal that starts anew, with the counts.
    void reset() {
        vterm_screen_reset(screen_, 1);
        cursorVisible_ = true;
        cursorShape_ = VTERM_PROP_CURSORSHAPE_BLOCK;
        bells_ = 0;
        scrolledLines_ = 0;
    }
    // The window changed size: the emulator keeps what fits, as a real one.
    // Lines it pushes off the top for that are not counted as scrolled.
    void resize(int rows, int columns) {
        const int scrolled = scrolledLines_;
        rows_ = rows;
        columns_ = columns;
        vterm_set_size(vt_, rows, columns);
        scrolledLines_ = scrolled;
    }
    int rows() const { return rows_; }
    int columns() const { return columns_; }

    // Outside the screen, a cell reads as empty.
    VTermScreenCell cell(int row, int column) const {
        VTermScreenCell c{};
        if (row >= 1 && row <= rows_ && column >= 1 && column <= columns_)
            vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &c);
        return c;
    }

    // The cell's first character as UTF-8; an empty cell reads as a blank.
    std::string glyph(int row, int column) const {
        const std::uint32_t code = cell(row, column).chars[0];
        return code == 0 ? std::string(" ") : utf8(code);
    }

    std::string rowText(int row, int columns) const {
        std::string text;
        for (int column = 1; column <= columns; ++column) text += glyph(row, column);
        return text;
    }

    // count cells from row, column, as UTF-8 with every character of a
    // cell, a wide glyph once; empty cells read as blanks.
    std::string text(int row, int column, int count) const {
        std::vector<VTermScreenCell> cells;
        for (int c = column; c < column + count && c <= columns_; ++c)
            cells.push_back(cell(row, c));
        return cellsText(cells.data(), static_cast<int>(cells.size()));
    }

    // The same for a line that libvterm hands over.
    static std::string cellsText(const VTermScreenCell* cells, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            const VTermScreenCell& c = cells[i];
            if (c.chars[0] == static_cast<std::uint32_t>(-1))
                continue;  // right half of a wide glyph
            if (c.chars[0] == 0) {
                out += ' ';
                continue;
            }
            for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k]; ++k)
                appendUtf8(out, c.chars[k]);
            if (c.width > 1) i += c.width - 1;
        }
        return out;
    }

    int cursorRow() const { return cursor().row + 1; }
    int cursorColumn() const { return cursor().col + 1; }
    bool cursorVisible() const { return cursorVisible_; }
    bool cursorBlink() const { return cursorBlink_; }
    int cursorShape() const { return cursorShape_; }  // VTERM_PROP_CURSORSHAPE_*
    bool altScreen() const { return altScreen_; }
    int bells() const { return bells_; }
    // Rows the terminal scrolled off its top by itself.
    int scrolledLines() const { return scrolledLines_; }

private:
    VTermPos cursor() const {
        VTermPos pos{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
        return pos;
    }

    static void onOutput(const char* bytes, std::size_t length, void* user) {
        auto* self = static_cast<VtermScreen*>(user);
        if (self->hooks.output) self->hooks.output(std::string_view(bytes, length));
    }
    static int onDamage(VTermRect rect, void* user) {
        auto* self = static_cast<VtermScreen*>(user);
        if (self->hooks.damage) self->hooks.damage(rect);
        return 1;
    }
    static int onTermProp(VTermProp prop, VTermValue* value, void* user) {
        auto* self = static_cast<VtermScreen*>(user);
        switch (prop) {
            case VTERM_PROP_CURSORVISIBLE:
                self->cursorVisible_ = value->boolean != 0;
                break;
            case VTERM_PROP_CURSORBLINK:
                self->cursorBlink_ = value->boolean != 0;
                break;
            case VTERM_PROP_CURSORSHAPE:
                self->cursorShape_ = value->number;
                break;
            case VTERM_PROP_ALTSCREEN:
                self->altScreen_ = value->boolean != 0;
                break;
            default:
                break;
        }
        return 1;
    }
    static int onBell(void* user) {
        ++static_cast<VtermScreen*>(user)->bells_;
        return 1;
    }
    static int onPushLine(int count, const VTermScreenCell* cells, void* user) {
        auto* self = static_cast<VtermScreen*>(user);
        ++self->scrolledLines_;
        if (self->hooks.pushedLine) self->hooks.pushedLine(cells, count);
        return 1;
    }

    VTerm* vt_;
    VTermScreen* screen_;
    int rows_, columns_;
    bool cursorVisible_ = true;
    bool cursorBlink_ = true;
    int cursorShape_ = VTERM_PROP_CURSORSHAPE_BLOCK;
    bool altScreen_ = false;
    int bells_ = 0;
    int scrolledLines_ = 0;
};

}  // namespace torvanel::testing_support
