// Standard output when it is not the terminal: a file, a pipe, a FIFO, a
// socket. A pipe, a FIFO or a socket may stop taking bytes for as long as its
// reader likes, so it is written without blocking and what it does not take
// waits in a bounded buffer, where the oldest status lines give way first.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string_view>

#include "console/screen.h"
#include "platform/output.h"

namespace torvanel {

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

private:
    int fd_;
    OutputChannel channel_;
    bool ownFd_ = false;
    bool inStatusLine_ = false;
};

// Writes a line on standard error without ever blocking: through a
// descriptor of our own, non-blocking, given a short bounded time; what a
// reader that has stopped does not take is dropped.
void writeStandardError(std::string_view line);

}  // namespace torvanel
