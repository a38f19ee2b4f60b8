// Standard input when it is not the terminal: the line input's bytes. What
// lies beyond the line the program reads belongs to the next reader. No read
// ever waits: the program's thread waits only in its one wait, where
// signals and the end still reach it.
#pragma once

#include <unistd.h>

#include <atomic>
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
    // long input is read; where a flag is given, only before the bytes that
    // find it set.
    using Between = std::function<void()>;
    // How much is read ahead from a file, then sought back to the line's end;
    // and the most that is peeked at once in a pipe or a socket.
    static constexpr std::size_t block = 64 * 1024;

    // Nothing is opened where standard input is the terminal.
    StandardInput(bool redirected, int fd, WaitReadable waitReadable, Between between,
                  const std::atomic<bool>* due = nullptr);
    ~StandardInput() override;
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;

    std::optional<std::uint8_t> readByte() override;
    // Seeks a file back to just behind the last byte taken.
    void giveBackUnread();

    // How the next bytes are had: read ahead and sought back (a file),
    // peeked and then taken no further than the line (a pipe, a stream
    // socket), a message at a time (a datagram or sequenced-packet socket),
    // or one byte a read (a device, and a pipe where a peek fails).
    enum class Source : std::uint8_t { file, pipe, socket, messages, byteByByte };
    // Decided from the descriptor alone, before anything is read.
    static Source sourceFor(int fd);

private:
    enum class Peeked : std::uint8_t { bytes, nothingYet, interrupted, unknown };

    void readBlock();
    void readPeeked();
    void readOne();
    void readMessage();
    Peeked peekPipe();
    Peeked peekSocket();
    void takeLine();
    ssize_t readNow(char* bytes, std::size_t count);

    int fd_;
    WaitReadable waitReadable_;
    Between between_;
    const std::atomic<bool>* due_;
    Source source_ = Source::byteByByte;
    std::string buffer_;  // bytes taken and not yet returned
    std::size_t next_ = 0;
    bool ended_ = false;
    int readFd_;                  // a pipe's: our own, non-blocking, where it could be had
    bool nowaitRefused_ = false;  // the kernel has no RWF_NOWAIT read for it
};

}  // namespace torvanel
