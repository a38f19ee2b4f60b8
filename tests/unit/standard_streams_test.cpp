// Redirected standard output and input, on real files and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/background_writer.h"
#include "platform/standard_input.h"
#include "platform/standard_output.h"

namespace {
// What another reader or writer of the pipe does right after a peek, once.
std::function<void()> afterPeek;
// Where set, every peek fails with this error, as on a kernel without tee.
int teeError = 0;
int teeCalls = 0;
// What another reader does right after a count of what a pipe holds, once.
std::function<void()> afterCount;
}  // namespace

// Stands in for the C library's, so that a test can act between a peek and
// the read that follows it, or make the peek fail.
extern "C" ssize_t tee(int in, int out, size_t length, unsigned int flags) {
    ++teeCalls;
    if (teeError != 0) {
        errno = teeError;
        return -1;
    }
    const auto n = static_cast<ssize_t>(::syscall(SYS_tee, in, out, length, flags));
    if (n > 0 && afterPeek) std::exchange(afterPeek, nullptr)();
    return n;
}

// Stands in for the C library's, so that another reader can take what a
// FIONREAD has just counted.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    const auto result = static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
    if (request == FIONREAD && result == 0 && *static_cast<int*>(argument) > 0 && afterCount)
        std::exchange(afterCount, nullptr)();
    return result;
}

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

// ---- the inherited open file ------------------------------------------------------

struct PathCase {
    const char* name;
    std::function<int()> open;  // a descriptor of the kind, or -1
    OutputPath path;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class StandardOutputPath : public ::testing::TestWithParam<PathCase> {};

// Only a pipe is ever reopened; a file or a device is written by a thread
// through the descriptor as it was inherited.
TEST_P(StandardOutputPath, FollowsTheKindOfDescriptor) {
    const int fd = GetParam().open();
    ASSERT_GE(fd, 0);
    struct stat st = {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(outputPathFor(st), GetParam().path);
    ::close(fd);
}

int pipeEnd() {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    ::close(fds[0]);
    return fds[1];
}

int socketEnd(int type) {
    int fds[2];
    if (::socketpair(AF_UNIX, type, 0, fds) != 0) return -1;
    ::close(fds[1]);
    return fds[0];
}

INSTANTIATE_TEST_SUITE_P(
    , StandardOutputPath,
    ::testing::Values(
        PathCase{"RegularFile",
                 [] { return ::open(testing::TempDir().c_str(), O_TMPFILE | O_WRONLY, 0600); },
                 OutputPath::writer},
        PathCase{"Pipe", pipeEnd, OutputPath::pipe},
        PathCase{"StreamSocket", [] { return socketEnd(SOCK_STREAM); }, OutputPath::socket},
        PathCase{"DatagramSocket", [] { return socketEnd(SOCK_DGRAM); }, OutputPath::socket},
        PathCase{"MemoryDevice", [] { return ::open("/dev/null", O_WRONLY); }, OutputPath::direct},
        PathCase{"Terminal", [] { return ::open("/dev/ptmx", O_RDWR | O_NOCTTY); },
                 OutputPath::writer}),
    [](const auto& param) { return std::string(param.param.name); });

struct InheritedCase {
    const char* name;
    bool append;
    off_t at;  // where the inherited descriptor stands
    std::string expected;
};

void PrintTo(const InheritedCase& c, std::ostream* os) { *os << c.name; }

class StandardOutputInherited : public ::testing::TestWithParam<InheritedCase> {};

// The bytes land where the inherited open file puts them: behind whatever
// others appended meanwhile, or at its own offset.
TEST_P(StandardOutputInherited, WritesWhereTheOpenFileStands) {
    const InheritedCase& c = GetParam();
    TempFile file;
    ASSERT_EQ(::write(file.fd, "earlier\n", 8), 8);
    const int fd = ::open(file.path.c_str(), O_WRONLY | (c.append ? O_APPEND : 0));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, c.at, SEEK_SET), c.at);
    {
        StandardOutput out(true, fd);
        // Another writer of the log, between start-up and the first line.
        ASSERT_EQ(::pwrite(file.fd, "other\n", 6, 8), 6);
        out.write("ours\r\n");
        out.finish(std::chrono::milliseconds(1000));
    }
    ::close(fd);
    EXPECT_EQ(file.contents(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    , StandardOutputInherited,
    ::testing::Values(InheritedCase{"Appended", true, 0, "earlier\nother\nours\r\n"},
                      InheritedCase{"AtItsOffset", false, 3, "earours\r\nther\n"}),
    [](const auto& param) { return std::string(param.param.name); });

bool readable(int) { return true; }

// The lowest descriptor number that is free now: a limit there leaves none.
struct NoDescriptorToSpare {
    rlimit saved{};
    bool set = false;
    NoDescriptorToSpare() {
        // UBSan's vptr check needs a pipe the first time it meets a type:
        // the types used under the limit meet it here.
        {
            Pipe pipe;
            const StandardOutput out(true, pipe.write);
            const StandardInput in(true, pipe.read, readable, nullptr);
            const BackgroundWriter writer(pipe.write);
        }
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
        const int lowestFree = ::dup(0);
        if (lowestFree < 0) return;
        ::close(lowestFree);
        rlimit none = saved;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        set = setrlimit(RLIMIT_NOFILE, &none) == 0;
    }
    ~NoDescriptorToSpare() {
        if (set) setrlimit(RLIMIT_NOFILE, &saved);
    }
};

// Without a descriptor of our own a pipe still never holds the program: its
// bytes go through a writer thread, and the shell's flags stay as they were.
TEST(StandardOutput, APipeWithoutADescriptorToSpareGetsAWriter) {
    Pipe pipe;
    const int before = fcntl(pipe.write, F_GETFL);
    std::optional<StandardOutput> out;
    {
        const NoDescriptorToSpare limit;
        ASSERT_TRUE(limit.set);
        out.emplace(true, pipe.write);
    }
    EXPECT_EQ(out->channel(), nullptr);
    out->write("banner\r\n");
    out->finish(std::chrono::milliseconds(1000));
    EXPECT_EQ(pipe.drain(), "banner\r\n");
    EXPECT_EQ(fcntl(pipe.write, F_GETFL), before);
}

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

// ---- what the line input takes, and what it leaves --------------------------------

// Reads on until a byte that stops the line input: Enter or Break.
std::string readToStop(StandardInput& in) {
    std::string line;
    while (auto byte = in.readByte()) {
        line += static_cast<char>(*byte);
        if (*byte == '\r' || *byte == 3) break;
    }
    return line;
}

bool whenReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) >= 0;
}

