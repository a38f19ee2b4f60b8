// The terminal as the run holds it.
#include "platform/held_terminal.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "platform/courier.h"
#include "platform/key_decoder.h"

namespace torvanel {

namespace {

// How long the last output is offered at the end, counted from the last time
// the terminal took some: one that has stopped gets nothing.
constexpr auto endOffer = std::chrono::milliseconds(100);
// The meeting at the end waits this many round trips of the first frame's
// requests for its answer, within these bounds.
constexpr int meetingRoundTrips = 4;
constexpr auto shortestMeeting = std::chrono::milliseconds(100);
constexpr auto longestMeeting = std::chrono::seconds(2);
// The device attributes: every terminal answers, after every earlier answer.
constexpr std::string_view attributesRequest = "\x1b[c";

// Once the program has ended nobody reads an answer, which would reach the
// next reader as typed bytes: a request not yet sent is left out, and one the
// terminal has the start of is closed without effect (ESC \, or an attribute
// reset behind the reset already sent).
std::string withoutRequest(std::string left) {
    if (left.ends_with(attributesRequest)) {
        left.resize(left.size() - attributesRequest.size());
    } else if (!left.empty() && attributesRequest.ends_with(left)) {
        left = left.size() == 2 ? "\\" : "m";
    }
    return left;
}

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
      canDraw_(terminal != nullptr && terminal->canDraw()) {
    const Terminal::Size size = terminal ? terminal->size() : Terminal::Size{};
    display_.renderer().setTerminalSize(size.columns, size.rows);
    display_.setLive(canDraw_);
    display_.channel().setClock(wait.calls());
}

void HeldTerminal::take() {
    state_ = State::released;
    takeAgain();
}

void HeldTerminal::takeAgain() {
    if (!terminal_ || state_ != State::released || !terminal_->foreground()) return;
    modes_.take();
    listener_.watchTerminal();
    // What waited in the input was typed under the shell's settings, before
    // the program held the terminal: ordinary input, seen by no rule.
    listener_.takeTypedAhead(terminal_->typedBeforeRaw(), terminal_->savedInputFlags());
    state_ = State::held;
    display_.setLive(canDraw_);
    drawAnew();
}

void HeldTerminal::keepUp() {
    if (state_ == State::handingBack) return;
    // A background job brought to the foreground gets no signal: look again
    // before every wait.
    if (state_ == State::released) takeAgain();
    if (!canDraw_ || state_ != State::held) return;
    Renderer& renderer = display_.renderer();
    // A terminal that answered the protocol's query gets its flags, once.
    if (!keyboardProtocol_ &&
        listener_.answers().keyboardFlags.load(std::memory_order_relaxed) >= 0) {
        renderer.setKeyboardFlags(keyboardFlags);
        keyboardProtocol_ = true;
    }
    display_.show(screen_);
    if (renderer.attributeRequests() != requestsSent_) {
        if (requestsSent_ == 0) firstRequestAt_ = wait_.calls().steadyNow();
        requestsSent_ = renderer.attributeRequests();
    }
    // The shape to give back follows the terminal's answer, late or not, so
    // that a crash gives back the one it told.
    renderer.setShapeToRestore(modes_.shapeToRestore());
    modes_.displayShows(screen_.touched(), renderer.modes());
}

void HeldTerminal::suspend() {
    release();
    kill(getpid(), SIGSTOP);
    takeAgain();
}

void HeldTerminal::release() {
    if (!terminal_ || state_ == State::released) return;
    if (canDraw_ && state_ == State::held && screen_.touched()) {
        keepUp();
        state_ = State::handingBack;
        handBack();
    }
    modes_.giveBack();
    state_ = State::released;
    display_.setLive(false);
}

void HeldTerminal::resizedOrContinued() {
    if (!terminal_) return;
    if (state_ == State::released) return takeAgain();
    if (state_ != State::held) return;
    if (!terminal_->foreground()) return release();
    modes_.take();  // someone may have changed the settings meanwhile
    drawAnew();
}

void HeldTerminal::lose() {
    canDraw_ = false;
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

void HeldTerminal::stopShowing() { state_ = State::handingBack; }

void HeldTerminal::handBackDisplay() {
    if (!canDraw_ || state_ != State::held) return;
    state_ = State::handingBack;
    ending_ = true;
    handBack();
}

// The display's modes go back, and then the terminal is met: asked for its
// device attributes once more, and read until that answer has come. Every
// answer owed comes before it, and every key typed before it was typed
// while the terminal had not yet taken the sequences (in the protocol's form
// where one was pushed): the listener takes them all, so that nothing of
// them reaches the shell. The shape the terminal told, even late, goes back.
// With no answer owed and no flags pushed, nothing on its way could reach the
// shell but keys in the form it reads, after the ones given back: the
// terminal is not asked.
void HeldTerminal::handBack() {
    Renderer& renderer = display_.renderer();
    const bool shapeChanged = renderer.shapeChanged();
    const int shapeSent = modes_.shapeToRestore();
    renderer.setShapeToRestore(shapeSent);
    const bool owed = listener_.answers().attributesReplies.load(std::memory_order_relaxed) <
                      renderer.attributeRequests() + meetingsAsked_;
    // A terminal that has not answered the first frame's requests within the
    // longest meeting does not answer.
    const SteadyTime now = wait_.calls().steadyNow();
    const bool ask =
        (owed || renderer.modes().keyboardFlags) &&
        (listener_.firstAttributesAt().has_value() || now - firstRequestAt_ < longestMeeting);
    if (!offerLastSequences(ask) || !ask) return;
    ++meetingsAsked_;
    meet(wait_.calls().steadyNow());
    if (shapeChanged && modes_.shapeToRestore() != shapeSent) {
        std::string shape;
        appendCursorShape(shape, modes_.shapeToRestore());
        display_.channel().offer(shape);
        wait_.drain(display_.channel(), endOffer);
    }
}

// The last sequences (cursor shown, its shape) go out behind what still
// waits. A terminal that takes none of them now, or has not taken the last
// frame, has stopped taking output: it gets that one try, so that it cannot
// hold the end. One that takes part of them gets a short while for the rest.
// At the end, what it did not take is delivered once it takes output again;
// a stop of the program's own comes back to draw anew. True when all of them
// went out.
bool HeldTerminal::offerLastSequences(bool ask) {
    OutputChannel& channel = display_.channel();
    channel.writeSome();
    const bool stopped = channel.pending();
    // One write: the request goes with the sequences.
    std::string last = display_.renderer().finish(screen_);
    if (ask) last += attributesRequest;
    channel.offer(last);
    const bool tookNone = channel.waitingBytes() != 0 && !channel.tookSomeLastTime();
    std::string left;
    if (stopped || tookNone) {
        left = channel.takeWaiting();
    } else if (wait_.drain(channel, endOffer, &left)) {
        return true;
    }
    if (ending_) deliverWhenResumed(channel.fd(), ask ? withoutRequest(std::move(left)) : left);
    return false;
}

// Met once every answer asked for has come, the last one after the request:
// an answer that came unasked before it counts for none of the program's.
void HeldTerminal::meet(SteadyTime sent) {
    const int owed = display_.renderer().attributeRequests() + meetingsAsked_;
    const TerminalAnswers& answers = listener_.answers();
    auto met = [&] {
        const auto last = listener_.lastAttributesAt();
        return answers.attributesReplies.load(std::memory_order_relaxed) >= owed && last &&
               *last >= sent;
    };
    while (!met() && !listener_.ending()) {
        const SteadyTime until = meetingBound(sent);
        if (wait_.calls().steadyNow() >= until) return;
        if (wait_.aside(Wait::For{.steadyBound = until, .answer = true}) == Wait::Woken::failed)
            return;
    }
}

// A few round trips of the first frame's requests. While the terminal has
// not answered them, up to the longest meeting since they went: one whose
// round trip is longer than that is out of bounds anyway.
SteadyTime HeldTerminal::meetingBound(SteadyTime sent) const {
    const auto answered = listener_.firstAttributesAt();
    if (!answered) return std::max(sent + shortestMeeting, firstRequestAt_ + longestMeeting);
    const auto roundTrip = *answered - firstRequestAt_;
    return sent + std::clamp<SteadyClock::duration>(meetingRoundTrips * roundTrip, shortestMeeting,
                                                    longestMeeting);
}

bool HeldTerminal::writeStraight(std::string_view bytes) {
    if (!terminal_ || !terminal_->ownDescriptor() || state_ == State::released ||
        display_.pending())
        return false;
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
