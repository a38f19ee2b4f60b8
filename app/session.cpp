// The program on a Linux terminal.
#include "app/session.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "app/text.h"
#include "platform/crash.h"
#include "platform/executable.h"
#include "platform/key_decoder.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace torvanel {

namespace {

constexpr auto keyPromptPause = std::chrono::milliseconds(200);
// How long what waits for a reader of standard output, or for the printer, is
// offered at the end, counted from the last time the reader took some.
constexpr auto endOffer = std::chrono::milliseconds(100);

int clampSize(int value, int fallback) {
    if (value <= 0) return fallback;
    return std::clamp(value, 1, 255);
}

Screen::Setup screenSetup(const Terminal* terminal, bool outputRedirected) {
    const Terminal::Size size = terminal ? terminal->size() : Terminal::Size{};
    Screen::Setup setup;
    setup.outputRedirected = outputRedirected;
    setup.width = clampSize(size.columns, 80);
    setup.height = clampSize(size.rows, 25);
    return setup;
}

}  // namespace

Session::Session(std::string rawTail)
    : rawTail_(std::move(rawTail)),
      terminal_(Terminal::open()),
      outputRedirected_(!isatty(STDOUT_FILENO)),
      inputRedirected_(!isatty(STDIN_FILENO)),
      listener_(terminal_ ? terminal_->fd() : -1, terminal_ && terminal_->utf8(), rules_, records_,
                queue_, waitCalls_),
      stdout_(outputRedirected_),
      printer_(LinePrinter::standardPaths()),
      screen_(screenSetup(terminal_.get(), outputRedirected_), stdout_, printer_),
      held_(terminal_.get(), screen_, listener_, wait_),
      stdin_(
          inputRedirected_, STDIN_FILENO,
          [this](int fd) { return sleep(Wait::For{.readable = fd}) == Wait::Woken::readable; },
          [this] { trap_.takeRecords(); }, &records_.eventNews),
      trap_(records_, *this),
      line_(screen_, *this, stdin_, inputRedirected_),
      frame_(*this),
      program_(Services{screen_, trap_, line_, clock_, *this}, rawTail_) {
    Frame::setCodeBase(executableBase());
    queue_.measureBy(handBackSize);
    wait_.watch(listener_);
    wait_.addOutlet(held_.display());
    if (OutputChannel* channel = stdout_.channel()) {
        channel->setClock(waitCalls_);
        wait_.addOutlet(*channel);
    }
    wait_.beforeSleep([this] {
        held_.keepUp();
        // Once the first frame is out, while nobody waits.
        if (!exitPathTouched_) {
            exitPathTouched_ = true;
            touchExitPath();
        }
    });
    hookSteps();
    // Everything taken has been given back by then: what the kernel would
    // undo anyway (descriptors, the writers' threads) is left to it.
    frame_.setWayOut([this](ExitStatus status) {
        finishOutputs();
        leaveProcess(status);
    });
}

void Session::hookSteps() {
    using S = Frame::StartStep;
    using E = Frame::EndStep;
    frame_.setStartStep(S::traps, [] { installCrashHandlers(); });
    frame_.setEndStep(E::traps, [] { removeCrashHandlers(); });
    frame_.setStartStep(S::streamsAndBreak, [this] { held_.take(); });
    frame_.setEndStep(E::breakChecking, [this] { held_.restoreSettings(); });
    frame_.setStartStep(S::eventTraps, [this] {
        trap_.resetEventTraps();
        // Without its descriptors no signal could ever reach the program: a
        // console it cannot set up.
        if (!listener_.ready()) raiseError(errors::startupOutOfMemory);
    });
    frame_.setEndStep(E::suspendDispatch, [this] {
        trap_.suspendDispatch();
        // Keys typed from now on belong to the next reader, F10 among them.
        listener_.handBack();
    });
    frame_.setEndStep(E::screen, [this] {
        if (!screen_.touched()) return;
        screen_.endOfProgram();
        held_.handBackDisplay();
    });
    frame_.setEndStep(E::keyboard, [this] {
        giveBackKeys();
        // What was read ahead of the line's end belongs to the next reader.
        stdin_.giveBackUnread();
    });
}

Session::~Session() = default;

ExitStatus Session::run() {
    // With no terminal at all (cron, CI, setsid) F10 can never reach the
    // program: a target that can never match would hold the job for ever
    // without a word. A usage error, then, before anything is taken.
    const Text target = commandTail(rawTail_);
    if (!terminal_ && waitsForever(target)) {
        writeStandardError(targetNeverMatchesLine(target));
        return ExitStatus{2, 0};
    }
    const ExitStatus status = frame_.startProgram([this] { program_.runProgram(); });
    finishOutputs();
    return status;
}