bool writeAll(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

std::string readToEnd(int fd) {
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

enum class Kind { pipe, file, socket };

// Standard input of one kind, holding its bytes from the start, its writer
// gone; afterwards it tells what the next reader gets.
class Input {
public:
    Input(Kind kind, const std::string& bytes) : kind_(kind) {
        int fds[2] = {-1, -1};
        switch (kind) {
            case Kind::pipe:
                if (::pipe(fds) != 0) return;
                // Room for every byte, so the first peek holds a whole chunk.
                fcntl(fds[1], F_SETPIPE_SZ, 256 * 1024);
                break;
            case Kind::socket:
                if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
                break;
            case Kind::file:
                fds[0] = file_.fd;
                fds[1] = ::dup(file_.fd);
                break;
        }
        fd = fds[0];
        written_ = writeAll(fds[1], bytes);
        if (kind == Kind::file) lseek(fd, 0, SEEK_SET);
        ::close(fds[1]);
    }
    ~Input() {
        if (kind_ != Kind::file && fd >= 0) ::close(fd);
    }
    bool ready() const { return fd >= 0 && written_; }
    std::string rest() const { return readToEnd(fd); }

    int fd = -1;

private:
    Kind kind_;
    TempFile file_;
    bool written_ = false;
};

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::pipe:
            return "Pipe";
        case Kind::file:
            return "File";
        case Kind::socket:
            return "Socket";
    }
    return "";
}

struct StopCase {
    const char* name;
    std::size_t at;  // where the stopping byte stands
    char stop;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Kind kind, std::ostream* os) { *os << kindName(kind); }

class StandardInputStops : public ::testing::TestWithParam<std::tuple<Kind, StopCase>> {};

// Nothing behind the byte that stops the line input is taken: the next reader
// gets every byte that follows it, stopping bytes and all.
TEST_P(StandardInputStops, TheNextReaderGetsExactlyWhatFollows) {
    const auto& [kind, c] = GetParam();
    const std::string line = std::string(c.at, 'a') + c.stop;
    const std::string rest = "rest\rmore\x03\n" + std::string(3000, 'z');
    Input input(kind, line + rest);
    ASSERT_TRUE(input.ready());
    StandardInput in(true, input.fd, whenReadable, nullptr);
    EXPECT_EQ(readToStop(in), line);
    in.giveBackUnread();
    EXPECT_EQ(input.rest(), rest);
}

