// The terminal: which one serves as the screen and keyboard, its settings,
// its size, and the descriptor the program draws through.
#pragma once

#include <termios.h>

#include <memory>
#include <string>
#include <string_view>

namespace torvanel {

// For bytes typed before raw mode was taken, under these input flags, what
// the terminal's input translation undid: an Enter that ICRNL made NL is CR
// again (and INLCR's swap undone).
std::string untranslateInput(std::string_view bytes, tcflag_t inputFlags);

// Whether the locale that LC_ALL, else LC_CTYPE, else LANG names (the first
// that is set and not empty; none: "C") has UTF-8 for its character set, as
// the codeset part of its name says ("C.UTF-8", "de_DE.utf8@euro"). Read from
// the names alone: loading the locale costs more than the whole first frame.
bool utf8LocaleNamed(const char* lcAll, const char* lcCtype, const char* lang);

// Writes the whole buffer, retried on EINTR and partial writes. Failures,
// EPIPE and ENOSPC among them, are not reported.
void writeAll(int fd, std::string_view bytes);

class Terminal {
public:
    // The controlling terminal, else the first of standard error, output and
    // input that is one; nullptr when there is none (headless).
    static std::unique_ptr<Terminal> open();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The descriptor the keys are read from, the settings are set on and the
    // screen is drawn through: the program's own open of the terminal,
    // non-blocking, so that a terminal that stops taking output never holds
    // the program and the shell's descriptors keep their flags.
    int fd() const { return fd_; }
    // False for TERM=dumb, and where no descriptor of our own could be had:
    // its keys are read but nothing is drawn on it.
    bool canDraw() const { return canDraw_; }
    // Whether fd() is the program's own open, which never blocks.
    bool ownDescriptor() const { return ownsFd_; }
    bool utf8() const { return utf8_; }
    // Whether the terminal may be asked for its cursor shape: the Linux
    // console would print the request, and GNU screen passes it on to the
    // terminal around it, which prints it.
    bool canAskCursorShape() const { return canAskCursorShape_; }
    // The shape to send back for the one the terminal told: kitty tells its
    // configured default as 1, a blinking block, which only 0 gives back.
    int shapeToRestore(int told) const { return told == 1 && kitty_ ? 0 : told; }
    // The DECSCUSR parameter that gives this terminal its default shape back
    // where it cannot tell the shape it had: 0 means the default to most,
    // a blinking block to rxvt-unicode and to GNU screen.
    int defaultShapeForm() const { return defaultShapeForm_; }
    // False while another process group holds the terminal (a background job).
    bool foreground() const;

    // Columns and rows; {0, 0} when unknown.
    struct Size {
        int columns = 0, rows = 0;
    };
    Size size() const;

    // Raw mode for the run: no canonical input, no echo, no signals from
    // keys, no flow control, no CR/NL translation, no output processing.
    // Called again while raw, it puts the raw settings back.
    void enterRaw();
    // The settings found at start, exactly, at once: neither waiting for
    // output that may never drain nor dropping input given back.
    void restore();
    bool raw() const { return raw_; }

    // Puts bytes back into the terminal's input for whoever reads next, as
    // if typed after the end: under the settings found at start but without
    // echo, signals or flow control, so that the line discipline makes lines
    // of them as the next reader expects. restore() follows. Returns false
    // when the kernel refuses.
    bool giveBack(std::string_view bytes);
    // How many bytes waited in the terminal's input when raw mode was last
    // taken: typed under the settings found at start.
    std::size_t typedBeforeRaw() const { return typedBeforeRaw_; }
    // The input flags of the settings found at start, which restore() puts back.
    tcflag_t savedInputFlags() const { return haveSaved_ ? saved_.c_iflag : 0; }
    // The settings found at start; null where there were none.
    const termios* savedSettings() const { return haveSaved_ ? &saved_ : nullptr; }

private:
    Terminal(int fd, bool ownsFd);
    int fd_;
    bool ownsFd_;
    bool canDraw_ = true;
    bool utf8_ = false;
    bool canAskCursorShape_ = true;
    bool kitty_ = false;
    int defaultShapeForm_ = 0;
    bool haveSaved_ = false;
    bool raw_ = false;
    std::size_t typedBeforeRaw_ = 0;
    termios saved_{};
    termios rawSettings_{};
};

}  // namespace torvanel
