// The key listener: a thread that reads the terminal, decodes its bytes into
// strokes and applies the listener's rules to each; strokes it does not
// swallow go to the ordinary-input queue. It also turns the process's
// signals into console requests, so that the program's thread acts on them
// between two statements.
#pragma once

#include <poll.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/key_trap.h"
#include "platform/event_fd.h"
#include "platform/key_decoder.h"
#include "platform/terminal_answers.h"

namespace torvanel {

// The call the listener waits in; tests put one that fails in its place.
using PollFunction = int (*)(pollfd* fds, nfds_t count, int timeoutMs);

class KeyListener {
public:
    // ttyFd -1: no terminal, only signals are watched.
    KeyListener(int ttyFd, bool utf8, ListenerRules& rules, ListenerRecords& records,
                InputQueue& queue, const Waker& waker, PollFunction poll = ::poll);
    ~KeyListener();
    KeyListener(const KeyListener&) = delete;
    KeyListener& operator=(const KeyListener&) = delete;

    // False, with nothing started, when the listener's descriptors could not
    // be made or its thread cannot start: then it could never be stopped.
    bool start();
    // Stops and joins the thread. Returns the bytes read but not yet decoded.
    std::string stop();
    // Stops the thread reading, without waking or joining it, then decodes
    // what it had not and what the terminal still holds, in order: the
    // strokes typed meanwhile, the terminal's answers left out. The thread
    // ends when it next wakes, or with the process.
    std::vector<Stroke> stopAndTakeRest();
    // The next `count` bytes read were typed under these input flags, before
    // raw mode was taken: their translation is undone.
    void untranslateFirst(std::size_t count, tcflag_t inputFlags);
    // Tells the thread to end without waiting for it; stop() then joins.
    void requestStop();
    bool running() const { return thread_.joinable(); }
    // The program holds the terminal again (brought to the foreground): a
    // listener that stopped reading it in the background reads it again.
    void watchTerminal();
    // True once the thread has ended on a failure of its own.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // What the terminal answered to the program's requests.
    const TerminalAnswers& answers() const { return answers_; }

private:
    void run();
    void kick();
    void handleSignals();
    void takePassedSignal();
    void readTerminal(std::vector<Stroke>& strokes, bool& watching);
    void hangUp();
    void deliver(std::vector<Stroke>& strokes);
    void giveUp();
    void refuseStroke();
    void ask(unsigned bits, int signal = 0);

    int ttyFd_;
    KeyDecoder decoder_;
    ListenerRules& rules_;
    ListenerRecords& records_;
    InputQueue& queue_;
    const Waker& waker_;
    sigset_t watched_{};  // the signals read through signalFd_
    PollFunction poll_;
    std::atomic<bool> failed_{false};
    int signalFd_ = -1;
    EventFd kick_;
    TerminalAnswers answers_;
    int passedFd_ = -1;  // the process's, never closed
    std::atomic<bool> stopping_{false};
    // Held by the thread but while it sleeps in its poll: whoever holds it
    // knows the thread is not reading.
    std::mutex busy_;
    bool stopped_ = false;  // under busy_: the thread reads no more
    std::atomic<bool> watchAgain_{false};
    bool hungUp_ = false;
    std::atomic<std::size_t> untranslate_{0};
    std::atomic<tcflag_t> untranslateFlags_{0};
    std::thread thread_;
};

}  // namespace torvanel
