// Bytes delivered once a stopped terminal resumes.
#include "platform/courier.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace torvanel {

namespace {

// In the child of a process that may have other threads: system calls only.
[[noreturn]] void deliver(int fd, const char* bytes, std::size_t size) {
    // Nothing of the program's: no standard stream that a pipe's reader
    // waits on, no job of the shell's, no signal it blocked.
    for (int other = 0; other < fd; ++other) close(other);
    syscall(SYS_close_range, static_cast<unsigned>(fd) + 1, ~0u, 0u);
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    while (size > 0) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) _exit(1);
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno != EINTR && errno != EAGAIN) _exit(1);
        if (n > 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    _exit(0);
}

}  // namespace

bool deliverWhenResumed(int fd, std::string_view bytes) {
    if (bytes.empty()) return true;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) deliver(fd, bytes.data(), bytes.size());
    return true;
}

}  // namespace torvanel
