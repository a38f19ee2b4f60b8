// An eventfd.
#include "platform/event_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace torvanel {

EventFd::EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFd::~EventFd() {
    if (fd_ >= 0) close(fd_);
}

void EventFd::wake() const {
    std::uint64_t one = 1;
    // Adds one to the counter, so several wakes before a clear merge.
    ssize_t ignored = write(fd_, &one, sizeof one);
    (void)ignored;
}

void EventFd::clear() const {
    std::uint64_t count = 0;
    // One read resets the counter to zero; with no wake pending it fails at once instead of
    // blocking.
    ssize_t ignored = read(fd_, &count, sizeof count);
    (void)ignored;
}

}  // namespace torvanel
