// Standard output when it is not the terminal: a file, a pipe, a FIFO, a
// socket. A pipe, a FIFO or a socket may stop taking bytes for as long as its
// reader likes, so it is written without blocking and what it does not take
// waits in a bounded buffer, where the oldest status lines give way first. A
// regular file or a device, which poll cannot watch (a file system that
// stalls), is written by a thread of its own under the same rules. Bytes go
// through the inherited open file, its offset and its O_APPEND: a log opened
// for appending keeps what others wrote before and after.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "console/screen.h"
#include "platform/background_writer.h"
#include "platform/output.h"

namespace torvanel {

// How bytes reach a redirected stream of this kind.
enum class OutputPath : std::uint8_t {
    socket,  // sent on the inherited descriptor, never waiting
    pipe,    // a descriptor of our own, non-blocking, where one can be had
    writer,  // a writer thread on the inherited descriptor
    direct,  // written as they come: a device that never holds a write
};
OutputPath outputPathFor(const struct stat& st);

// A second open file of the pipe or FIFO that fd is, with flags and
// O_NONBLOCK, proven the same pipe; -1 where fd is none or none can be had.
int ownPipeDescriptor(int fd, int flags);

class StandardOutput final : public ByteSink {
public:
    // How many bytes wait for a reader that has fallen behind.
    static constexpr std::size_t limit = 64 * 1024;

    // fd: standard output as the program found it; written as it comes
    // where it is the terminal (only reports reach it then).
    explicit StandardOutput(bool redirected, int fd = STDOUT_FILENO);
    ~StandardOutput() override;
    StandardOutput(const StandardOutput&) = delete;
    StandardOutput& operator=(const StandardOutput&) = delete;

    void write(std::string_view bytes) override;
    void statusLine(bool begins) override;

    // The channel of a descriptor that may stop taking bytes, for the wait
    // to drain; null where bytes are written as they come.
    OutputChannel* channel() { return channel_.fd() >= 0 ? &channel_ : nullptr; }
    // The end: what still waits for a file's writer gets the bound.
    void finish(std::chrono::milliseconds bound);

private:
    int fd_;
    OutputChannel channel_;
    std::unique_ptr<BackgroundWriter> writer_;
    bool ownFd_ = false;
    bool inStatusLine_ = false;
};

// Writes a line on standard error without ever blocking, through the same
// paths as standard output's, given a short bounded time; what a reader that
// has stopped or a file system that stalls does not take is dropped.
void writeStandardError(std::string_view line);

}  // namespace torvanel