// What waits for the reader of standard output or for the printer gets its
// last short while.
void Session::finishOutputs() {
    held_.stopShowing();
    if (OutputChannel* channel = stdout_.channel()) wait_.drain(*channel, endOffer);
    stdout_.finish(endOffer);
    printer_.finish(endOffer);
}

// A wait that can no longer sleep would turn every caller into a busy loop:
// the program ends with a report instead, unless it is ending already.
Wait::Woken Session::sleep(const Wait::For& what) {
    const Wait::Woken woken = wait_.until(what);
    if (woken == Wait::Woken::failed) {
        waitFailed_ = true;
        if (!trap_.dispatchSuspended()) raiseError(errors::deviceIoError);
    }
    return woken;
}

// The shell after us has no keyboard flags pushed: where the terminal sent
// keys in the protocol's form, they go back in the legacy one, and a stroke
// that has none (a lock key, a modifier alone) is dropped.
void Session::giveBackKeys() {
    listener_.takeRest();
    if (!held_.keyboardProtocol()) return held_.giveBackKeys(queue_.takeRawBytes());
    const bool utf8 = terminal_ && terminal_->utf8();
    std::string bytes;
    while (auto stroke = queue_.tryPop()) bytes += legacyBytes(*stroke, utf8);
    held_.giveBackKeys(bytes);
}

void Session::togglePrinterEcho() { screen_.togglePrinterEcho(); }

// Only the pause waits here; with the terminal gone no key can end it.
void Session::waitForNews() {
    if (terminalLost_) {
        records_.resumeRequest.store(true, std::memory_order_release);
        return;
    }
    sleep(Wait::For{});
}

void Session::consoleRequests(unsigned bits) {
    if (bits & consoleRequest::terminate)
        endOnSignal(records_.terminateSignal.load(std::memory_order_acquire));
    if (bits & consoleRequest::hangUp) {
        terminalLost_ = true;
        held_.lose();
    }
    if (bits & consoleRequest::suspend) held_.suspend();
    if (bits & consoleRequest::repaint) held_.resizedOrContinued();
    if (bits & consoleRequest::bell) screen_.ringBell();
}

bool Session::keyWaiting() { return !queue_.empty(); }

// A terminal that hung up sends no more keys: a line being read ends as at
// the end of redirected input, and a key prompt counts as answered.
Stroke Session::waitForKey() {
    for (;;) {
        trap_.takeRecords();
        if (auto stroke = queue_.tryPop()) return std::move(*stroke);
        if (terminalLost_) {
            if (!trap_.dispatchSuspended()) raiseError(errors::inputPastEndOfFile);
            return Stroke{};
        }
        if (sleep(Wait::For{}) == Wait::Woken::failed) return Stroke{};
    }
}

void Session::writeText(std::string_view text) { screen_.writeWithoutFit(Text(text)); }

void Session::writeLineEnd() { screen_.writeLineEnd(); }

bool Session::bothStreamsAreConsole() const { return !outputRedirected_ && !inputRedirected_; }

// No key can answer a prompt once the wait has failed.
bool Session::keysCanArrive() const { return !terminalLost_ && !waitFailed_; }

// Start-up has drawn nothing: the report goes where the cursor stands, below
// what the shell showed, and the screen is not cleared for it.
void Session::writeStartupFailure(std::string_view text) {
    const std::string report = "\r\n" + std::string(text);
    if (outputRedirected_ || !held_.writeStraight(report)) stdout_.write(report);
}

void Session::pauseBriefly() {
    const auto until = waitCalls_.steadyNow() + keyPromptPause;
    for (;;) {
        trap_.takeRecords();
        if (waitCalls_.steadyNow() >= until) return;
        if (sleep(Wait::For{.steadyBound = until}) == Wait::Woken::failed) return;
    }
}

void Session::discardKeys() {
    trap_.takeRecords();
    queue_.clear();
}

void Session::waitForAnyKey() {
    while (!givesKeyCode(waitForKey())) {
    }
}

void Session::writeLowLevel(std::string_view bytes) { stdout_.write(bytes); }

bool Session::restUntil(Instant deadline) {
    for (;;) {
        const Wait::Woken woken = sleep(Wait::For{.realDeadline = deadline});
        if (woken != Wait::Woken::news) return false;
        // Ordinary keys wake the program too; only news cuts a rest short.
        if (records_.eventNews.load(std::memory_order_acquire)) return true;
    }
}

}  // namespace torvanel
