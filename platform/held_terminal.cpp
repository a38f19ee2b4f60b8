// The terminal as the run holds it.
#include "platform/held_terminal.h"

#include <signal.h>
#include <unistd.h>

#include "platform/key_decoder.h"

namespace torvanel {

namespace {

// How long the last output is offered at the end, counted from the last time
// the terminal took some: one that has stopped gets nothing.
constexpr auto endOffer = std::chrono::milliseconds(100);
// How long after a request the end still waits for the terminal's answers.
constexpr auto replyWait = std::chrono::milliseconds(100);

}  // namespace

HeldTerminal::HeldTerminal(Terminal* terminal, const Screen& screen, KeyListener& listener,
                           Wait& wait)
    : terminal_(terminal),
      screen_(screen),
      listener_(listener),
      wait_(wait),
      modes_(terminal, listener.answers()),
      display_(
          Renderer::Options{terminal && terminal->utf8(), terminal && terminal->canAskCursorShape(),
                            terminal && terminal->canDraw()},
          terminal ? terminal->fd() : -1),
      drawing_(terminal != nullptr && terminal->canDraw()) {
    const Terminal::Size size = terminal ? terminal->size() : Terminal::Size{};
    display_.renderer().setTerminalSize(size.columns, size.rows);
    display_.setLive(drawing_);
}

void HeldTerminal::take() {
    released_ = true;
    takeAgain();
}

void HeldTerminal::takeAgain() {
    if (!terminal_ || !released_ || !terminal_->foreground()) return;
    modes_.take();
    // What waited in the input was typed under the shell's settings.
    listener_.untranslateFirst(terminal_->typedBeforeRaw(), terminal_->savedInputFlags());
    released_ = false;
    display_.setLive(drawing_);
    listener_.watchTerminal();
    drawAnew();
}

void HeldTerminal::keepUp() {
    if (handingBack_) return;
    // A background job brought to the foreground gets no signal: look again
    // before every wait.
    if (released_) takeAgain();
    if (!drawing_ || released_) return;
    Renderer& renderer = display_.renderer();
    // A terminal that answered the protocol's query gets its flags, once.
    if (!keyboardProtocol_ &&
        listener_.answers().keyboardFlags.load(std::memory_order_acquire) >= 0) {
        renderer.setKeyboardFlags(keyboardFlags);
        keyboardProtocol_ = true;
    }
    display_.show(screen_);
    if (renderer.attributeRequests() != requestsSent_) {
        requestsSent_ = renderer.attributeRequests();
        lastRequestAt_ = wait_.calls().steadyNow();
    }
    modes_.displayShows(screen_.touched(), renderer.shapeChanged(), renderer.keyboardFlagsPushed());
}

void HeldTerminal::suspend() {
    release();
    kill(getpid(), SIGSTOP);
    takeAgain();
}

void HeldTerminal::release() {
    if (!terminal_ || released_) return;
    if (drawing_ && screen_.touched()) {
        keepUp();
        handingBack_ = true;
        settleCursorShape();
        offerLastSequences();
        handingBack_ = false;
    }
    modes_.giveBack();
    released_ = true;
    display_.setLive(false);
}

void HeldTerminal::resizedOrContinued() {
    if (!terminal_) return;
    if (released_) return takeAgain();
    if (!terminal_->foreground()) return release();
    modes_.take();  // someone may have changed the settings meanwhile
    drawAnew();
}

void HeldTerminal::lose() {
    drawing_ = false;
    display_.setLive(false);
    display_.channel().discard();
}

// Draws the whole screen anew at the terminal's present size.
void HeldTerminal::drawAnew() {
    const Terminal::Size size = terminal_->size();
    display_.renderer().setTerminalSize(size.columns, size.rows);
    display_.renderer().invalidate();
    if (screen_.touched()) keepUp();
}

void HeldTerminal::handBackDisplay() {
    if (!drawing_ || released_) return;
    handingBack_ = true;
    settleCursorShape();
    offerLastSequences();
}

// Where the run changed the cursor's shape, the shape the terminal had goes
// back: as the terminal told it, else in the form that leaves its default.
void HeldTerminal::settleCursorShape() {
    Renderer& renderer = display_.renderer();
    const TerminalAnswers& answers = listener_.answers();
    // Answers still owed would reach the shell: the device attributes come
    // after every other answer, and are awaited for the listener to take them
    // all, up to a short while after the last request. A terminal that has
    // not answered by then never will, and does not hold the end.
    if (renderer.attributeRequests() > 0) {
        const auto until = lastRequestAt_ + replyWait;
        while (answers.attributesReplies.load(std::memory_order_acquire) <
                   renderer.attributeRequests() &&
               wait_.calls().steadyNow() < until) {
            if (wait_.until(Wait::For{.steadyBound = until}) == Wait::Woken::failed) break;
        }
    }
    if (renderer.shapeChanged()) renderer.setShapeToRestore(modes_.shapeToRestore());
}

// The last sequences (cursor shown, its shape) go out behind what still
// waits. A terminal that takes none of them now, or has not taken the last
// frame, has stopped taking output: it gets that one try, so that it cannot
// hold the end. One that takes part of them gets a short while for the rest.
void HeldTerminal::offerLastSequences() {
    OutputChannel& channel = display_.channel();
    channel.writeSome();
    const bool stopped = channel.pending();
    display_.finish(screen_);
    const bool tookNone = channel.waitingBytes() != 0 && !channel.tookSomeLastTime();
    if (stopped || tookNone) {
        channel.discard();
        return;
    }
    wait_.drain(channel, endOffer);
}

bool HeldTerminal::writeStraight(std::string_view bytes) {
    if (!terminal_ || !terminal_->ownDescriptor() || released_ || display_.pending()) return false;
    display_.channel().offer(bytes);
    wait_.drain(display_.channel(), endOffer);
    return true;
}

// The line discipline of the settings found at start takes them as typed
// after the end, line by line. Where the kernel refuses, the keys are dropped.
void HeldTerminal::giveBackKeys(const std::string& bytes) {
    if (terminal_ && !bytes.empty()) terminal_->giveBack(bytes);
}

}  // namespace torvanel
