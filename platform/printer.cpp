// The standard printer device.
#include "platform/printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace torvanel {

LinePrinter::LinePrinter(std::vector<std::string> paths, std::chrono::milliseconds bound,
                         BackgroundWriter::WriteCall write)
    : paths_(std::move(paths)), bound_(bound), write_(write) {}

LinePrinter::~LinePrinter() = default;

// Opened without waiting (a FIFO without a reader would hold the open), then
// written blocking by the thread: the parallel port's driver cannot be
// polled, so a non-blocking write would leave the thread nothing to wait on.
bool LinePrinter::open() {
    int fd = -1;
    for (const std::string& path : paths_) {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) break;
    }
    if (fd < 0) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    writer_ = std::make_unique<BackgroundWriter>(fd, 0, write_);
    writer_->ownDescriptor();
    return true;
}

// Whether the oldest byte that still waits was printed the bound ago or more.
bool LinePrinter::overdue(Clock::time_point now) {
    const std::uint64_t taken = printed_ - writer_->waitingBytes();
    while (!waiting_.empty() && waiting_.front().end <= taken) waiting_.pop_front();
    return !waiting_.empty() && now - waiting_.front().at >= bound_;
}

bool LinePrinter::print(std::uint8_t byte) {
    if (failed_) return false;
    if (!writer_ && !open()) return false;
    const Clock::time_point now = Clock::now();
    if (writer_->broken() || overdue(now)) {
        failed_ = true;
        writer_->finish(Clock::duration::zero());
        waiting_.clear();
        return false;
    }
    const char c = static_cast<char>(byte);
    writer_->offer(std::string_view(&c, 1));
    ++printed_;
    waiting_.push_back(Printed{printed_, now});
    return true;
}

void LinePrinter::finish(std::chrono::milliseconds bound) {
    if (writer_) writer_->finish(bound);
    waiting_.clear();
}

}  // namespace torvanel
