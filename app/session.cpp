// The program on a Linux terminal.
#include "app/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "app/text.h"
#include "platform/process.h"

namespace torvanel {

namespace {

constexpr auto keyPromptPause = std::chrono::milliseconds(200);
// How long the last output is offered at the end, counted from the last time
// the terminal or the reader took some: one that has stopped gets nothing.
constexpr auto endOffer = std::chrono::milliseconds(100);
// How long the end waits for the terminal's answer about its cursor shape.
constexpr auto replyWait = std::chrono::milliseconds(100);
// Redirected output waiting for a reader that has fallen behind.
constexpr std::size_t stdoutLimit = 64 * 1024;
// Redirected input read ahead from a file, then sought back to the line end.
constexpr std::size_t inputBlock = 64 * 1024;

using SteadyClock = std::chrono::steady_clock;

ssize_t sendWithoutWaiting(int fd, const void* bytes, std::size_t count) {
    return ::send(fd, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
}

timespec toTimespec(std::chrono::nanoseconds d) {
    if (d.count() < 0) d = d.zero();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    return timespec{static_cast<time_t>(s.count()), static_cast<long>((d - s).count())};
}

std::chrono::nanoseconds untilInstant(Instant deadline) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::seconds(deadline.seconds - now.tv_sec) +
           std::chrono::nanoseconds(deadline.nanoseconds - now.tv_nsec);
}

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
      display_(Renderer::Options{terminal_ && terminal_->utf8(),
                                 terminal_ && terminal_->canAskCursorShape()},
               terminal_ ? terminal_->fd() : -1),
      timerFd_(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)),
      stdout_(-1, stdoutLimit),
      trap_(records_, *this),
      line_(screen_, *this, *this, inputRedirected_),
      frame_(*this),
      program_(Services{screen_, trap_, line_, clock_, *this}, rawTail_),
      printer_(LinePrinter::standardPaths(), [this](int fd, LinePrinter::TimePoint until) {
          // News waits for the next check; only the printer or the bound end this.
          for (;;) {
              const Woken woken = wait(WaitFor{.until = until, .writable = fd});
              if (woken != Woken::news) return woken == Woken::writable;
          }
      }) {
    display_.renderer().setTerminalSize(startSize_.columns, startSize_.rows);
    setUpStandardOutput();
    setUpStandardInput();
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
        if (!drawing_ || released_) return;
        handingBack_ = true;
        settleCursorShape();
        handBackDisplay();
        // No key is read from here on: the listener winds down while the
        // ending goes on, and is joined before the keys go back.
        listener_.requestStop();
    });
    frame_.setEndStep(E::keyboard, [this] {
        giveBackKeys();
        giveBackUnreadInput();
    });
}

Session::~Session() {
    listener_.stop();
    if (timerFd_ >= 0) close(timerFd_);
    if (stdout_.fd() > STDOUT_FILENO) close(stdout_.fd());
    if (inputFd_ != STDIN_FILENO) close(inputFd_);
}

ExitStatus Session::run() {
    warnOfTargetThatCannotMatch();
    const ExitStatus status = frame_.startProgram([this] { program_.runProgram(); });
    handingBack_ = true;
    if (stdoutBuffered()) offerBeforeEnd(stdout_);
    if (stdoutWriter_) stdoutWriter_->finish(endOffer);
    return status;
}

// A pipe, a FIFO or a socket may stop taking bytes for as long as its reader
// likes: write it without blocking, through a descriptor of our own so that
// the shell's keeps its flags. A regular file or a device, which poll cannot
// watch, is written by a thread of its own.
void Session::setUpStandardOutput() {
    if (!outputRedirected_) return;
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0) return;
    if (needsBackgroundWriter(st)) {
        stdoutWriter_ = std::make_unique<BackgroundWriter>(STDOUT_FILENO, stdoutLimit);
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        stdout_ = OutputChannel(STDOUT_FILENO, stdoutLimit, sendWithoutWaiting);
        return;
    }
    const int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) stdout_.setFd(own);
}

// A file is read in blocks and sought back at the end. A pipe is read
// through a descriptor of our own, non-blocking, so that no read can hold the
// program even where another reader drains the pipe; without one, each byte
// is waited for in the one wait first.
void Session::setUpStandardInput() {
    if (!inputRedirected_) return;
    struct stat st {};
    inputSeekable_ = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
                     lseek(STDIN_FILENO, 0, SEEK_CUR) >= 0;
    if (inputSeekable_) return;
    const int own = ::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) inputFd_ = own;
}

