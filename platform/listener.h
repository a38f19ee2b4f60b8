// The key listener: what reads the terminal as keys arrive. It lives in the
// program's one wait, which polls its descriptors beside its own: it decodes
// the terminal's bytes into strokes and applies the listener's rules to
// each; strokes it does not swallow go to the ordinary-input queue. It also
// turns the process's signals into console requests, so that the program
// acts on them between two statements. Its system calls are the wait's, so a
// test runs it against a fake.
#pragma once

#include <poll.h>
#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "console/key_trap.h"
#include "platform/key_decoder.h"
#include "platform/terminal_answers.h"
#include "platform/wait.h"

namespace torvanel {

class KeyListener final : public Watch {
public:
    // ttyFd -1: no terminal, only signals are watched.
    KeyListener(int ttyFd, bool utf8, ListenerRules& rules, ListenerRecords& records,
                InputQueue& queue, WaitCalls& calls);
    ~KeyListener() override;
    KeyListener(const KeyListener&) = delete;
    KeyListener& operator=(const KeyListener&) = delete;

    // False when its descriptors could not be made: then no signal could
    // ever reach the program.
    bool ready() const { return signalFd_ >= 0 && passedFd_ >= 0; }

    // Watch
    std::size_t watched(pollfd* fds) override;
    std::optional<SteadyTime> due() const override;
    Took take(const pollfd* fds) override;

    // Raw mode was just taken with `count` bytes waiting, typed before it
    // under these input flags: their strokes, untranslated, go to the
    // ordinary input as they stand, and no rule sees them.
    void takeTypedAhead(std::size_t count, tcflag_t inputFlags);
    // The program holds the terminal again (brought to the foreground): a
    // listener that stopped reading it in the background reads it again.
    void watchTerminal();
    // The end is on its way: every stroke from now on belongs to the next
    // reader, in the order typed. Signals are still acted on.
    void handBack() { handingBack_ = true; }
    // The end: what the terminal holds now is read (no more than its input
    // queue takes back) and decoded as it stands, answers left out, and the
    // terminal is read no more.
    void takeRest();
    // An ending signal has come: nothing at the end waits any more.
    bool ending() const {
        return (records_.consoleRequests.load(std::memory_order_relaxed) &
                consoleRequest::terminate) != 0;
    }

    // What the terminal answered to the program's requests, and when the
    // first and the last device attributes answers came.
    const TerminalAnswers& answers() const { return answers_; }
    std::optional<SteadyTime> firstAttributesAt() const { return firstAttributesAt_; }
    std::optional<SteadyTime> lastAttributesAt() const { return lastAttributesAt_; }

private:
    KeyDecoder::Time now() const;
    std::size_t readInput(char* buffer, std::size_t most, short revents);
    void readTerminal(short revents);
    void handleSignals();
    void takePassedSignal();
    void hangUp();
    void deliver(bool ruled);
    void refuseStroke();
    void ask(unsigned bits, int signal = 0);

    int ttyFd_;
    KeyDecoder decoder_;
    ListenerRules& rules_;
    ListenerRecords& records_;
    InputQueue& queue_;
    WaitCalls& calls_;
    sigset_t watched_{};  // the signals read through signalFd_
    int signalFd_ = -1;
    int passedFd_ = -1;  // the process's, never closed
    TerminalAnswers answers_;
    std::optional<SteadyTime> firstAttributesAt_;
    std::optional<SteadyTime> lastAttributesAt_;
    std::vector<Stroke> strokes_;  // decoded, not yet delivered
    bool watching_;
    bool hungUp_ = false;
    bool handingBack_ = false;
    bool restTaken_ = false;
    Took took_ = Took::nothing;  // what a take() delivered
};

}  // namespace torvanel