INSTANTIATE_TEST_SUITE_P(
    , StandardInputStops,
    ::testing::Combine(
        ::testing::Values(Kind::pipe, Kind::file, Kind::socket),
        ::testing::Values(StopCase{"AtTheStart", 0, '\r'}, StopCase{"InTheMiddle", 1000, '\r'},
                          StopCase{"LastInTheFirstChunk", StandardInput::block - 1, '\r'},
                          StopCase{"FirstInTheNextChunk", StandardInput::block, '\r'},
                          StopCase{"FarInTheNextChunk", StandardInput::block + 5000, '\r'},
                          StopCase{"BreakByte", 1000, '\x03'})),
    [](const auto& param) {
        return std::string(kindName(std::get<0>(param.param))) + std::get<1>(param.param).name;
    });

// A writer that gives more than the pipe or the socket can hold at once, with
// no line end, then goes: every byte arrives once and in order, then the end.
TEST(StandardInput, ALineLongerThanThePipeHoldsArrivesWholeThenEnds) {
    for (const Kind kind : {Kind::pipe, Kind::socket}) {
        SCOPED_TRACE(kindName(kind));
        int fds[2];
        ASSERT_EQ(kind == Kind::pipe ? ::pipe(fds) : ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::string sent(4 * StandardInput::block + 17, '\0');
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
        std::thread writer([&] {
            EXPECT_TRUE(writeAll(fds[1], sent));
            ::close(fds[1]);
        });
        std::string got;
        {
            StandardInput in(true, fds[0], whenReadable, nullptr);
            while (auto byte = in.readByte()) got += static_cast<char>(*byte);
            EXPECT_EQ(in.readByte(), std::nullopt);
        }
        writer.join();
        ::close(fds[0]);
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent) << "bytes lost, repeated or out of order";
    }
}

struct NoPeekCase {
    const char* name;
    bool noDescriptor;  // none left for the private pipe
    int teeError;       // or the peek fails so
};

void PrintTo(const NoPeekCase& c, std::ostream* os) { *os << c.name; }

class StandardInputWithoutPeek : public ::testing::TestWithParam<NoPeekCase> {};

// Without a peek the pipe is read a byte at a time, still no further than the
// line, and the peek is not tried again for every byte.
TEST_P(StandardInputWithoutPeek, APipeIsReadByteByByteNoFurtherThanTheLine) {
    const NoPeekCase& c = GetParam();
    Pipe pipe;
    ASSERT_EQ(::write(pipe.write, "abc\rrest", 8), 8);
    StandardInput in(true, pipe.read, readable, nullptr);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (c.noDescriptor) {
        const int lowestFree = ::dup(0);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit none = saved;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    teeError = c.teeError;
    teeCalls = 0;
    const std::string line = readToStop(in);
    teeError = 0;
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(line, "abc\r");
    EXPECT_EQ(pipe.drain(), "rest");
    EXPECT_LE(teeCalls, 1);
}

INSTANTIATE_TEST_SUITE_P(, StandardInputWithoutPeek,
                         ::testing::Values(NoPeekCase{"NoDescriptorToSpare", true, 0},
                                           NoPeekCase{"KernelWithoutTee", false, ENOSYS},
                                           NoPeekCase{"NotAPipeAfterAll", false, EINVAL}),
                         [](const auto& param) { return std::string(param.param.name); });

// Another reader drains the same pipe meanwhile: each byte reaches one of the
// two, never both, and none is made up.
TEST(StandardInput, ASecondReaderOfThePipeGetsWhatTheFirstDidNotTake) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string sent(1024 * 1024, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 256);
    const auto sum = [](const std::string& s) {
        return std::accumulate(s.begin(), s.end(), std::uint64_t{0}, [](std::uint64_t a, char c) {
            return a + static_cast<std::uint8_t>(c);
        });
    };
    // Small writes, so that the pipe is often drained to nothing and a read
    // after a peek finds fewer bytes than it saw.
    std::thread writer([&] {
        for (std::size_t at = 0; at < sent.size(); at += 1000) {
            EXPECT_TRUE(writeAll(fds[1], sent.substr(at, 1000)));
            std::this_thread::yield();
        }
        ::close(fds[1]);
    });
    std::string theirs;
    std::thread other([&] {
        char buffer[4096];
        ssize_t n;
        for (std::size_t size = 1; (n = ::read(fds[0], buffer, size)) > 0;
             size = (size + 97) % sizeof buffer + 1)
            theirs.append(buffer, static_cast<std::size_t>(n));
    });
    std::string ours;
    {
        StandardInput in(true, fds[0], whenReadable, nullptr);
        while (auto byte = in.readByte()) ours += static_cast<char>(*byte);
    }
    writer.join();
    other.join();
    ::close(fds[0]);
    EXPECT_EQ(ours.size() + theirs.size(), sent.size());
    EXPECT_EQ(sum(ours) + sum(theirs), sum(sent));
}