Session::Woken Session::wait(const WaitFor& what) {
    const bool timed = what.deadline && armTimer(*what.deadline);
    for (;;) {
        if (!handingBack_) flush();
        pollfd fds[6];
        nfds_t count = 0;
        auto add = [&](int fd, short events) {
            fds[count] = pollfd{fd, events, 0};
            return static_cast<int>(count++);
        };
        const int news = add(waker_.fd(), POLLIN);
        const int timer = timed ? add(timerFd_, POLLIN) : -1;
        const int screen =
            drawing_ && !released_ && display_.pending() ? add(display_.fd(), POLLOUT) : -1;
        const int out = stdout_.pending() ? add(stdout_.fd(), POLLOUT) : -1;
        const int in = what.readable >= 0 ? add(what.readable, POLLIN) : -1;
        const int wr = what.writable >= 0 ? add(what.writable, POLLOUT) : -1;

        // Relative bounds are real time: ppoll's timeout is not faked.
        std::optional<std::chrono::nanoseconds> left;
        if (what.until) left = *what.until - SteadyClock::now();
        if (what.deadline && !timed) {
            const auto toDeadline = untilInstant(*what.deadline);
            left = left ? std::min(*left, toDeadline) : toDeadline;
        }
        timespec timeout{};
        if (left) timeout = toTimespec(*left);
        const int n = ppoll(fds, count, left ? &timeout : nullptr, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Woken::timeout;
        }
        constexpr short takes = POLLOUT | POLLERR | POLLHUP | POLLNVAL;
        if (screen >= 0 && (fds[screen].revents & takes)) display_.channel().writeSome();
        if (out >= 0 && (fds[out].revents & takes)) stdout_.writeSome();
        if (fds[news].revents & POLLIN) {
            waker_.clear();
            return Woken::news;
        }
        if (timer >= 0 && (fds[timer].revents & POLLIN)) {
            std::uint64_t expirations = 0;
            const ssize_t got = read(timerFd_, &expirations, sizeof expirations);
            return got < 0 && errno == ECANCELED ? Woken::clockStep : Woken::deadline;
        }
        if (in >= 0 && fds[in].revents != 0) return Woken::readable;
        if (wr >= 0 && fds[wr].revents != 0) return Woken::writable;
        if (what.until && SteadyClock::now() >= *what.until) return Woken::timeout;
        if (what.deadline && !timed && untilInstant(*what.deadline).count() <= 0)
            return Woken::deadline;
    }
}

// An absolute deadline on the real-time clock: no slack, and a step of the
// system clock reports at once. False where no timer could be had.
bool Session::armTimer(Instant deadline) {
    if (timerFd_ < 0) return false;
    itimerspec when{};
    when.it_value = timespec{static_cast<time_t>(deadline.seconds), deadline.nanoseconds};
    // A zero value would disarm the timer instead of firing it at once.
    if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) when.it_value.tv_nsec = 1;
    return timerfd_settime(timerFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) ==
           0;
}

// Where the run changed the cursor's shape, the shape the terminal had goes
// back: as the terminal told it, else in the form that leaves its default.
// Its answers follow the request in order, and the device attributes come
// last; they are given a moment where the run was too short for them.
void Session::settleCursorShape() {
    Renderer& renderer = display_.renderer();
    if (!renderer.shapeChanged()) return;
    if (renderer.askedCursorShape()) {
        const auto until = SteadyClock::now() + replyWait;
        while (records_.cursorShapeReply.load(std::memory_order_acquire) ==
                   ListenerRecords::cursorShapeUnknown &&
               !records_.attributesReply.load(std::memory_order_acquire) &&
               SteadyClock::now() < until)
            wait(WaitFor{.until = until});
    }
    const int told = records_.cursorShapeReply.load(std::memory_order_acquire);
    renderer.setShapeToRestore(told >= 0 ? terminal_->shapeToRestore(told)
                                         : terminal_->defaultShapeForm());
}

// The last sequences (cursor shown, its shape) go out behind what still
// waits. A terminal that takes none of them now, or has not taken the last
// frame, has stopped taking output: it gets that one try, so that it cannot
// hold the end. One that takes part of them gets a short while for the rest.
void Session::handBackDisplay() {
    OutputChannel& channel = display_.channel();
    channel.writeSome();
    const bool stopped = channel.pending();
    display_.finish(screen_);
    const bool tookNone = channel.waitingBytes() != 0 && !channel.tookSomeLastTime();
    if (stopped || tookNone) {
        channel.discard();
        return;
    }
    offerBeforeEnd(channel);
}

