// Standard input when it is not the terminal: the line input's bytes. What
// lies beyond the line the program reads belongs to the next reader.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "console/line_input.h"

namespace torvanel {

class StandardInput final : public ByteSource {
public:
    // Sleeps until the descriptor may be read (true), or until something
    // else needs the program's thread (false); the caller then tries again.
    using WaitReadable = std::function<bool(int fd)>;
    // Run before each byte, so that a signal or the pause still acts while a
    // long input is read.
    using Between = std::function<void()>;
    // How much is read ahead from a file, then sought back to the line's end.
    static constexpr std::size_t block = 64 * 1024;

    // Nothing is opened where standard input is the terminal.
    StandardInput(bool redirected, int fd, WaitReadable waitReadable, Between between);
    ~StandardInput() override;
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;

    std::optional<std::uint8_t> readByte() override;
    // Seeks a file back to just behind the last byte taken.
    void giveBackUnread();

private:
    int fd_;
    WaitReadable waitReadable_;
    Between between_;
    std::string buffer_;  // read ahead from a file that can seek back
    std::size_t next_ = 0;
    bool seekable_ = false;
    bool ended_ = false;
    int readFd_;  // a pipe's: our own, non-blocking, where it could be had
};

}  // namespace torvanel
