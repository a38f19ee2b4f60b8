// An eventfd: one thread wakes another that polls its descriptor.
#pragma once

namespace torvanel {

class EventFd {
public:
    EventFd();
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    void wake() const;
    // Clears the wakes that came; the woken thread polls fd().
    void clear() const;
    int fd() const { return fd_; }
    // False when the eventfd could not be made (out of descriptors).
    bool ready() const { return fd_ >= 0; }

private:
    int fd_;
};

// Wakes the program's thread from its wait.
using Waker = EventFd;

}  // namespace torvanel
