// Output to a descriptor that poll always reports writable although a write
// to it can block: a regular file on a file system that stalls (a hard NFS
// mount whose server went away), a block or character device. A thread of
// its own does the blocking writes; the program's thread only appends to the
// queue they share, with the bounds and superseding of a pipe's channel.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/output.h"

namespace torvanel {

// Whether output of this kind needs a writer of its own: poll tells nothing
// about it. The kernel's memory devices (/dev/null, /dev/zero, /dev/full)
// take or refuse every write at once.
bool needsBackgroundWriter(const struct stat& st);

class BackgroundWriter {
public:
    using WriteCall = OutputChannel::WriteCall;
    using Clock = std::chrono::steady_clock;

    // limit: how many waiting bytes are held before supersedable groups give
    // way, oldest first; 0 for no limit. write: write(2) by default.
    explicit BackgroundWriter(int fd, std::size_t limit = 0, WriteCall write = nullptr);
    // Never waits for a write in progress: see the definition.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // As OutputChannel::offer, but nothing is written on the caller's thread.
    void offer(std::string_view bytes, bool supersedable = false);
    void endGroup();
    bool pending() const;
    std::size_t waitingBytes() const;
    // A write failed for good: what waited was dropped, later bytes are too.
    bool broken() const;
    // What waits gets until bound has passed without the descriptor taking
    // any of it; then it is dropped and nothing more is written.
    void finish(Clock::duration bound);
    // The descriptor is the writer's: closed once neither the writer nor its
    // thread can use it any more, so that a thread left in a write never
    // writes to another file that took the number.
    void ownDescriptor();

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace torvanel
