// Standard input when it is not the terminal.
#include "platform/standard_input.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace torvanel {

namespace {

// The bytes at which the line input stops reading: Enter ends the line and
// Break the program. Nothing behind them is taken from a pipe or a socket.
const std::array<bool, 256>& stopBytes() {
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> stops{};
        for (std::size_t byte = 0; byte < stops.size(); ++byte) {
            const EditKey key = editCommandForByte(static_cast<std::uint8_t>(byte)).key;
            stops[byte] = key == EditKey::enter || key == EditKey::breakKey;
        }
        return stops;
    }();
    return table;
}

// How many of these bytes the line input may use: through the first that
// stops it, or all of them.
std::size_t lineSpan(const std::string& bytes) {
    const std::array<bool, 256>& stops = stopBytes();
    const auto stop = std::find_if(bytes.begin(), bytes.end(),
                                   [&](char c) { return stops[static_cast<std::uint8_t>(c)]; });
    return stop == bytes.end() ? bytes.size() : static_cast<std::size_t>(stop - bytes.begin()) + 1;
}

bool isStreamSocket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

}  // namespace

// A file is read in blocks and sought back at the end. A pipe is read
// through a descriptor of our own, non-blocking, so that no read can hold the
// program even where another reader drains the pipe; without one, each byte
// is waited for first. A socket needs none: each call says it must not wait.
StandardInput::StandardInput(bool redirected, int fd, WaitReadable waitReadable, Between between,
                             const std::atomic<bool>* due)
    : fd_(fd),
      waitReadable_(std::move(waitReadable)),
      between_(std::move(between)),
      due_(due),
      readFd_(fd) {
    if (!redirected) return;
    struct stat st = {};
    const bool known = fstat(fd_, &st) == 0;
    if (known && S_ISREG(st.st_mode) && lseek(fd_, 0, SEEK_CUR) >= 0) {
        source_ = Source::file;
        return;
    }
    if (known && S_ISSOCK(st.st_mode) && isStreamSocket(fd_)) {
        source_ = Source::socket;
        return;
    }
    if (known && S_ISFIFO(st.st_mode)) source_ = Source::pipe;
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    const int own = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) readFd_ = own;
}

StandardInput::~StandardInput() {
    if (readFd_ != fd_) ::close(readFd_);
}

std::optional<std::uint8_t> StandardInput::readByte() {
    for (;;) {
        if (between_ && (!due_ || due_->load(std::memory_order_relaxed))) between_();
        if (next_ < buffer_.size()) return static_cast<std::uint8_t>(buffer_[next_++]);
        if (ended_) return std::nullopt;
        buffer_.clear();
        next_ = 0;
        switch (source_) {
            case Source::file:
                readBlock();
                break;
            case Source::pipe:
            case Source::socket:
                readPeeked();
                break;
            case Source::byteByByte:
                readOne();
                break;
        }
    }
}

void StandardInput::readBlock() {
    buffer_.resize(block);
    const ssize_t got = ::read(fd_, buffer_.data(), block);
    buffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (got == 0 || (got < 0 && errno != EINTR)) ended_ = true;
}

void StandardInput::readPeeked() {
    switch (source_ == Source::socket ? peekSocket() : peekPipe()) {
        case Peeked::bytes:
            takeLine();
            break;
        case Peeked::nothingYet:
            waitReadable_(readFd_);
            break;
        case Peeked::interrupted:
            break;
        case Peeked::unknown:
            // The end, an error, or no peek to be had this time: a plain read
            // tells which.
            readOne();
            break;
    }
}

// Nothing can be given back to a pipe, so without a peek it is read a byte at
// a time, and waited for only when it holds none.
void StandardInput::readOne() {
    const bool own = readFd_ != fd_;
    if (!own && !waitReadable_(readFd_)) return;
    std::uint8_t byte = 0;
    const ssize_t got = ::read(readFd_, &byte, 1);
    if (got == 1) {
        buffer_.assign(1, static_cast<char>(byte));
        return;
    }
    if (got < 0 && errno == EINTR) return;
    if (got < 0 && errno == EAGAIN) {
        if (own) waitReadable_(readFd_);
        return;
    }
    ended_ = true;
}

// tee(2) copies what the pipe holds into a private pipe and takes nothing
// from it. The private pipe lives for this one peek only, so that it costs
// no descriptor while the program waits; where none is left, bytes are read
// one at a time.
StandardInput::Peeked StandardInput::peekPipe() {
    int copy[2];
    if (::pipe2(copy, O_NONBLOCK | O_CLOEXEC) < 0) {
        // The program holds all its descriptors through the read: at its
        // limit now, it stays there.
        if (errno == EMFILE) source_ = Source::byteByByte;
        return Peeked::unknown;
    }
    const ssize_t teed = ::tee(readFd_, copy[1], block, SPLICE_F_NONBLOCK);
    const int error = errno;
    if (teed > 0) {
        buffer_.resize(static_cast<std::size_t>(teed));
        const ssize_t copied = ::read(copy[0], buffer_.data(), buffer_.size());
        buffer_.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
    }
    ::close(copy[0]);
    ::close(copy[1]);
    if (!buffer_.empty()) return Peeked::bytes;
    if (teed < 0 && error == EAGAIN) return Peeked::nothingYet;
    if (teed < 0 && error == EINTR) return Peeked::interrupted;
    // Not a pipe after all, or a kernel without tee: never again.
    if (teed < 0 && (error == EINVAL || error == ENOSYS)) source_ = Source::byteByByte;
    return Peeked::unknown;
}

StandardInput::Peeked StandardInput::peekSocket() {
    buffer_.resize(block);
    const ssize_t got = ::recv(fd_, buffer_.data(), block, MSG_PEEK | MSG_DONTWAIT);
    const int error = errno;
    buffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (got > 0) return Peeked::bytes;
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return Peeked::nothingYet;
    if (got < 0 && error == EINTR) return Peeked::interrupted;
    if (got < 0 && error == ENOTSOCK) source_ = Source::byteByByte;
    return Peeked::unknown;
}

// Takes what was peeked, through the first byte that stops the line input.
// Another reader of the same pipe or socket may have taken some of those
// bytes since the peek, and a writer added others: then this read returns
// other bytes, or fewer, or none. Only the bytes it returns are used, never
// the peeked copy, so no byte reaches both readers and none is made up.
// Should a stopping byte now come before the last of them, what follows it
// is taken as well; but two readers racing for one pipe were never promised
// any split of its bytes, so neither loses what it could have counted on.
void StandardInput::takeLine() {
    const std::size_t wanted = lineSpan(buffer_);
    const ssize_t got = source_ == Source::socket
                            ? ::recv(fd_, buffer_.data(), wanted, MSG_DONTWAIT)
                            : ::read(readFd_, buffer_.data(), wanted);
    const int error = errno;
    buffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (got == 0 || (got < 0 && error != EINTR && error != EAGAIN && error != EWOULDBLOCK))
        ended_ = true;
}

void StandardInput::giveBackUnread() {
    if (source_ != Source::file || next_ >= buffer_.size()) return;
    const auto unread = static_cast<off_t>(buffer_.size() - next_);
    if (lseek(fd_, -unread, SEEK_CUR) >= 0) buffer_.resize(next_);
}

}  // namespace torvanel
