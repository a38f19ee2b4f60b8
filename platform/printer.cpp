// The standard printer device.
#include "platform/printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace torvanel {

LinePrinter::LinePrinter(std::vector<std::string> paths, WaitWritable wait,
                         std::chrono::milliseconds bound)
    : paths_(std::move(paths)), wait_(std::move(wait)), bound_(bound) {}

LinePrinter::~LinePrinter() {
    if (fd_ >= 0) ::close(fd_);
}

bool LinePrinter::print(std::uint8_t byte) {
    if (fd_ < 0) {
        for (const std::string& path : paths_) {
            fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd_ >= 0) break;
        }
        if (fd_ < 0) return false;
    }
    const TimePoint until = std::chrono::steady_clock::now() + bound_;
    for (;;) {
        const ssize_t n = ::write(fd_, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (std::chrono::steady_clock::now() >= until || !wait_(fd_, until)) return false;
    }
}

}  // namespace torvanel
