// Standard input when it is not the terminal.
#include "platform/standard_input.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace torvanel {

// A file is read in blocks and sought back at the end. A pipe is read
// through a descriptor of our own, non-blocking, so that no read can hold the
// program even where another reader drains the pipe; without one, each byte
// is waited for first.
StandardInput::StandardInput(bool redirected, int fd, WaitReadable waitReadable, Between between)
    : fd_(fd), waitReadable_(std::move(waitReadable)), between_(std::move(between)), readFd_(fd) {
    if (!redirected) return;
    struct stat st = {};
    seekable_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd_, 0, SEEK_CUR) >= 0;
    if (seekable_) return;
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    const int own = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) readFd_ = own;
}

StandardInput::~StandardInput() {
    if (readFd_ != fd_) ::close(readFd_);
}

// From a pipe nothing can be given back, so it is read a byte at a time, and
// waited for only when it holds none.
std::optional<std::uint8_t> StandardInput::readByte() {
    for (;;) {
        if (between_) between_();
        if (next_ < buffer_.size()) return static_cast<std::uint8_t>(buffer_[next_++]);
        if (ended_) return std::nullopt;
        if (seekable_) {
            buffer_.resize(block);
            next_ = 0;
            const ssize_t got = ::read(fd_, buffer_.data(), block);
            buffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) ended_ = true;
            continue;
        }
        const bool own = readFd_ != fd_;
        if (!own && !waitReadable_(readFd_)) continue;
        std::uint8_t byte = 0;
        const ssize_t got = ::read(readFd_, &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) {
            if (own) waitReadable_(readFd_);
            continue;
        }
        ended_ = true;
    }
}

void StandardInput::giveBackUnread() {
    if (!seekable_ || next_ >= buffer_.size()) return;
    const auto unread = static_cast<off_t>(buffer_.size() - next_);
    if (lseek(fd_, -unread, SEEK_CUR) >= 0) buffer_.resize(next_);
}

}  // namespace torvanel
