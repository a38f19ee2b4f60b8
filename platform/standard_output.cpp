// Standard output when it is not the terminal.
#include "platform/standard_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/terminal.h"

namespace torvanel {

namespace {

// The flags hold for this one call, so the socket's own mode, shared with other holders, stays as
// it was. MSG_NOSIGNAL turns a closed peer into an EPIPE result instead of a SIGPIPE.
ssize_t sendWithoutWaiting(int fd, const void* bytes, std::size_t count) {
    return ::send(fd, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

// A pipe or a FIFO is written through a descriptor of our own, non-blocking,
// so that the shell's keeps its flags; a socket needs none, as each send
// says it must not wait. A file or a device gets a writer thread.
StandardOutput::StandardOutput(bool redirected, int fd) : fd_(fd), channel_(-1, limit) {
    if (!redirected) return;
    struct stat st = {};
    // Returning early here, or when the open below fails, leaves the channel at descriptor -1, so
    // channel() is null and write() falls through to writeAll().
    if (fstat(fd_, &st) != 0) return;
    if (needsBackgroundWriter(st)) {
        writer_ = std::make_unique<BackgroundWriter>(fd_, limit);
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        // The socket is borrowed: ownFd_ stays false, so the destructor leaves it open.
        channel_ = OutputChannel(fd_, limit, sendWithoutWaiting);
        return;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return;
    channel_.setFd(own);
    ownFd_ = true;
}

StandardOutput::~StandardOutput() {
    if (ownFd_) ::close(channel_.fd());
}

void StandardOutput::write(std::string_view bytes) {
    if (writer_) {
        writer_->offer(bytes, inStatusLine_);
    } else if (channel()) {
        channel_.offer(bytes, inStatusLine_);
    } else {
        writeAll(fd_, bytes);
    }
}

void StandardOutput::statusLine(bool begins) {
    // The flag tags each later write() until the matching call with false, which closes the group
    // in whichever buffer is in use.
    inStatusLine_ = begins;
    if (begins) return;
    channel_.endGroup();
    if (writer_) writer_->endGroup();
}

void StandardOutput::finish(std::chrono::milliseconds bound) {
    if (writer_) writer_->finish(bound);
}

void writeStandardError(std::string_view line) {
    constexpr auto bound = std::chrono::milliseconds(100);
    struct stat st = {};
    // Linux refuses to open a socket through /proc, so a socket is sent to directly.
    const bool socket = fstat(STDERR_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
    const int fd = socket ? STDERR_FILENO
                          : ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    // One deadline covers the whole line: if 70 ms have gone when the reader stalls, poll gets at
    // most 30.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!line.empty()) {
        const ssize_t n = socket ? sendWithoutWaiting(fd, line.data(), line.size())
                                 : ::write(fd, line.data(), line.size());
        if (n > 0) {
            line.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Zero is tested first because errno means something only after a failed call.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The cast drops fractions, so 0.6 ms left counts as 0 and ends the loop; a negative
        // timeout would make poll wait without limit.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    if (fd != STDERR_FILENO) ::close(fd);
}

}  // namespace torvanel
