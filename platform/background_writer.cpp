// Output written by a thread of its own.
#include "platform/background_writer.h"

#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/crash.h"
#include "platform/signals.h"

namespace torvanel {

namespace {

// How long the thread waits before it tries again a descriptor that took
// nothing although it did not fail.
constexpr int retryMilliseconds = 100;

}  // namespace

bool needsBackgroundWriter(const struct stat& st) {
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return true;
    return S_ISCHR(st.st_mode) && major(st.st_rdev) != 1;
}

// Everything the thread touches. It lives as long as the thread or the
// writer does, whichever is longer, so that a thread left in a write that
// never returns never touches freed memory when it does.
struct BackgroundWriter::Shared {
    Shared(int descriptor, std::size_t limit, WriteCall call)
        : fd(descriptor), write(call), queue(limit) {}
    ~Shared() {
        if (ownsFd) ::close(fd);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    const int fd;
    const WriteCall write;
    std::mutex mutex;
    std::condition_variable work;      // bytes to write, or the end
    std::condition_variable progress;  // the descriptor took bytes, or failed
    OutputQueue queue;
    // Since when bytes have waited without the descriptor taking any.
    Clock::time_point waitingSince{};
    bool writing = false;
    bool broken = false;
    bool stopping = false;
    bool ownsFd = false;
};

BackgroundWriter::BackgroundWriter(int fd, std::size_t limit, WriteCall write)
    : shared_(std::make_shared<Shared>(fd, limit, write != nullptr ? write : plainWrite)) {
    // The thread inherits the signal mask: the console's signals reach only
    // the program's wait, through its signalfd.
    try {
        thread_ = std::thread(run, shared_);
    } catch (const std::system_error&) {
        // Written here instead, a write could hold the program: without a
        // thread the output is dropped, as after a failed write.
        shared_->broken = true;
    }
}

// A thread in a write that does not return cannot be joined. It is left to
// itself, and its state with it; the process ends around it (exit or the
// signal's default action end every thread, and a hard NFS mount's or a
// FUSE file system's write gives way to that). A thread that is not in a
// write starts none once it is told to stop, so joining it is quick.
BackgroundWriter::~BackgroundWriter() {
    if (!thread_.joinable()) return;
    bool inWrite = false;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->queue.clear();
        inWrite = shared_->writing;
    }
    shared_->work.notify_one();
    if (inWrite) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void BackgroundWriter::offer(std::string_view bytes, bool supersedable) {
    {
        const std::lock_guard lock(shared_->mutex);
        Shared& s = *shared_;
        if (s.broken || s.stopping || bytes.empty()) return;
        if (s.queue.empty()) s.waitingSince = Clock::now();
        s.queue.append(bytes, supersedable);
        s.queue.trim();
    }
    shared_->work.notify_one();
}

void BackgroundWriter::endGroup() {
    const std::lock_guard lock(shared_->mutex);
    shared_->queue.endGroup();
}

bool BackgroundWriter::pending() const {
    const std::lock_guard lock(shared_->mutex);
    return !shared_->queue.empty();
}

std::size_t BackgroundWriter::waitingBytes() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->queue.size();
}

bool BackgroundWriter::broken() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->broken;
}

void BackgroundWriter::finish(Clock::duration bound) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    const auto start = Clock::now();
    while (!s.queue.empty() && !s.broken) {
        const auto until = std::min(start, s.waitingSince) + bound;
        if (Clock::now() >= until) break;
        s.progress.wait_until(lock, until);
    }
    s.queue.clear();
    s.stopping = true;
    lock.unlock();
    s.work.notify_one();
}

void BackgroundWriter::ownDescriptor() {
    const std::lock_guard lock(shared_->mutex);
    shared_->ownsFd = true;
}

// Writes the oldest chunk at a time, outside the lock: only the chunk on its
// way is held back from superseding.
void BackgroundWriter::run(const std::shared_ptr<Shared>& shared) {
    // A fault in here gives the terminal back too; the alternate stack is
    // the thread's own.
    const CrashStack crashStack;
    Shared& s = *shared;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.work.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
        if (s.stopping) return;
        const std::string bytes(s.queue.front());
        s.queue.hold();
        s.writing = true;
        lock.unlock();
        const ssize_t n = s.write(s.fd, bytes.data(), bytes.size());
        const int error = errno;
        // Beyond the file size limit: the signal went to this thread alone.
        if (n < 0 && error == EFBIG) passOnFileSizeSignal();
        lock.lock();
        s.writing = false;
        if (s.stopping) return;
        if (n > 0) {
            s.queue.consume(static_cast<std::size_t>(n));
            s.waitingSince = Clock::now();
            s.progress.notify_all();
            continue;
        }
        if (n < 0 && error == EINTR) continue;
        if (n < 0 && error != EAGAIN && error != EWOULDBLOCK) {
            // Nobody will ever read these bytes.
            s.queue.clear();
            s.broken = true;
            s.progress.notify_all();
            return;
        }
        // A descriptor left non-blocking by whoever shares it. The wait
        // counts as a write: the writer's end does not wait for it either.
        s.writing = true;
        lock.unlock();
        pollfd p{s.fd, POLLOUT, 0};
        ::poll(&p, 1, retryMilliseconds);
        lock.lock();
        s.writing = false;
    }
}

}  // namespace torvanel
