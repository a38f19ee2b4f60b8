// Redirected standard output and input, on real files and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/standard_input.h"
#include "platform/standard_output.h"

namespace torvanel {
namespace {

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    std::string drain() const {
        const int flags = fcntl(read, F_GETFL);
        fcntl(read, F_SETFL, flags | O_NONBLOCK);
        std::string out;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(read, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        fcntl(read, F_SETFL, flags);
        return out;
    }
};

struct TempFile {
    std::string path = testing::TempDir() + "/streams-XXXXXX";
    int fd;
    TempFile() : fd(mkstemp(path.data())) {}
    ~TempFile() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    std::string contents() const {
        std::string out(4096, '\0');
        const ssize_t n = pread(fd, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
};

std::string statusLine(int n) { return "Time is now: " + std::to_string(n) + "\r\n"; }

// A file is written by a thread of its own, as poll cannot tell when it would
// block; at the end it gets its bound to take what waits.
TEST(StandardOutput, AFileGetsEveryByteByTheEnd) {
    TempFile file;
    StandardOutput out(true, file.fd);
    EXPECT_EQ(out.channel(), nullptr);
    out.write("banner\r\n");
    out.statusLine(true);
    out.write(statusLine(1));
    out.statusLine(false);
    out.finish(std::chrono::milliseconds(1000));
    EXPECT_EQ(file.contents(), "banner\r\n" + statusLine(1));
}

// A reader that has stopped: the pipe fills, then the buffer, where the oldest
// status lines give way to newer ones; the banner and the report never do.
TEST(StandardOutput, APipeThatStopsTakingKeepsABoundedBacklogInOrder) {
    Pipe pipe;
    StandardOutput out(true, pipe.write);
    ASSERT_NE(out.channel(), nullptr);
    out.write("banner\r\n");
    int last = 0;
    for (int n = 1; n <= 20'000; ++n) {
        out.statusLine(true);
        out.write(statusLine(n));
        out.statusLine(false);
        last = n;
    }
    out.write("report\r\n");
    EXPECT_LE(out.channel()->waitingBytes(), StandardOutput::limit + 64);

    // The reader comes back: everything waiting arrives behind what the pipe held.
    std::string read = pipe.drain();
    while (out.channel()->pending()) {
        out.channel()->writeSome();
        read += pipe.drain();
    }
    EXPECT_EQ(read.rfind("banner\r\n", 0), 0u);
    EXPECT_EQ(read.substr(read.size() - 8), "report\r\n");
    EXPECT_NE(read.find(statusLine(last)), std::string::npos) << "the newest line survives";
    EXPECT_LT(read.size(), 20'000 * statusLine(20'000).size()) << "old lines gave way";
    // Lines that survive keep their order.
    std::size_t at = 0;
    for (int n = last - 5; n <= last; ++n) {
        const std::size_t found = read.find(statusLine(n), at);
        ASSERT_NE(found, std::string::npos) << n;
        at = found;
    }
}

TEST(StandardOutput, TheShellsDescriptorKeepsItsFlags) {
    Pipe pipe;
    const int before = fcntl(pipe.write, F_GETFL);
    StandardOutput out(true, pipe.write);
    out.write("x");
    EXPECT_EQ(fcntl(pipe.write, F_GETFL), before);
}

TEST(StandardOutput, TheTerminalGetsReportsAsTheyCome) {
    Pipe pipe;  // stands for a terminal: not redirected
    StandardOutput out(false, pipe.write);
    EXPECT_EQ(out.channel(), nullptr);
    out.write("Out of memory");
    EXPECT_EQ(pipe.drain(), "Out of memory");
}

bool readable(int) { return true; }

std::string readLine(StandardInput& in) {
    std::string line;
    while (auto byte = in.readByte()) {
        line += static_cast<char>(*byte);
        if (*byte == '\r' || *byte == '\n') break;
    }
    return line;
}

TEST(StandardInput, WhatFollowsTheLineInAFileIsLeftForTheNextReader) {
    TempFile file;
    ASSERT_EQ(::write(file.fd, "16:34\nrest\n", 11), 11);
    lseek(file.fd, 0, SEEK_SET);
    StandardInput in(true, file.fd, readable, nullptr);
    EXPECT_EQ(readLine(in), "16:34\n");
    in.giveBackUnread();
    EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 6);
}

TEST(StandardInput, APipeIsTakenNoFurtherThanTheLine) {
    Pipe pipe;
    ASSERT_EQ(::write(pipe.write, "yes\rno\n", 7), 7);
    StandardInput in(true, pipe.read, readable, nullptr);
    EXPECT_EQ(readLine(in), "yes\r");
    EXPECT_EQ(pipe.drain(), "no\n");
}

TEST(StandardInput, AnEmptyPipeIsWaitedForAndItsEndIsTheEndOfInput) {
    Pipe pipe;
    int waits = 0;
    int between = 0;
    StandardInput in(
        true, pipe.read,
        [&](int) {
            // The writer comes while the program waits, then goes away.
            if (++waits == 1) {
                EXPECT_EQ(::write(pipe.write, "a", 1), 1);
            } else {
                ::close(pipe.write);
                pipe.write = -1;
            }
            return true;
        },
        [&] { ++between; });
    EXPECT_EQ(in.readByte(), std::optional<std::uint8_t>('a'));
    EXPECT_EQ(in.readByte(), std::nullopt);
    EXPECT_GE(waits, 1);
    EXPECT_GE(between, 2) << "signals and the pause act while input is read";
}

TEST(StandardInput, AnEmptyFileEndsAtOnce) {
    TempFile file;
    StandardInput in(true, file.fd, readable, nullptr);
    EXPECT_EQ(in.readByte(), std::nullopt);
}

}  // namespace
}  // namespace torvanel
