// Output that never blocks the program: bytes for a descriptor that may stop
// taking them (a stopped terminal, a pipe whose reader went quiet) are written
// without blocking, and what the descriptor does not take now waits here, in
// order, until it becomes writable again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace torvanel {

// The steady clock as the program's wait reads it, so that the channels and
// the wait count their times alike; tests put a fake one.
class SteadyClockSource {
public:
    using Time = std::chrono::steady_clock::time_point;
    virtual ~SteadyClockSource() = default;
    virtual Time steadyNow() = 0;
};

// write(2): what every output writes with unless a test says otherwise.
ssize_t plainWrite(int fd, const void* bytes, std::size_t count);

// Bytes that wait for a descriptor to take them.
class Outlet {
public:
    virtual ~Outlet() = default;
    // The descriptor to poll for writing; -1 while nothing waits.
    virtual int waitingFd() const = 0;
    // The descriptor polled writable (or failed): write what it takes now.
    virtual void takeSome() = 0;
};

// Bytes waiting for a descriptor, in order. Bytes appended as supersedable
// between two calls of endGroup form one group (a status line) that a newer
// group may replace while none of it has begun to go out; everything else is
// never dropped.
class OutputQueue {
public:
    // limit: how many waiting bytes trim() leaves, dropping supersedable
    // groups oldest first; 0 for no limit.
    explicit OutputQueue(std::size_t limit = 0) : limit_(limit) {}

    void append(std::string_view bytes, bool supersedable);
    void endGroup() { groupOpen_ = false; }
    // Drops superseded groups until what waits fits the limit, if it can.
    void trim();

    bool empty() const { return waiting_ == 0; }
    std::size_t size() const { return waiting_; }
    // The next bytes to go out: what is left of the oldest chunk.
    std::string_view front() const;
    // Marks the oldest chunk as begun, so that it is never dropped: its bytes
    // are on their way.
    void hold();
    // The descriptor took count bytes of front().
    void consume(std::size_t count);
    void clear();
    // Every byte that waits, in order; the queue is left empty.
    std::string take();

private:
    struct Chunk {
        std::string bytes;
        std::size_t sent = 0;
        unsigned group = 0;  // 0: bytes that are never dropped
        bool droppable = false;
        bool begun = false;
    };

    std::size_t limit_;
    std::deque<Chunk> chunks_;
    std::size_t waiting_ = 0;
    bool groupOpen_ = false;
    unsigned group_ = 0;  // the newest supersedable group
};

class OutputChannel final : public Outlet {
public:
    // write(2) by default; tests pass one that takes only part of the bytes.
    using WriteCall = ssize_t (*)(int fd, const void* bytes, std::size_t count);
    using Clock = std::chrono::steady_clock;

    // limit: how many waiting bytes the channel holds before it drops
    // supersedable groups, oldest first; 0 for no limit.
    explicit OutputChannel(int fd = -1, std::size_t limit = 0, WriteCall write = nullptr);

    int fd() const { return fd_; }
    void setFd(int fd) { fd_ = fd; }
    // The clock waitingSince() reads; the steady clock itself by default.
    void setClock(SteadyClockSource& clock) { clock_ = &clock; }

    // Appends bytes and writes what the descriptor takes now. Bytes offered as
    // supersedable between two calls of endGroup form one group that a newer
    // group may replace while none of it has gone out.
    void offer(std::string_view bytes, bool supersedable = false);
    void endGroup() { queue_.endGroup(); }

    // Writes what the descriptor takes now; call when it polls writable.
    void writeSome();
    bool pending() const { return !queue_.empty(); }
    std::size_t waitingBytes() const { return queue_.size(); }
    // A write failed for good (EPIPE, EIO): everything waiting was dropped and
    // later bytes are dropped too.
    bool broken() const { return broken_; }
    // Since when bytes have waited without the descriptor taking any; only
    // meaningful while pending().
    Clock::time_point waitingSince() const { return waitingSince_; }
    // Whether the last attempt to write got any bytes out.
    bool tookSomeLastTime() const { return tookSome_; }
    // Forgets what waits, as when the descriptor is given up.
    void discard();
    // What waits, in order, handed to someone else; nothing waits then.
    std::string takeWaiting() { return queue_.take(); }

    int waitingFd() const override { return pending() ? fd_ : -1; }
    void takeSome() override { writeSome(); }

private:
    Clock::time_point now() const { return clock_ ? clock_->steadyNow() : Clock::now(); }

    int fd_;
    WriteCall write_;
    SteadyClockSource* clock_ = nullptr;
    OutputQueue queue_;
    bool broken_ = false;
    bool tookSome_ = false;
    Clock::time_point waitingSince_{};
};

}  // namespace torvanel
