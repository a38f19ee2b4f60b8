// Standard input when it is not the terminal.
#include "platform/standard_input.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/standard_output.h"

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

// How long a read that may wait can hold the program's thread.
constexpr long readBoundNanoseconds = 10'000'000;

extern "C" void readInterrupted(int) {}

// A read of a descriptor that can wait, which should not: a timer of this
// thread's own sends it SIGURG after the bound, and the read fails with
// EINTR, for the caller to go back to the wait. SIGURG is used by nothing
// else here, and its default ignores it, so a late one that comes after the
// action is restored is dropped. Where no timer can be had the read is made
// all the same.
ssize_t readWithin(int fd, char* bytes, std::size_t count) {
    struct sigaction quiet = {};
    quiet.sa_handler = readInterrupted;  // no SA_RESTART: the read returns
    sigemptyset(&quiet.sa_mask);
    struct sigaction previous = {};
    const bool handled = sigaction(SIGURG, &quiet, &previous) == 0;
    sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGURG;
    event._sigev_un._tid = gettid();
    timer_t timer{};
    const bool timed = handled && timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
    sigset_t urgent;
    sigemptyset(&urgent);
    sigaddset(&urgent, SIGURG);
    sigset_t mask;
    pthread_sigmask(SIG_UNBLOCK, &urgent, &mask);
    if (timed) {
        itimerspec once = {};
        once.it_value.tv_nsec = readBoundNanoseconds;
        timer_settime(timer, 0, &once, nullptr);
    }
    const ssize_t got = ::read(fd, bytes, count);
    const int error = errno;
    if (timed) timer_delete(timer);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (handled) sigaction(SIGURG, &previous, nullptr);
    errno = error == EINTR ? EAGAIN : error;
    return got;
}

int socketType(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 ? type : -1;
}

}  // namespace

// A block device is read as a file: sought back like one, never reopened,
// so that reading starts where the inherited descriptor stands.
StandardInput::Source StandardInput::sourceFor(int fd) {
    struct stat st = {};
    if (fstat(fd, &st) != 0) return Source::byteByByte;
    if ((S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) && lseek(fd, 0, SEEK_CUR) >= 0)
        return Source::file;
    if (S_ISSOCK(st.st_mode)) {
        const int type = socketType(fd);
        if (type == SOCK_STREAM) return Source::socket;
        if (type >= 0) return Source::messages;
    }
    if (S_ISFIFO(st.st_mode)) return Source::pipe;
    return Source::byteByByte;
}

// A file is read in blocks and sought back at the end. A pipe is read
// through a descriptor of our own, non-blocking, so that the shell's keeps
// its flags; a pipe has no offset, so ours reads what the inherited one
// would. Nothing else is reopened: a device's second open can act on it (a
// tape rewinds when it is closed). A socket needs none: each call says it
// must not wait.
StandardInput::StandardInput(bool redirected, int fd, WaitReadable waitReadable, Between between,
                             const std::atomic<bool>* due)
    : fd_(fd),
      waitReadable_(std::move(waitReadable)),
      between_(std::move(between)),
      due_(due),
      readFd_(fd) {
    if (!redirected) return;
    source_ = sourceFor(fd_);
    if (source_ != Source::pipe) return;
    if (const int own = ownPipeDescriptor(fd_, O_RDONLY); own >= 0) readFd_ = own;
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
            case Source::messages:
                readMessage();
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
    char byte = 0;
    const ssize_t got = readNow(&byte, 1);
    if (got == 1) {
        buffer_.assign(1, byte);
        return;
    }
    if (got < 0 && errno == EINTR) return;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waitReadable_(readFd_);
        return;
    }
    ended_ = true;
}

// What is there now, never waiting for more: -1 with EAGAIN when nothing is.
// Our own descriptor never waits. The inherited one may: another reader of
// the pipe can take the bytes between the wait that saw them and the read,
// and a blocking read would then hold the program until the next byte, deaf
// to signals. The kernel's RWF_NOWAIT read cannot wait. Where it has none (a
// FIFO), a pipe is read only while FIONREAD says it holds bytes, and no
// further, through a read with a bound for the moment between the two calls;
// empty and without a writer, it is at its end, as a read would say. A
// device that counts nothing is read so once poll finds it readable.
ssize_t StandardInput::readNow(char* bytes, std::size_t count) {
    if (readFd_ != fd_) return ::read(readFd_, bytes, count);
    if (!nowaitRefused_) {
        iovec part{bytes, count};
        const ssize_t got = ::preadv2(fd_, &part, 1, -1, RWF_NOWAIT);
        if (got >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return got;
        nowaitRefused_ = true;
    }
    int held = 0;
    const bool counted = ::ioctl(fd_, FIONREAD, &held) == 0;
    if (counted && held > 0)
        return readWithin(fd_, bytes, std::min(count, static_cast<std::size_t>(held)));
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return -1;
    if (ready > 0 && !counted) return readWithin(fd_, bytes, count);
    if (ready > 0 && (p.revents & (POLLHUP | POLLIN)) == POLLHUP) return 0;
    errno = EAGAIN;
    return -1;
}

// A datagram or sequenced-packet socket gives each message to one reader,
// whole: a read that takes part of one loses the rest, and nothing can be
// put back. So each message is taken whole (its length peeked first), and
// what follows the line's end in it waits for the program's next read; the
// messages behind it stay in the socket for the next reader. An empty
// message is the end of input: a sequenced-packet socket whose peer has gone
// reads the same, and a datagram socket has no other end.
void StandardInput::readMessage() {
    const ssize_t length = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitReadable_(fd_);
        } else if (errno != EINTR) {
            ended_ = true;
        }
        return;
    }
    // Another reader may take this one first; the next can be longer, and
    // only what this read returns is used.
    buffer_.resize(std::max<std::size_t>(static_cast<std::size_t>(length), 1));
    const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    const int error = errno;
    buffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    if (got == 0 || (got < 0 && error != EINTR && error != EAGAIN && error != EWOULDBLOCK))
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
                            : readNow(buffer_.data(), wanted);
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
