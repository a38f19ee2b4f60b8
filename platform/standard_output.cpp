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

OutputPath outputPathFor(const struct stat& st) {
    if (S_ISSOCK(st.st_mode)) return OutputPath::socket;
    if (S_ISFIFO(st.st_mode)) return OutputPath::pipe;
    if (needsBackgroundWriter(st)) return OutputPath::writer;
    // The kernel's memory devices take or refuse every write at once.
    if (S_ISCHR(st.st_mode)) return OutputPath::direct;
    return OutputPath::writer;
}

// A pipe has no offset and no O_APPEND of its own: a second open file of the
// same pipe writes exactly where the inherited one would. Opened by its path
// in /proc, it is taken only once its inode proves it the same pipe (a name
// could have been replaced since, a FIFO's by anything).
int ownPipeDescriptor(int fd, int flags) {
    struct stat inherited = {};
    if (fstat(fd, &inherited) != 0 || !S_ISFIFO(inherited.st_mode)) return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return -1;
    struct stat opened = {};
    if (fstat(own, &opened) != 0 || opened.st_dev != inherited.st_dev ||
        opened.st_ino != inherited.st_ino) {
        ::close(own);
        return -1;
    }
    return own;
}

// Every byte goes through the descriptor as it was inherited, with its
// offset and its O_APPEND, except to a pipe: there a descriptor of our own,
// non-blocking, leaves the shell's flags alone. A socket needs none, as each
// send says it must not wait. A file or a device gets a writer thread, and
// so does a pipe without a descriptor of our own (none left, or the reopen
// refused).
StandardOutput::StandardOutput(bool redirected, int fd) : fd_(fd), channel_(-1, limit) {
    if (!redirected) return;
    struct stat st = {};
    if (fstat(fd_, &st) != 0) return;
    switch (outputPathFor(st)) {
        case OutputPath::socket:
            channel_ = OutputChannel(fd_, limit, sendWithoutWaiting);
            return;
        case OutputPath::pipe:
            if (const int own = ownPipeDescriptor(fd_, O_WRONLY); own >= 0) {
                channel_.setFd(own);
                ownFd_ = true;
                return;
            }
            break;
        case OutputPath::direct:
            return;
        case OutputPath::writer:
            break;
    }
    writer_ = std::make_unique<BackgroundWriter>(fd_, limit);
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

// The same paths as standard output's, so that a log appended to by both
// keeps every line in order: a pipe through a descriptor of our own polled
// for a short while, a socket sent to without waiting, a file or a device
// by a writer thread offered the same short while.
void writeStandardError(std::string_view line) {
    constexpr auto bound = std::chrono::milliseconds(100);
    struct stat st = {};
    if (fstat(STDERR_FILENO, &st) != 0) return;
    const OutputPath path = outputPathFor(st);
    const int own = path == OutputPath::pipe ? ownPipeDescriptor(STDERR_FILENO, O_WRONLY) : -1;
    if (path == OutputPath::direct) return writeAll(STDERR_FILENO, line);
    if (path == OutputPath::writer || (path == OutputPath::pipe && own < 0)) {
        BackgroundWriter writer(STDERR_FILENO);
        writer.offer(line);
        writer.finish(bound);
        return;
    }
    const bool socket = path == OutputPath::socket;
    const int fd = socket ? STDERR_FILENO : own;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!line.empty()) {
        const ssize_t n = socket ? sendWithoutWaiting(fd, line.data(), line.size())
                                 : ::write(fd, line.data(), line.size());
        if (n > 0) {
            line.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    if (own >= 0) ::close(own);
}

}  // namespace torvanel
