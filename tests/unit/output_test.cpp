// Output that never blocks: the channel when a descriptor takes part of the
// bytes or none, the superseding of status lines, and the display's frames
// through a terminal that stops.
#include "platform/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/display.h"
#include "tests/support/console_fakes.h"
#include "tests/support/fake_write.h"
#include "tests/support/vterm_screen.h"

namespace torvanel {
namespace {

using namespace std::chrono_literals;
using testing_support::fakeDevice;
using testing_support::fakeWrite;
using testing_support::FakeWriteDevice;
using testing_support::VtermScreen;

class OutputChannelTest : public ::testing::Test {
protected:
    OutputChannelTest() { descriptor.reset(); }
    ~OutputChannelTest() override { descriptor.reset(); }
    FakeWriteDevice& descriptor = fakeDevice;
};

struct PatternCase {
    const char* name;
    std::vector<int> answers;
};

class OutputChannelPattern : public OutputChannelTest,
                             public ::testing::WithParamInterface<PatternCase> {};

// Whatever the descriptor takes at a time, every byte goes out once, in order.
TEST_P(OutputChannelPattern, EveryByteGoesOutInOrder) {
    descriptor.answers = GetParam().answers;
    OutputChannel channel(9, 0, fakeWrite);
    channel.offer("the banner\r\n");
    channel.offer("Time is ", true);
    channel.offer("12:00:00\r\n", true);
    channel.endGroup();
    channel.offer("a report");
    for (int i = 0; i < 100 && channel.pending(); ++i) channel.writeSome();
    EXPECT_FALSE(channel.pending());
    EXPECT_EQ(descriptor.taken, "the banner\r\nTime is 12:00:00\r\na report");
}

INSTANTIATE_TEST_SUITE_P(
    Output, OutputChannelPattern,
    ::testing::Values(PatternCase{"AllAtOnce", {}}, PatternCase{"ThreeBytesAtATime", {3}},
                      PatternCase{"NoneThenAll", {0, 0, 0, 1000}},
                      PatternCase{"InterruptedAndPartial", {-EINTR, 1, 0, 2, -EINTR, 0, 5, 1000}}),
    [](const auto& param) { return std::string(param.param.name); });

// The end tells a terminal that took nothing at the last try from one that
// took part, and gives only the second more time.
TEST_F(OutputChannelTest, WaitsWhileTheDescriptorTakesNothing) {
    descriptor.answers = {0};
    OutputChannel channel(9, 0, fakeWrite);
    channel.offer("abc");
    EXPECT_TRUE(channel.pending());
    EXPECT_EQ(channel.waitingBytes(), 3u);
    channel.writeSome();
    EXPECT_EQ(descriptor.taken, "");
    EXPECT_FALSE(channel.tookSomeLastTime());
    descriptor.answers = {2, 0};
    descriptor.next = 0;
    channel.writeSome();
    EXPECT_EQ(descriptor.taken, "ab");
    EXPECT_EQ(channel.waitingBytes(), 1u);
    EXPECT_TRUE(channel.tookSomeLastTime());
}

// An interrupted write is tried again at once: the end judges a terminal by
// one try, and a signal there must not make it look stopped.
TEST_F(OutputChannelTest, AnInterruptedWriteIsRetriedAtOnce) {
    descriptor.answers = {-EINTR, -EINTR, 1000};
    OutputChannel channel(9, 0, fakeWrite);
    channel.offer("the last sequences");
    EXPECT_FALSE(channel.pending());
    EXPECT_EQ(descriptor.taken, "the last sequences");
}

TEST_F(OutputChannelTest, ABrokenDescriptorDropsEverythingAndStaysBroken) {
    descriptor.answers = {0, -EPIPE};
    OutputChannel channel(9, 0, fakeWrite);
    channel.offer("first");
    channel.writeSome();
    EXPECT_TRUE(channel.broken());
    EXPECT_FALSE(channel.pending());
    const int calls = descriptor.calls;
    channel.offer("later");
    EXPECT_FALSE(channel.pending());
    EXPECT_EQ(descriptor.calls, calls);
}

// A reader that fell behind gets the banner and the reports whole, and of the
// status lines the newest that fit, a limit met exactly included; the oldest
// gave way first.
TEST_F(OutputChannelTest, OldestStatusLinesGiveWayWhenTheBufferIsFull) {
    for (const std::size_t limit : {40u, 36u}) {
        SCOPED_TRACE(limit);
        descriptor.reset();
        descriptor.answers = {0};
        OutputChannel channel(9, limit, fakeWrite);
        channel.offer("BANNER\r\n");  // 8 bytes, never dropped
        for (char c = 'a'; c <= 'f'; ++c) {
            channel.offer(std::string("status "), true);
            channel.offer(std::string(1, c) + "\r\n", true);  // 10 bytes a line
            channel.endGroup();
        }
        channel.offer("REPORT\r\n");
        EXPECT_LE(channel.waitingBytes(), limit);
        descriptor.answers = {};
        channel.writeSome();
        EXPECT_EQ(descriptor.taken, "BANNER\r\nstatus e\r\nstatus f\r\nREPORT\r\n");
    }
}

// What never may be dropped stays, however much of it waits.
TEST_F(OutputChannelTest, BannerAndReportsAreNeverDropped) {
    descriptor.answers = {0};
    OutputChannel channel(9, 16, fakeWrite);
    const std::string banner(100, 'B');
    channel.offer(banner);
    channel.offer("status\r\n", true);
    channel.endGroup();
    channel.offer("report");
    descriptor.answers = {};
    channel.writeSome();
    EXPECT_EQ(descriptor.taken, banner + "status\r\nreport");
}

// Once part of a status line has gone out, the rest of it follows, even when
// newer lines come.
TEST_F(OutputChannelTest, AStatusLineThatBeganToGoOutIsFinished) {
    descriptor.answers = {4, 0};
    OutputChannel channel(9, 12, fakeWrite);
    channel.offer("status a\r\n", true);
    channel.endGroup();
    for (char c = 'b'; c <= 'd'; ++c) {
        channel.offer(std::string("status ") + c + "\r\n", true);
        channel.endGroup();
    }
    descriptor.answers = {};
    channel.writeSome();
    EXPECT_EQ(descriptor.taken, "status a\r\nstatus d\r\n");
}

// ---- the display ----------------------------------------------------------

class DisplayTest : public OutputChannelTest {
protected:
    DisplayTest() : screen_(Screen::Setup{80, 25, false, {1, 1}}, sink_, printer_) {
        descriptor.copyTo = [this](std::string_view bytes) { terminal_.feed(bytes); };
        display_.renderer().setTerminalSize(80, 25);
    }

