// The program on a Linux terminal.
#include "app/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/text.h"
#include "platform/process.h"

namespace torvanel {

namespace {

constexpr auto keyPromptPause = std::chrono::milliseconds(200);

int clampSize(int value, int fallback) {
    if (value <= 0) return fallback;
    return std::clamp(value, 1, 255);
}

}  // namespace

Screen::Setup Session::screenSetup(Terminal::Size size, bool outputRedirected) {
    Screen::Setup setup;
    setup.outputRedirected = outputRedirected;
    setup.width = clampSize(size.columns, 80);
    setup.height = clampSize(size.rows, 25);
    return setup;
}

Session::Session(std::string rawTail)
    : rawTail_(std::move(rawTail)),
      terminal_(Terminal::open()),
      startSize_(terminal_ ? terminal_->size() : Terminal::Size{}),
      drawing_(terminal_ != nullptr && terminal_->canDraw()),
      outputRedirected_(!isatty(STDOUT_FILENO)),
      inputRedirected_(!isatty(STDIN_FILENO)),
      listener_(terminal_ ? terminal_->fd() : -1, terminal_ && terminal_->utf8(), rules_, records_,
                queue_, waker_),
      screen_(screenSetup(startSize_, outputRedirected_), *this, *this),
      renderer_(Renderer::Options{terminal_ && terminal_->utf8()}),
      trap_(records_, *this),
      line_(screen_, *this, *this, inputRedirected_),
      frame_(*this),
      program_(Services{screen_, trap_, line_, clock_, *this}, rawTail_) {
    renderer_.setTerminalSize(startSize_.columns, startSize_.rows);
    using S = Frame::StartStep;
    using E = Frame::EndStep;
    frame_.setStartStep(S::traps, [] { installCrashHandlers(); });
    frame_.setEndStep(E::traps, [] { removeCrashHandlers(); });
    frame_.setStartStep(S::streamsAndBreak, [this] {
        // Started as a background job: leave the terminal to the shell until
        // the job is brought to the foreground.
        released_ = true;
        takeTerminal();
    });
    frame_.setEndStep(E::breakChecking, [this] {
        if (terminal_) terminal_->restore();
    });
    frame_.setStartStep(S::eventTraps, [this] {
        trap_.resetEventTraps();
        // Without its descriptors or its thread no key and no signal could
        // ever reach the program: a console it cannot set up.
        if (!waker_.ready() || !listener_.start()) raiseError(errors::startupOutOfMemory);
    });
    frame_.setEndStep(E::suspendDispatch, [this] { trap_.suspendDispatch(); });
    frame_.setEndStep(E::screen, [this] {
        if (!screen_.touched()) return;
        screen_.endOfProgram();
        if (drawing_ && !released_) terminal_->write(renderer_.finish(screen_));
    });
    frame_.setEndStep(E::keyboard, [this] { giveBackKeys(); });
}

Session::~Session() {
    listener_.stop();
    if (printerFd_ >= 0) close(printerFd_);
}

ExitStatus Session::run() {
    warnOfTargetThatCannotMatch();
    return frame_.startProgram([this] { program_.runProgram(); });
}

// With no terminal at all (cron, CI, setsid) nobody sees the status line and
// F10 cannot reach the program, so a target that can never match would hold
// the job for ever without a word. The wait itself stays as it is.
void Session::warnOfTargetThatCannotMatch() const {
    if (terminal_) return;
    Text target = commandTail(rawTail_);
    if (textEquals(target, "H") || textEquals(target, "/H") || canMatchClock(target)) return;
    writeAll(STDERR_FILENO, targetNeverMatchesLine(target));
}

void Session::giveBackKeys() {
    std::string rest = listener_.stop();
    std::string bytes = queue_.takeRawBytes();
    bytes += rest;
    // Raw mode is still in force, so nothing given back is echoed or turned
    // into a signal; it does not translate either, so the bytes are first put
    // as the restored settings would have taken them typed after the end.
    // Where the kernel refuses, the keys are dropped.
    if (terminal_ && !bytes.empty())
        terminal_->giveBack(translateInput(bytes, terminal_->savedInputFlags()));
}

void Session::flush() {
    // A background job brought to the foreground gets no signal: look again
    // before every wait.
    if (released_) takeTerminal();
    if (!drawing_ || released_) return;
    std::string bytes = renderer_.frame(screen_);
    if (!bytes.empty()) terminal_->write(bytes);
}

void Session::togglePrinterEcho() { screen_.togglePrinterEcho(); }

void Session::waitForNews() {
    flush();
    waker_.wait(std::chrono::nanoseconds(-1));
}

void Session::consoleRequests(unsigned bits) {
    if (bits & consoleRequest::terminate)
        endOnSignal(records_.terminateSignal.load(std::memory_order_acquire));
    // The report says why the program ended; no key can answer a prompt.
    if (bits & consoleRequest::listenerFailed) raiseError(errors::deviceIoError);
    if (bits & consoleRequest::suspend) suspend();
    if (bits & consoleRequest::repaint) repaint();
    if (bits & consoleRequest::bell) screen_.ringBell();
}

void Session::suspend() {
    // Give the terminal back as at the end, stop, and take it again when
    // continued in the foreground.
    releaseTerminal();
    kill(getpid(), SIGSTOP);
    takeTerminal();
}

void Session::releaseTerminal() {
    if (!terminal_ || released_) return;
    if (drawing_ && screen_.touched()) {
        flush();
        terminal_->write(renderer_.finish(screen_));
    }
    terminal_->restore();
    released_ = true;
}

void Session::takeTerminal() {
    if (!terminal_ || !released_ || !terminal_->foreground()) return;
    terminal_->enterRaw();
    released_ = false;
    redraw();
}

// Resized, or continued after a stop that did not come through suspend().
void Session::repaint() {
    if (!terminal_) return;
    if (released_) return takeTerminal();
    if (!terminal_->foreground()) return releaseTerminal();
    terminal_->enterRaw();  // someone may have changed the settings meanwhile
    redraw();
}

// Draws the whole screen anew at the terminal's present size.
void Session::redraw() {
    auto size = terminal_->size();
    renderer_.setTerminalSize(size.columns, size.rows);
    renderer_.invalidate();
    if (screen_.touched()) flush();
}

bool Session::keyWaiting() { return !queue_.empty(); }

Stroke Session::waitForKey() {
    for (;;) {
        trap_.takeRecords();
        if (auto stroke = queue_.tryPop()) return std::move(*stroke);
        flush();
        waker_.wait(std::chrono::nanoseconds(-1));
    }
}

void Session::writeText(std::string_view text) { screen_.writeWithoutFit(Text(text)); }

void Session::writeLineEnd() { screen_.writeLineEnd(); }

bool Session::bothStreamsAreConsole() const { return !outputRedirected_ && !inputRedirected_; }

bool Session::keysCanArrive() const { return !listener_.failed(); }

void Session::pauseBriefly() {
    flush();
    auto until = std::chrono::steady_clock::now() + keyPromptPause;
    for (;;) {
        trap_.takeRecords();
        auto left = until - std::chrono::steady_clock::now();
        if (left <= left.zero()) return;
        waker_.wait(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
}

void Session::discardKeys() {
    trap_.takeRecords();
    queue_.clear();
}

void Session::waitForAnyKey() { waitForKey(); }

void Session::writeLowLevel(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

bool Session::rest(std::chrono::nanoseconds timeout) {
    flush();
    waker_.wait(timeout);
    // Ordinary keys wake the waker too; only news cuts a rest short.
    return records_.eventNews.load(std::memory_order_acquire);
}

void Session::write(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

std::optional<std::uint8_t> Session::readByte() {
    for (;;) {
        // Wait for standard input or for news, so that a signal still ends a
        // read from a pipe that never closes. The display is brought up to
        // date only before a wait, not for every byte of a file.
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
        int n = poll(fds, 2, 0);
        if (n == 0) {
            flush();
            n = poll(fds, 2, -1);
        }
        if (n < 0 && errno != EINTR) return std::nullopt;
        if (fds[1].revents & POLLIN) {
            waker_.wait(std::chrono::nanoseconds(0));
            trap_.takeRecords();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            if (fds[0].revents & POLLNVAL) return std::nullopt;  // standard input closed
            std::uint8_t byte = 0;
            ssize_t got = ::read(STDIN_FILENO, &byte, 1);
            if (got == 1) return byte;
            if (got < 0 && errno == EINTR) continue;
            return std::nullopt;
        }
    }
}

bool Session::print(std::uint8_t byte) {
    if (printerFd_ < 0) {
        for (const char* path : {"/dev/lp0", "/dev/usb/lp0"}) {
            printerFd_ = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (printerFd_ >= 0) break;
        }
        if (printerFd_ < 0) return false;
    }
    ssize_t n;
    do {
        n = ::write(printerFd_, &byte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

}  // namespace torvanel
