// A terminal emulator for tests: libvterm fed with the bytes a renderer
// produced, read back cell by cell. Rows and columns count from 1.
#pragma once

#include <vterm.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace torvanel {

// Feeds bytes through libvterm's parser and exposes the resulting grid. feed() updates the cells
// and, within the same call, fires the static callbacks, which record cursor properties, bells and
// scrolled rows in members. The readers then translate 1-based positions to libvterm's 0-based
// ones. The object's address is registered with libvterm as the callbacks' user pointer, so it
// must stay where it was built.
class VtermScreen {
public:
    VtermScreen(int rows, int columns) : vt_(vterm_new(rows, columns)) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        // Static because libvterm keeps the pointer and does not copy the table. One table serves
        // every instance, since `this` travels separately; callbacks left null are skipped.
        static const VTermScreenCallbacks callbacks = [] {
            VTermScreenCallbacks c{};
            c.settermprop = &VtermScreen::onTermProp;
            c.bell = &VtermScreen::onBell;
            c.sb_pushline = &VtermScreen::onPushLine;
            return c;
        }();
        vterm_screen_set_callbacks(screen_, &callbacks, this);
        // The reset reports the initial cursor properties through onTermProp, so it comes after
        // the callbacks are set. The member defaults are already in place by then.
        vterm_screen_reset(screen_, 1);
    }
    // Frees the screen too: screen_ belongs to vt_ and has no release of its own.
    ~VtermScreen() { vterm_free(vt_); }
    // A copy would free vt_ twice, and the callbacks would go on updating the original.
    VtermScreen(const VtermScreen&) = delete;
    VtermScreen& operator=(const VtermScreen&) = delete;

    // The parser keeps its state between calls, so an escape sequence may be split across two
    // feeds.
    void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    // cell(1, 1) reads libvterm's {0, 0}. Off the grid, c stays zeroed, which glyph() turns into a
    // blank.
    VTermScreenCell cell(int row, int column) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &c);
        return c;
    }

    // The cell's character as UTF-8; an empty cell reads as a blank.
    std::string glyph(int row, int column) const {
        // Only the base character is read; combining marks sit in the later entries of chars.
        const std::uint32_t code = cell(row, column).chars[0];
        return code == 0 ? std::string(" ") : utf8(code);
    }

    // Counts cells, not bytes: trailing blanks are kept, and non-ASCII glyphs make the string
    // longer than `columns`.
    std::string rowText(int row, int columns) const {
        std::string text;
        for (int column = 1; column <= columns; ++column) text += glyph(row, column);
        return text;
    }

    int cursorRow() const { return cursor().row + 1; }
    int cursorColumn() const { return cursor().col + 1; }
    bool cursorVisible() const { return cursorVisible_; }
    int cursorShape() const { return cursorShape_; }  // VTERM_PROP_CURSORSHAPE_*
    int bells() const { return bells_; }
    // Rows the terminal scrolled off its top by itself.
    int scrolledLines() const { return scrolledLines_; }

    // The lead byte carries the top bits and each following byte six more. U+20AC takes the
    // three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
    static std::string utf8(std::uint32_t code) {
        std::string out;
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return out;
    }

private:
    VTermPos cursor() const {
        VTermPos pos{};
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
        return pos;
    }

    // VTermValue is a union, so prop decides which member may be read. Properties not tracked here
    // also return 1, because libvterm stores a new value only when the callback accepts it.
    static int onTermProp(VTermProp prop, VTermValue* value, void* user) {
        auto* self = static_cast<VtermScreen*>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) self->cursorVisible_ = value->boolean != 0;
        if (prop == VTERM_PROP_CURSORSHAPE) self->cursorShape_ = value->number;
        return 1;
    }
    static int onBell(void* user) {
        ++static_cast<VtermScreen*>(user)->bells_;
        return 1;
    }
    static int onPushLine(int, const VTermScreenCell*, void* user) {
        ++static_cast<VtermScreen*>(user)->scrolledLines_;
        return 1;
    }

    VTerm* vt_;
    VTermScreen* screen_;
    bool cursorVisible_ = true;
    int cursorShape_ = VTERM_PROP_CURSORSHAPE_BLOCK;
    int bells_ = 0;
    int scrolledLines_ = 0;
};

}  // namespace torvanel
