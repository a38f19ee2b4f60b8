// Output that never blocks the program.
#include "platform/output.h"

#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

namespace torvanel {

namespace {

ssize_t plainWrite(int fd, const void* bytes, std::size_t count) {
    return ::write(fd, bytes, count);
}

}  // namespace

OutputChannel::OutputChannel(int fd, std::size_t limit, WriteCall write)
    : fd_(fd), limit_(limit), write_(write != nullptr ? write : plainWrite) {}

void OutputChannel::offer(std::string_view bytes, bool supersedable) {
    if (broken_ || bytes.empty()) return;
    if (waiting_ == 0) waitingSince_ = Clock::now();
    unsigned group = 0;
    bool droppable = false;
    if (supersedable) {
        if (!groupOpen_) {
            ++group_;
            groupOpen_ = true;
            droppable = true;
        }
        group = group_;
    } else {
        groupOpen_ = false;
    }
    if (!chunks_.empty() && chunks_.back().group == group) {
        chunks_.back().bytes.append(bytes);
    } else {
        // The rest of a group whose start has gone out must follow it.
        chunks_.push_back(Chunk{std::string(bytes), 0, group, droppable});
    }
    waiting_ += bytes.size();
    writeSome();
    if (limit_ != 0 && waiting_ > limit_) dropSuperseded();
}

void OutputChannel::writeSome() {
    bool tookSome = false;
    while (!chunks_.empty() && !broken_) {
        Chunk& chunk = chunks_.front();
        const std::size_t left = chunk.bytes.size() - chunk.sent;
        const ssize_t n = fd_ < 0 ? -1 : write_(fd_, chunk.bytes.data() + chunk.sent, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EFBIG) passOnFileSizeSignal();
            // Nobody will ever read these bytes.
            discard();
            broken_ = true;
            return;
        }
        if (n == 0) break;
        tookSome = true;
        const auto taken = static_cast<std::size_t>(n);
        chunk.sent += taken;
        waiting_ -= taken;
        if (chunk.sent == chunk.bytes.size()) chunks_.pop_front();
    }
    if (tookSome) waitingSince_ = Clock::now();
    tookSome_ = tookSome;
}

// The oldest supersedable groups that have not begun to go out give way,
// until the rest fits; the newest one stays, as it supersedes them all. What
// may not be dropped stays whatever its size: it is finite.
void OutputChannel::dropSuperseded() {
    for (auto it = chunks_.begin(); it != chunks_.end() && waiting_ > limit_;) {
        if (it->droppable && it->sent == 0 && it->group != group_) {
            waiting_ -= it->bytes.size();
            it = chunks_.erase(it);
        } else {
            ++it;
        }
    }
}

void OutputChannel::discard() {
    chunks_.clear();
    waiting_ = 0;
    groupOpen_ = false;
}

}  // namespace torvanel