struct RaceCase {
    const char* name;
    std::size_t taken;  // of the peeked bytes, by another reader
    std::string added;  // by the writer after that, who then goes
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class StandardInputRace : public ::testing::TestWithParam<RaceCase> {};

// Between the peek and the read another reader takes bytes and the writer
// adds others: only what the read returned is used, never the peeked copy.
TEST_P(StandardInputRace, OnlyTheBytesReadAreUsed) {
    const RaceCase& c = GetParam();
    const std::string sent = std::string(100, 'a') + "\r";
    Pipe pipe;
    ASSERT_EQ(::write(pipe.write, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string theirs(c.taken, '\0');
    afterPeek = [&] {
        EXPECT_EQ(::read(pipe.read, theirs.data(), theirs.size()), static_cast<ssize_t>(c.taken));
        EXPECT_TRUE(writeAll(pipe.write, c.added));
        ::close(pipe.write);
        pipe.write = -1;
    };
    std::string ours;
    {
        StandardInput in(true, pipe.read, readable, nullptr);
        while (auto byte = in.readByte()) ours += static_cast<char>(*byte);
    }
    afterPeek = nullptr;
    EXPECT_EQ(theirs, sent.substr(0, c.taken));
    EXPECT_EQ(ours, (sent + c.added).substr(c.taken));
}

INSTANTIATE_TEST_SUITE_P(, StandardInputRace,
                         ::testing::Values(RaceCase{"SomeTaken", 30, ""},
                                           RaceCase{"SomeTakenMoreAdded", 30, "bc\rrest"},
                                           RaceCase{"AllTakenMoreAdded", 101, "new\r"},
                                           RaceCase{"AllTaken", 101, ""}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- how each kind is read ------------------------------------------------------

struct SourceCase {
    const char* name;
    std::function<int()> open;
    StandardInput::Source source;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class StandardInputSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(StandardInputSource, FollowsTheKindOfDescriptor) {
    const int fd = GetParam().open();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(StandardInput::sourceFor(fd), GetParam().source);
    ::close(fd);
}

int pipeReadEnd() {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    ::close(fds[1]);
    return fds[0];
}

INSTANTIATE_TEST_SUITE_P(
    , StandardInputSource,
    ::testing::Values(SourceCase{"RegularFile",
                                 [] {
                                     return ::open(testing::TempDir().c_str(), O_TMPFILE | O_RDWR,
                                                   0600);
                                 },
                                 StandardInput::Source::file},
                      SourceCase{"Pipe", pipeReadEnd, StandardInput::Source::pipe},
                      SourceCase{"StreamSocket", [] { return socketEnd(SOCK_STREAM); },
                                 StandardInput::Source::socket},
                      SourceCase{"DatagramSocket", [] { return socketEnd(SOCK_DGRAM); },
                                 StandardInput::Source::messages},
                      SourceCase{"SequencedPacketSocket", [] { return socketEnd(SOCK_SEQPACKET); },
                                 StandardInput::Source::messages},
                      SourceCase{"Device", [] { return ::open("/dev/null", O_RDONLY); },
                                 StandardInput::Source::byteByByte}),
    [](const auto& param) { return std::string(param.param.name); });

class StandardInputMessages : public ::testing::TestWithParam<int> {};

// A message is taken whole: the line end in its middle is seen, what follows
// it is the program's next read, and later messages stay in the socket.
TEST_P(StandardInputMessages, EachIsTakenWholeAndNoFurther) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, GetParam(), 0, fds), 0);
    const std::string big(100'000, 'b');
    for (const std::string& message : {std::string("16"), ":3" + big + "\rxy", std::string("next")})
        ASSERT_EQ(::send(fds[1], message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
    // A reader that never sees the line end would wait for ever once the
    // messages are gone: the socket ends for it instead, and the test fails.
    StandardInput in(
        true, fds[0],
        [&](int fd) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) ::shutdown(fd, SHUT_RD);
            return whenReadable(fd);
        },
        nullptr);
    EXPECT_EQ(readToStop(in), "16:3" + big + "\r");
    EXPECT_EQ(in.readByte(), std::optional<std::uint8_t>('x'));
    in.giveBackUnread();
    char buffer[16];
    EXPECT_EQ(::recv(fds[0], buffer, sizeof buffer, MSG_DONTWAIT), 4);
    EXPECT_EQ(std::string(buffer, 4), "next");
    ::close(fds[0]);
    ::close(fds[1]);
}

// An empty message ends the input; nothing is waited for behind it.
TEST_P(StandardInputMessages, AnEmptyMessageIsTheEnd) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, GetParam(), 0, fds), 0);
    ASSERT_EQ(::send(fds[1], "ab", 2, 0), 2);
    ASSERT_EQ(::send(fds[1], "", 0, 0), 0);
    StandardInput in(true, fds[0], whenReadable, nullptr);
    EXPECT_EQ(readToStop(in), "ab");
    EXPECT_EQ(in.readByte(), std::nullopt);
    ::close(fds[0]);
    ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(, StandardInputMessages, ::testing::Values(SOCK_DGRAM, SOCK_SEQPACKET),
                         [](const auto& param) {
                             return std::string(param.param == SOCK_DGRAM ? "Datagram"
                                                                          : "SequencedPacket");
                         });

// ---- another reader, and no descriptor of our own --------------------------------

struct RacerCase {
    const char* name;
    bool fifo;        // opened by name: the kernel reads it without RWF_NOWAIT
    bool writerGoes;  // after the other reader took the byte
    bool afterCount;  // which it took after FIONREAD counted it, not before
};

void PrintTo(const RacerCase& c, std::ostream* os) { *os << c.name; }

class StandardInputRacer : public ::testing::TestWithParam<RacerCase> {};

// The wait sees a byte, and another reader of the pipe takes it before the
// program reads: the read must not wait for the next one, which may never
// come, but go back to the wait; a pipe left empty without a writer ends.
TEST_P(StandardInputRacer, AByteThatAnotherReaderTookIsWaitedForAgain) {
    const RacerCase& c = GetParam();
    int reader = -1, writer = -1;
    const std::string fifo = testing::TempDir() + "/racer-fifo-" + std::to_string(::getpid());
    if (c.fifo) {
        ::unlink(fifo.c_str());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        writer = ::open(fifo.c_str(), O_WRONLY);
        fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
        ::unlink(fifo.c_str());
    } else {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        reader = fds[0];
        writer = fds[1];
    }
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    int waits = 0;
    std::mutex writing;  // the writer, closed here or written by the watchdog
    std::optional<StandardInput> in;
    {
        const NoDescriptorToSpare limit;
        ASSERT_TRUE(limit.set);
        in.emplace(
            true, reader,
            [&](int) {
                ++waits;
                if (waits == 1) {
                    // Readable: a byte came, and the other reader has it.
                    EXPECT_EQ(::write(writer, "x", 1), 1);
                    const auto take = [&] {
                        char byte = 0;
                        EXPECT_EQ(::read(reader, &byte, 1), 1);
                    };
                    if (c.afterCount) {
                        afterCount = take;
                    } else {
                        take();
                    }
                } else if (waits == 2) {
                    const std::lock_guard lock(writing);
                    if (c.writerGoes) {
                        ::close(writer);
                        writer = -1;
                    } else {
                        EXPECT_EQ(::write(writer, "y\r", 2), 2);
                    }
                }
                return true;
            },
            nullptr);
    }
    // Nor a peek: at the limit its private pipe finds no descriptor either.
    teeError = ENOSYS;
    // Should a read wait, a byte that comes later ends it, so that the test
    // fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 200 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done) return;
        ADD_FAILURE() << "a read waited";
        const std::lock_guard lock(writing);
        if (writer >= 0) {
            EXPECT_EQ(::write(writer, "!\r", 2), 2);
        }
    });
    std::string line;
    while (auto byte = in->readByte()) {
        line += static_cast<char>(*byte);
        if (*byte == '\r' || waits > 3) break;
    }
    done = true;
    watchdog.join();
    teeError = 0;
    EXPECT_FALSE(afterCount) << "nothing was counted";
    afterCount = nullptr;
    EXPECT_EQ(line, c.writerGoes ? "" : "y\r");
    EXPECT_EQ(waits, 2);
    in.reset();
    if (writer >= 0) ::close(writer);
    ::close(reader);
}

INSTANTIATE_TEST_SUITE_P(, StandardInputRacer,
                         ::testing::Values(RacerCase{"Pipe", false, false, false},
                                           RacerCase{"PipeWhoseWriterGoes", false, true, false},
                                           RacerCase{"Fifo", true, false, false},
                                           RacerCase{"FifoWhoseWriterGoes", true, true, false},
                                           RacerCase{"FifoTakenAfterItsCount", true, false, true},
                                           RacerCase{"FifoWhoseWriterGoesAfterItsCount", true, true,
                                                     true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace torvanel
