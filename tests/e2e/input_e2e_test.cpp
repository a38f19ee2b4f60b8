// Redirected standard input that is not a file or a plain pipe: a socket that
// keeps its messages apart, and a pipe that another reader drains while the
// program has no descriptor to spare.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "usage_screen.h"

namespace {

using namespace e2e;
using SteadyClock = std::chrono::steady_clock;

struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& param) const {
        return param.param.name;
    }
};

// The usage screen reads one line; headless, so that nothing but standard
// input can end it.
RunOptions usageRun() {
    RunOptions o;
    o.args = {"h"};
    return o;
}

bool promptShown(const Process& p) { return p.stdoutBytes().find(prompt) != std::string::npos; }

// ---- a socket that keeps its messages apart -----------------------------------------

struct MessageCase {
    const char* name;
    int type;
    std::vector<std::string> sent;  // one message each
    bool ends;                      // with the end of input rather than Enter
    std::vector<std::string> left;  // the messages the next reader gets
};

class InputMessages : public ::testing::TestWithParam<MessageCase> {};

// Each message is taken whole, so the line end in the middle of one is seen;
// nothing behind the message that ends the line is taken.
TEST_P(InputMessages, TheLineEndsAtItsEnterAndLaterMessagesStay) {
    const MessageCase& c = GetParam();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, fds), 0);
    for (const std::string& message : c.sent)
        ASSERT_EQ(::send(fds[1], message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
    RunOptions o = usageRun();
    o.in = Redirect::given(fds[0]);
    Process p(o);
    const Exit e = p.waitExit(5s);
    ASSERT_TRUE(e.exitedWith(0)) << p.describeState();
    EXPECT_EQ(p.stdoutBytes().find("Input past end of file") != std::string::npos, c.ends)
        << p.stdoutBytes();
    std::vector<std::string> left;
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(fds[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        left.emplace_back(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(left, c.left);
    ::close(fds[0]);
    ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(, InputMessages,
                         ::testing::Values(MessageCase{"Datagram",
                                                       SOCK_DGRAM,
                                                       {"16", ":3\rxy", "later\r", "more"},
                                                       false,
                                                       {"later\r", "more"}},
                                           MessageCase{"SequencedPacket",
                                                       SOCK_SEQPACKET,
                                                       {"16", ":3\rxy", "later\r", "more"},
                                                       false,
                                                       {"later\r", "more"}},
                                           MessageCase{"DatagramEmptyMessageEnds",
                                                       SOCK_DGRAM,
                                                       {"16:3", "", "later\r"},
                                                       true,
                                                       {"later\r"}},
                                           MessageCase{"SequencedPacketEmptyMessageEnds",
                                                       SOCK_SEQPACKET,
                                                       {"16:3", "", "later\r"},
                                                       true,
                                                       {"later\r"}}),
                         CaseName{});

// ---- another reader of the pipe, and no descriptor to spare ---------------------------

struct RacingCase {
    const char* name;
    // Shell lines before the limit: a second reader of what the test writes,
    // and the program's standard input.
    const char* setup;
};

class InputRacingReader : public ::testing::TestWithParam<RacingCase> {};

// Who of the two gets a byte is a race, so each limit is run a few times,
// with a few bytes each: a read that could wait would be caught waiting after
// one of them. However few descriptors are left, no read holds the program's
// thread, and SIGTERM ends the run at once.
TEST_P(InputRacingReader, SigtermEndsItWithinASecondAtEveryDescriptorLimit) {
    const RacingCase& c = GetParam();
    const TempDir dir;
    int readingLimits = 0;
    for (int limit = 4; limit <= 20 && readingLimits < 2; ++limit) {
        bool reading = false;
        for (int bytes = 1; bytes <= 6; ++bytes) {
            SCOPED_TRACE("ulimit -n " + std::to_string(limit) + ", " + std::to_string(bytes) +
                         " bytes");
            RunOptions o = RunOptions::shell(std::string("cd '") + dir.path() + "'; " + c.setup +
                                             " ulimit -n " + std::to_string(limit) + "; exec '" +
                                             fewDescriptorsProgramPath + "' h");
            o.env["ASAN_OPTIONS"] = "detect_leaks=0";
            o.in = Redirect::pipe();
            Process p(o);
            ASSERT_TRUE(p.waitFor([&] { return !p.running() || promptShown(p); }));
            if (!p.running()) break;  // too few to start at all
            reading = true;
            for (int n = 0; n < bytes; ++n) {
                p.writeStdin("x");
                p.pump(30ms);
            }
            p.pump(100ms);
            ASSERT_TRUE(p.running()) << p.describeState();
            const auto sent = SteadyClock::now();
            p.kill(SIGTERM);
            const Exit e = p.waitExit(3s);
            EXPECT_TRUE(e.killedBy(SIGTERM)) << p.describeState();
            EXPECT_LT(secondsSince(sent), 1.0);
        }
        if (reading) ++readingLimits;
    }
    EXPECT_GE(readingLimits, 1) << "no limit up to 20 let the program read";
}

INSTANTIATE_TEST_SUITE_P(
    , InputRacingReader,
    ::testing::Values(RacingCase{"Pipe", "exec 3<&0; cat <&3 >/dev/null 3<&- & exec 3<&-;"},
                      RacingCase{"Fifo",
                                 "rm -f in; mkfifo in; exec 3<&0; cat <&3 >in 3<&- & exec 3<&-;"
                                 " cat <in >/dev/null & exec <in;"}),
    CaseName{});

}  // namespace