void Session::offerBeforeEnd(OutputChannel& channel) {
    const auto start = SteadyClock::now();
    for (;;) {
        channel.writeSome();
        if (!channel.pending()) return;
        const auto until = std::min(start, channel.waitingSince()) + endOffer;
        if (SteadyClock::now() >= until) break;
        wait(WaitFor{.until = until});
    }
    channel.discard();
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

// What was read ahead of the line's end belongs to the next reader.
void Session::giveBackUnreadInput() {
    if (!inputSeekable_ || inputNext_ >= inputBuffer_.size()) return;
    const auto unread = static_cast<off_t>(inputBuffer_.size() - inputNext_);
    if (lseek(STDIN_FILENO, -unread, SEEK_CUR) >= 0) inputBuffer_.resize(inputNext_);
}

void Session::flush() {
    // A background job brought to the foreground gets no signal: look again
    // before every wait.
    if (released_) takeTerminal();
    if (!drawing_ || released_) return;
    display_.show(screen_);
}

void Session::togglePrinterEcho() { screen_.togglePrinterEcho(); }

void Session::waitForNews() { wait(WaitFor{}); }

void Session::consoleRequests(unsigned bits) {
    if (bits & consoleRequest::terminate)
        endOnSignal(records_.terminateSignal.load(std::memory_order_acquire));
    if (bits & consoleRequest::hangUp) loseTerminal();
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
        handingBack_ = true;
        settleCursorShape();
        handBackDisplay();
        handingBack_ = false;
    }
    terminal_->restore();
    released_ = true;
}

void Session::takeTerminal() {
    if (!terminal_ || !released_ || !terminal_->foreground()) return;
    terminal_->enterRaw();
    released_ = false;
    listener_.watchTerminal();
    redraw();
}

// The terminal hung up while its hang-up signal is ignored: the run goes on
// without it, as headless.
void Session::loseTerminal() {
    drawing_ = false;
    display_.channel().discard();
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
    display_.renderer().setTerminalSize(size.columns, size.rows);
    display_.renderer().invalidate();
    if (screen_.touched()) flush();
}

bool Session::keyWaiting() { return !queue_.empty(); }

Stroke Session::waitForKey() {
    for (;;) {
        trap_.takeRecords();
        if (auto stroke = queue_.tryPop()) return std::move(*stroke);
        wait(WaitFor{});
    }
}

void Session::writeText(std::string_view text) { screen_.writeWithoutFit(Text(text)); }

void Session::writeLineEnd() { screen_.writeLineEnd(); }

bool Session::bothStreamsAreConsole() const { return !outputRedirected_ && !inputRedirected_; }

bool Session::keysCanArrive() const { return !listener_.failed(); }

void Session::pauseBriefly() {
    const auto until = SteadyClock::now() + keyPromptPause;
    for (;;) {
        trap_.takeRecords();
        if (SteadyClock::now() >= until) return;
        wait(WaitFor{.until = until});
    }
}

void Session::discardKeys() {
    trap_.takeRecords();
    queue_.clear();
}

void Session::waitForAnyKey() { waitForKey(); }

void Session::writeLowLevel(std::string_view bytes) { write(bytes); }

bool Session::restUntil(Instant deadline) {
    for (;;) {
        const Woken woken = wait(WaitFor{.deadline = deadline});
        if (woken != Woken::news) return false;
        // Ordinary keys wake the program too; only news cuts a rest short.
        if (records_.eventNews.load(std::memory_order_acquire)) return true;
    }
}

void Session::write(std::string_view bytes) {
    if (stdoutWriter_) {
        stdoutWriter_->offer(bytes, inStatusLine_);
    } else if (stdoutBuffered()) {
        stdout_.offer(bytes, inStatusLine_);
    } else {
        writeAll(STDOUT_FILENO, bytes);
    }
}

void Session::statusLine(bool begins) {
    inStatusLine_ = begins;
    if (!begins) stdout_.endGroup();
    if (!begins && stdoutWriter_) stdoutWriter_->endGroup();
}

// A file is read in blocks, and what lies beyond the line's end is given back
// by seeking at the end; from a pipe nothing can be given back, so it is read
// a byte at a time, and waited for only when it holds none.
std::optional<std::uint8_t> Session::readByte() {
    for (;;) {
        // A signal or a pause still acts while a long file is read.
        if (records_.eventNews.load(std::memory_order_relaxed)) trap_.takeRecords();
        if (inputNext_ < inputBuffer_.size())
            return static_cast<std::uint8_t>(inputBuffer_[inputNext_++]);
        if (inputEnded_) return std::nullopt;
        if (inputSeekable_) {
            inputBuffer_.resize(inputBlock);
            inputNext_ = 0;
            const ssize_t got = ::read(STDIN_FILENO, inputBuffer_.data(), inputBlock);
            inputBuffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) inputEnded_ = true;
            continue;
        }
        const bool own = inputFd_ != STDIN_FILENO;
        if (!own && wait(WaitFor{.readable = inputFd_}) != Woken::readable) continue;
        std::uint8_t byte = 0;
        const ssize_t got = ::read(inputFd_, &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN && own) {
            wait(WaitFor{.readable = inputFd_});
            continue;
        }
        inputEnded_ = true;
    }
}

bool Session::print(std::uint8_t byte) { return printer_.print(byte); }

}  // namespace torvanel
