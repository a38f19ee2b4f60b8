// The terminal: settings, size and the descriptor for drawing.
#include "platform/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/signals.h"

namespace torvanel {

namespace {

// Our own open of a terminal, so that it may be non-blocking without
// touching the flags of anyone else's descriptor: the listener copes with
// EAGAIN, and drawing never waits for the terminal.
constexpr int ownFlags = O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;

// A terminal reached through a standard stream, opened anew.
int reopen(int fd) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    int own = ::open(path.c_str(), ownFlags);
    if (own >= 0) return own;
    char name[256];
    if (ttyname_r(fd, name, sizeof name) == 0) return ::open(name, ownFlags);
    return -1;
}

}  // namespace

bool utf8LocaleNamed(const char* lcAll, const char* lcCtype, const char* lang) {
    const char* name = "C";
    for (const char* candidate : {lcAll, lcCtype, lang}) {
        if (candidate && *candidate) {
            name = candidate;
            break;
        }
    }
    const std::string_view full(name);
    const std::size_t dot = full.find('.');
    if (dot == std::string_view::npos) return false;
    std::string_view codeset = full.substr(dot + 1);
    codeset = codeset.substr(0, codeset.find('@'));
    // Compared as the C library compares codesets: letters and digits alone,
    // in any case.
    std::string folded;
    for (char c : codeset) {
        if (c >= 'A' && c <= 'Z')
            folded += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            folded += c;
    }
    return folded == "utf8";
}

std::unique_ptr<Terminal> Terminal::open() {
    int fd = ::open("/dev/tty", ownFlags);
    bool owns = fd >= 0;
    for (int candidate : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
        if (fd >= 0) break;
        if (!isatty(candidate)) continue;
        fd = reopen(candidate);
        owns = fd >= 0;
        // Without a descriptor of our own its keys are still read, but
        // nothing is drawn on it: a blocking write could hold the program.
        if (!owns) fd = candidate;
    }
    if (fd < 0) return nullptr;
    auto terminal = std::unique_ptr<Terminal>(new Terminal(fd, owns));
    const char* term = std::getenv("TERM");
    terminal->canDraw_ = owns && !(term != nullptr && std::strcmp(term, "dumb") == 0);
    terminal->utf8_ =
        utf8LocaleNamed(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
    const std::string_view name = term != nullptr ? term : "";
    // tmux also calls itself screen; it answers what it can and takes 0.
    const bool gnuScreen = name.starts_with("screen") && std::getenv("TMUX") == nullptr;
    terminal->canAskCursorShape_ = !name.starts_with("linux") && !gnuScreen;
    // Their default, a steady block, is 2: 0 gives them a blinking one.
    if (name.starts_with("rxvt") || gnuScreen) terminal->defaultShapeForm_ = 2;
    terminal->kitty_ = name == "xterm-kitty" || std::getenv("KITTY_WINDOW_ID") != nullptr;
    return terminal;
}

Terminal::Terminal(int fd, bool ownsFd) : fd_(fd), ownsFd_(ownsFd) {
    if (tcgetattr(fd_, &saved_) == 0) haveSaved_ = true;
}

Terminal::~Terminal() {
    restore();
    if (ownsFd_) ::close(fd_);
}

bool Terminal::foreground() const {
    // A terminal that is not our controlling one has no foreground group for
    // us (ENOTTY): it is ours to use.
    pid_t group = tcgetpgrp(fd_);
    return group < 0 || group == getpgrp();
}

Terminal::Size Terminal::size() const {
    winsize ws{};
    if (ioctl(fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {};
    return {ws.ws_col, ws.ws_row};
}

void Terminal::enterRaw() {
    if (!haveSaved_) return;
    if (raw_) {
        // Stopped from outside and continued, someone may have changed them.
        tcsetattr(fd_, TCSANOW, &rawSettings_);
        return;
    }
    termios t = saved_;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    // The descriptor shared with the shell stays blocking: there a read
    // returns at once with nothing when another reader took the bytes that
    // were waiting.
    t.c_cc[VMIN] = ownsFd_ ? 1 : 0;
    t.c_cc[VTIME] = 0;
    // TCSANOW: output processing applies as bytes are written, so what the
    // shell wrote before keeps its line ends, and a stopped terminal cannot
    // hold the start.
    if (tcsetattr(fd_, TCSANOW, &t) == 0) {
        rawSettings_ = t;
        raw_ = true;
        int waiting = 0;
        typedBeforeRaw_ = ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0
                              ? static_cast<std::size_t>(waiting)
                              : 0;
    }
}

void Terminal::restore() {
    if (!raw_) return;
    // TCSANOW: output that a stopped terminal does not take must not hold
    // the end, and keys given back to the input must stay there.
    while (tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
    raw_ = false;
}

std::string untranslateInput(std::string_view bytes, tcflag_t inputFlags) {
    std::string out(bytes);
    if (inputFlags & IGNCR) return out;
    for (char& c : out) {
        if (c == '\n' && (inputFlags & ICRNL)) {
            c = '\r';
        } else if (c == '\r' && (inputFlags & ICRNL) && (inputFlags & INLCR)) {
            c = '\n';
        }
    }
    return out;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EFBIG) passOnFileSizeSignal();
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool Terminal::giveBack(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (haveSaved_ && raw_) {
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ISIG);
        quiet.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
        tcsetattr(fd_, TCSANOW, &quiet);
    }
    for (char c : bytes)
        if (ioctl(fd_, TIOCSTI, &c) != 0) return false;
    return true;
}

}  // namespace torvanel
