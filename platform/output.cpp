// Output that never blocks the program.
#include "platform/output.h"

#include <unistd.h>

#include <cerrno>

#include "platform/signals.h"

namespace torvanel {

ssize_t plainWrite(int fd, const void* bytes, std::size_t count) {
    return ::write(fd, bytes, count);
}

void OutputQueue::append(std::string_view bytes, bool supersedable) {
    if (bytes.empty()) return;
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
}

// The oldest supersedable groups that have not begun to go out give way,
// until the rest fits; the newest one stays, as it supersedes them all. What
// may not be dropped stays whatever its size: it is finite.
void OutputQueue::trim() {
    for (auto it = chunks_.begin(); it != chunks_.end() && limit_ != 0 && waiting_ > limit_;) {
        if (it->droppable && !it->begun && it->group != group_) {
            waiting_ -= it->bytes.size();
            it = chunks_.erase(it);
        } else {
            ++it;
        }
    }
}

std::string_view OutputQueue::front() const {
    if (chunks_.empty()) return {};
    const Chunk& chunk = chunks_.front();
    return std::string_view(chunk.bytes).substr(chunk.sent);
}

void OutputQueue::hold() {
    if (!chunks_.empty()) chunks_.front().begun = true;
}

void OutputQueue::consume(std::size_t count) {
    if (chunks_.empty() || count == 0) return;
    Chunk& chunk = chunks_.front();
    chunk.begun = true;
    chunk.sent += count;
    waiting_ -= count;
    if (chunk.sent == chunk.bytes.size()) chunks_.pop_front();
}

std::string OutputQueue::take() {
    std::string bytes;
    bytes.reserve(waiting_);
    for (const Chunk& chunk : chunks_) bytes.append(chunk.bytes, chunk.sent);
    clear();
    return bytes;
}

void OutputQueue::clear() {
    chunks_.clear();
    waiting_ = 0;
    groupOpen_ = false;
}

OutputChannel::OutputChannel(int fd, std::size_t limit, WriteCall write)
    : fd_(fd), write_(write != nullptr ? write : plainWrite), queue_(limit) {}

void OutputChannel::offer(std::string_view bytes, bool supersedable) {
    if (broken_ || bytes.empty()) return;
    if (queue_.empty()) waitingSince_ = now();
    queue_.append(bytes, supersedable);
    writeSome();
    queue_.trim();
}

void OutputChannel::writeSome() {
    bool tookSome = false;
    while (!queue_.empty() && !broken_) {
        const std::string_view next = queue_.front();
        const ssize_t n = fd_ < 0 ? -1 : write_(fd_, next.data(), next.size());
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
        queue_.consume(static_cast<std::size_t>(n));
    }
    if (tookSome) waitingSince_ = now();
    tookSome_ = tookSome;
}

void OutputChannel::discard() { queue_.clear(); }

}  // namespace torvanel