    std::string modelRow(int row) const {
        std::string text;
        for (int column = 1; column <= 80; ++column)
            text += static_cast<char>(screen_.cell(row, column).character);
        return text;
    }

    testing_support::CollectingSink sink_;
    testing_support::RecordingPrinter printer_;
    Screen screen_;
    VtermScreen terminal_{25, 80};
    Display display_{Renderer::Options{true}, 9, fakeWrite};
};

// While the terminal takes nothing, no frames pile up; once it takes output
// again, a few bytes at a time, it ends showing the model as it stands then.
TEST_F(DisplayTest, TerminalThatStopsAndResumesEndsShowingTheModel) {
    screen_.clearScreen();
    for (int i = 0; i < 6; ++i) screen_.printLine("");
    screen_.printLine("                  Wendrop v.1.0");
    descriptor.answers = {7, 0};  // part of the first frame, then nothing
    display_.show(screen_);
    ASSERT_TRUE(display_.pending());
    const std::size_t waiting = display_.channel().waitingBytes();
    for (int second = 0; second < 50; ++second) {
        screen_.moveCursor(1, 1);
        screen_.printLine("Time is now: 12:00:" + std::to_string(10 + second));
        display_.show(screen_);
    }
    EXPECT_EQ(display_.channel().waitingBytes(), waiting) << "frames piled up";

    descriptor.answers = {5};
    descriptor.next = 0;
    for (int i = 0; i < 1000 && display_.pending(); ++i) {
        display_.channel().writeSome();
        display_.show(screen_);
    }
    display_.show(screen_);
    EXPECT_FALSE(display_.pending());
    for (int row : {1, 7}) EXPECT_EQ(terminal_.rowText(row, 80), modelRow(row)) << row;
}

TEST_F(DisplayTest, FinishGoesBehindWhatStillWaits) {
    screen_.clearScreen();
    screen_.printLine("abc");
    descriptor.answers = {3, 0};
    display_.show(screen_);
    screen_.endOfProgram();
    display_.finish(screen_);
    descriptor.answers = {};
    display_.channel().writeSome();
    EXPECT_FALSE(display_.pending());
    EXPECT_EQ(terminal_.rowText(1, 3), "abc");
    EXPECT_TRUE(terminal_.cursorVisible());
    EXPECT_EQ(terminal_.cursorRow(), 2);
}

}  // namespace
}  // namespace torvanel
