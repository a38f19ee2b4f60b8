// A device behind a fake write(2), for the output paths that take their
// write call as a plain function: it answers each write as told, and can hold
// a write, as a device that blocks whatever the flags say or a file system
// that stalls, or take its time over each write. fakeWrite reaches the one device, which
// outlives every test, since a writer may leave its thread in a write; a test
// resets it first.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace torvanel::testing_support {

struct FakeWriteDevice {
    using Clock = std::chrono::steady_clock;

    // For each write in turn, the last one for ever: a number takes up to that
    // many bytes (0: EAGAIN); a negative one fails with that errno. None:
    // every write takes all its bytes.
    std::vector<int> answers;
    std::size_t next = 0;
    // A write does not return while the device is stuck; after 5 seconds it
    // moves for good, so that a fault fails a test's bounds instead of
    // hanging it.
    bool stuck = false;
    Clock::duration slowness{};  // how long each write takes
    // Also gets what the device takes, e.g. a terminal emulator.
    std::function<void(std::string_view)> copyTo;
    std::string taken;
    int calls = 0;
    int inWrite = 0;

    // Other threads may be in a write: their changes go through here.
    std::mutex mutex;
    std::condition_variable changed;

    template <class F>
    void with(F change) {
        {
            const std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
    void setStuck(bool value) {
        with([&] { stuck = value; });
    }
    // Lets a write left in the device finish.
    void release() {
        with([&] { stuck = false; });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inWrite == 0; });
    }
    void reset() {
        release();
        with([&] {
            answers.clear();
            next = 0;
            slowness = {};
            copyTo = nullptr;
            taken.clear();
            calls = 0;
        });
    }
    bool idle() {
        const std::lock_guard lock(mutex);
        return inWrite == 0;
    }
    bool waitForWrite() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return inWrite > 0; });
    }
    std::string bytes() {
        const std::lock_guard lock(mutex);
        return taken;
    }

    ssize_t write(const void* bytes, std::size_t count) {
        std::unique_lock lock(mutex);
        ++calls;
        ++inWrite;
        changed.notify_all();
        if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return !stuck; })) stuck = false;
        const Clock::duration pause = slowness;
        if (pause != Clock::duration{}) {
            lock.unlock();
            std::this_thread::sleep_for(pause);
            lock.lock();
        }
        const int answer = answers.empty() ? static_cast<int>(count)
                                           : answers[std::min(next++, answers.size() - 1)];
        ssize_t result = -1;
        int error = 0;
        if (answer < 0) {
            error = -answer;
        } else if (answer == 0) {
            error = EAGAIN;
        } else {
            const std::size_t n = std::min(count, static_cast<std::size_t>(answer));
            const std::string_view part(static_cast<const char*>(bytes), n);
            taken.append(part);
            if (copyTo) copyTo(part);
            result = static_cast<ssize_t>(n);
        }
        --inWrite;
        // Under the lock: once inWrite is 0 the device may be destroyed.
        changed.notify_all();
        lock.unlock();
        if (result < 0) errno = error;
        return result;
    }
};

inline FakeWriteDevice fakeDevice;

inline ssize_t fakeWrite(int, const void* bytes, std::size_t count) {
    return fakeDevice.write(bytes, count);
}

}  // namespace torvanel::testing_support
