// A terminal far away: runs a command on a pseudo-terminal of its own and
// relays between it and the terminal this runs in, each way after a delay,
// as a link across the world does. For trying the program's edges by hand:
//
//   slow_link 300 bash
//
// The outer terminal is put in raw mode while the command runs; its size is
// passed on at start.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Delayed {
    Clock::time_point due;
    std::string bytes;
};

// Bytes read from one side, written to the other once due.
struct Direction {
    int from, to;
    std::deque<Delayed> queue;
};

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: slow_link MILLISECONDS COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const auto delay = std::chrono::milliseconds(std::atol(argv[1]));
    termios outer{};
    const bool haveOuter = tcgetattr(STDIN_FILENO, &outer) == 0;
    winsize size{};
    ioctl(STDIN_FILENO, TIOCGWINSZ, &size);
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, haveOuter ? &outer : nullptr, &size);
    if (child < 0) return 1;
    if (child == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    if (haveOuter) {
        termios raw = outer;
        cfmakeraw(&raw);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    Direction up{STDIN_FILENO, master, {}}, down{master, STDOUT_FILENO, {}};
    bool open = true;
    while (open || !down.queue.empty()) {
        int timeout = -1;
        for (Direction* d : {&up, &down}) {
            if (d->queue.empty()) continue;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(d->queue.front().due - Clock::now());
            const int ms = static_cast<int>(std::max<long long>(0, left.count()));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0},
                         {master, static_cast<short>(open ? POLLIN : 0), 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            Direction& d = i == 0 ? up : down;
            const ssize_t n = read(d.from, buffer, sizeof buffer);
            if (n > 0) {
                d.queue.push_back(
                    {Clock::now() + delay, std::string(buffer, static_cast<std::size_t>(n))});
            } else if (i == 1) {
                open = false;  // the command's terminal hung up
            }
        }
        for (Direction* d : {&up, &down}) {
            while (!d->queue.empty() && d->queue.front().due <= Clock::now()) {
                writeAll(d->to, d->queue.front().bytes);
                d->queue.pop_front();
            }
        }
    }
    if (haveOuter) tcsetattr(STDIN_FILENO, TCSANOW, &outer);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
