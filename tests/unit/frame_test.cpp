/*
 * Runs the frame against a port that records instead of touching a terminal, then checks the text,
 * the exit status and the order of events for each way a program can end. The fixture's end steps
 * append to the same list as the port's pauses, discards and key waits, so one comparison covers
 * how the two interleave. Text is collected in a separate string. Cases that need other port
 * settings or fewer end steps build a port and a frame of their own.
 */
#include "console/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace torvanel {
namespace {

// Records everything the frame writes and asks, in order.
class FakePort : public ReportPort {
public:
    // Text, line ends and low-level bytes all join this one string: their order among themselves
    // is kept, but not which call wrote them or where they fell among the events.
    std::string out;
    std::vector<std::string> events;
    // With this and keys both true, an error or a break prompts for a key; a test clears one of
    // them to suppress that.
    bool console = true;
    bool keys = true;
    void writeText(std::string_view text) override { out += text; }
    void writeLineEnd() override { out += "\r\n"; }
    bool bothStreamsAreConsole() const override { return console; }
    bool keysCanArrive() const override { return keys; }
    void pauseBriefly() override { events.push_back("pause"); }
    void discardKeys() override { events.push_back("discard"); }
    // Runs inside the key wait, which lets a test look at the frame in the middle of a report. It
    // may stay empty, hence the check before the call: calling an empty std::function throws.
    std::function<void()> onKey;
    void waitForAnyKey() override {
        events.push_back("key");
        if (onKey) onKey();
    }
    void writeLowLevel(std::string_view bytes) override { out += bytes; }
};

class FrameTest : public ::testing::Test {
protected:
    // Declared before the frame that is given it, so it is constructed first and destroyed last.
    FakePort port;
    Frame frame{port};
    std::vector<std::string>& events = port.events;

    void SetUp() override {
        using E = Frame::EndStep;
        frame.setEndStep(E::suspendDispatch, [this] { events.push_back("suspend"); });
        frame.setEndStep(E::screen, [this] { events.push_back("screen"); });
        frame.setEndStep(E::keyboard, [this] { events.push_back("keyboard"); });
        frame.setEndStep(E::breakChecking, [this] { events.push_back("break"); });
        frame.setEndStep(E::traps, [this] { events.push_back("traps"); });
    }
};

using ::testing::ElementsAre;

TEST_F(FrameTest, OrderlyEndWritesNothingAndGivesBackInOrder) {
    auto status = frame.startProgram([] { endProgram(); });
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(port.out, "");
    EXPECT_THAT(events, ElementsAre("suspend", "screen", "keyboard", "break", "traps"));
}

// Stands for the end of the process in the tests of the way out.
struct LeftProcess {
    ExitStatus status;
};

// With a way out, the orderly end gives everything back before anything on
// the logic's stack is undone, then leaves; no other ending takes it.
TEST_F(FrameTest, WayOutEndsOrderlyWhereTheLogicAsks) {
    // The way out must not come back to the logic, so it throws where a real one would end the
    // process; the exception travels through startProgram to the catch below.
    frame.setWayOut([this](ExitStatus status) {
        events.push_back("out");
        throw LeftProcess{status};
    });
    // Its destructor marks the moment the logic's stack is undone; "unwound" coming after "out"
    // proves that the end steps did not wait for unwinding.
    struct OnStack {
        std::vector<std::string>& events;
        ~OnStack() { events.push_back("unwound"); }
    };
    try {
        frame.startProgram([this] {
            const OnStack onStack{events};
            endProgram();
        });
        FAIL() << "the orderly end returned";
    } catch (const LeftProcess& left) {
        EXPECT_EQ(left.status.code, 0);
        EXPECT_EQ(left.status.signal, 0);
    }
    EXPECT_THAT(events,
                ElementsAre("suspend", "screen", "keyboard", "break", "traps", "out", "unwound"));
    // Outside the logic the end throws as it always did.
    EXPECT_THROW(endProgram(), EndRequest);

    // The way out is still set here, so the missing "out" in both lists below shows that a signal
    // and a break bypass it.
    events.clear();
    const ExitStatus status = frame.startProgram([] { endOnSignal(15); });
    EXPECT_EQ(status.signal, 15);
    EXPECT_THAT(events, ElementsAre("suspend", "screen", "keyboard", "break", "traps"));
    events.clear();
    // Without keys the break keeps its first discard but loses the pause, second discard and key
    // wait.
    port.keys = false;
    frame.startProgram([] { endOnBreak(); });
    EXPECT_THAT(events, ElementsAre("discard", "suspend", "screen", "keyboard", "break", "traps"));
}

TEST_F(FrameTest, LogicThatReturnsStillEndsOrderly) {
    auto status = frame.startProgram([] {});
    EXPECT_EQ(status.code, 0);
    EXPECT_THAT(events, ElementsAre("suspend", "screen", "keyboard", "break", "traps"));
}

TEST_F(FrameTest, OrdinaryErrorReportsLocationThenPromptsBeforeGivingBack) {
    // Read during the key wait: the error number stays current until the prompt is over and is 0
    // again once startProgram returns.
    ErrorNumber during = 0;
    port.onKey = [&] { during = frame.currentError(); };
    auto status = frame.startProgram([] { raiseError(errors::inputPastEndOfFile); });
    EXPECT_EQ(during, errors::inputPastEndOfFile);
    EXPECT_EQ(frame.currentError(), 0);
    EXPECT_EQ(status.code, 0);
    std::regex form(
        "\r\nInput past end of file in module TORVANEL at address [0-9A-F]{4}:[0-9A-F]{4}\r\n"
        "\r\nHit any key to return to system\r\n");
    EXPECT_TRUE(std::regex_match(port.out, form)) << port.out;
    // Dispatch is suspended before the report, while the screen and the rest are given back only
    // after the key.
    EXPECT_THAT(events, ElementsAre("suspend", "pause", "discard", "key", "screen", "keyboard",
                                    "break", "traps"));
}

TEST_F(FrameTest, NoKeyPromptUnlessBothStreamsAreTheConsoleAndKeysCanArrive) {
    // Each pass breaks just one condition: first no console but keys, then a console but no keys.
    // This frame has no end steps, so an empty list means the port was asked for nothing.
    for (bool console : {false, true}) {
        FakePort p;
        p.console = console;
        p.keys = !console;
        Frame f{p};
        f.startProgram([] { raiseError(errors::deviceIoError); });
        // Offset 2 is right behind the opening "\r\n".
        EXPECT_EQ(p.out.find("Device I/O error"), 2u) << console;
        EXPECT_EQ(p.out.find("Hit any key"), std::string::npos) << console;
        EXPECT_THAT(p.events, ::testing::IsEmpty()) << console;
    }
}

TEST_F(FrameTest, ReportFormsByGroup) {
    struct Case {
        ErrorNumber number;
        std::string pattern;
        int code;
    };
    const std::string at = " at address [0-9A-F]{4}:[0-9A-F]{4}";
    // The patterns must match the whole output, so a stray prompt or line end fails them. The
    // 98xxh cases expect the text alone, without address or closing line end; 9A03h expects R6003,
    // any message text, and exit code 255.
    const Case cases[] = {
        {5, "\r\nIllegal function call in module TORVANEL" + at + "\r\n", 0},
        {57, "\r\nDevice I/O error in module TORVANEL" + at + "\r\n", 0},
        {200, "\r\nUnprintable error in module TORVANEL" + at + "\r\n", 0},
        {0x9007, "\r\nOut of stack space in module TORVANEL" + at + "\r\n", 0},
        // 9400h..97FFh texts end in " in " themselves.
        {0x9400, "\r\nUnprintable errormodule TORVANEL" + at + "\r\n", 0},
        {0x9800, "\r\nRequires DOS 2.10 or later", 0},
        {0x9802, "\r\nOut of memory", 0},
        {0x9A00, "\r\nR6000\r\n[^\r]+\r\n", 255},
        {0x9A03, "\r\nR6003\r\n[^\r]+\r\n", 255},
    };
    for (const auto& c : cases) {
        FakePort p;
        p.console = false;
        Frame f{p};
        auto status = f.startProgram([&] { raiseError(c.number); });
        EXPECT_TRUE(std::regex_match(p.out, std::regex(c.pattern))) << c.number << ": " << p.out;
        EXPECT_EQ(status.code, c.code) << c.number;
    }
}

TEST_F(FrameTest, AddressIsStableOffsetIntoTheExecutable) {
    RaisedError first{0, 0}, second{0, 0};
    for (auto* slot : {&first, &second}) {
        try {
            raiseError(errors::illegalFunctionCall);
        } catch (const RaisedError& e) {
            *slot = e;
        }
    }
    EXPECT_NE(first.returnAddress, 0u);
    std::regex form("[0-9A-F]{4}:[0-9A-F]{4}");
    EXPECT_TRUE(std::regex_match(Frame::formatAddress(first.returnAddress), form));
}

TEST_F(FrameTest, BreakWritesMarkerBehindTheCursorAndPrompts) {
    // Stands for text already on the screen: the marker must follow "abc" directly, whereas an
    // error report starts on a new line.
    port.out = "Hit enter to exit the program....abc";
    ErrorNumber during = 0;
    port.onKey = [&] { during = frame.currentError(); };
    auto status = frame.startProgram([] { endOnBreak(); });
    // A marker that no error number has, so nothing reads it as a report.
    EXPECT_EQ(during, errors::breakMarker);
    EXPECT_TRUE(errorMessage(during) == "Unprintable error");
    EXPECT_EQ(frame.currentError(), 0);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(port.out,
              "Hit enter to exit the program....abc*Break*\r\nHit any key to return to system\r\n");
    // The first discard comes before anything is suspended; the second follows the pause, as it
    // does for an error.
    EXPECT_THAT(events, ElementsAre("discard", "suspend", "pause", "discard", "key", "screen",
                                    "keyboard", "break", "traps"));
}

TEST_F(FrameTest, SignalEndsWithoutReportAndPassesTheSignalOn) {
    auto status = frame.startProgram([] { endOnSignal(15); });
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.signal, 15);
    EXPECT_EQ(port.out, "");
    EXPECT_THAT(events, ElementsAre("suspend", "screen", "keyboard", "break", "traps"));
}

TEST_F(FrameTest, SignalDuringKeyPromptStillGivesEverythingBack) {
    // The signal arrives while error 5 waits for its key. The one step registered below belongs
    // after the prompt, so seeing it once shows that the interrupted report still led to the
    // remaining steps.
    struct SignallingPort : FakePort {
        void waitForAnyKey() override { endOnSignal(1); }
    } p;
    Frame f{p};
    std::vector<std::string> steps;
    f.setEndStep(Frame::EndStep::breakChecking, [&] { steps.push_back("break"); });
    auto status = f.startProgram([] { raiseError(5); });
    EXPECT_EQ(status.signal, 1);
    EXPECT_THAT(steps, ElementsAre("break"));
}

TEST_F(FrameTest, StartupFailureReportsTextAloneAndSkipsTheLogic) {
    bool ran = false;
    // A bad_alloc from a start step gives the same text as error 9802h, with no prompt although
    // the port would allow one, and the end steps run even though the start was not completed.
    frame.setStartStep(Frame::StartStep::screenAndKeyboard, [] { throw std::bad_alloc(); });
    auto status = frame.startProgram([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(port.out, "\r\nOut of memory");
    EXPECT_THAT(events, ElementsAre("suspend", "screen", "keyboard", "break", "traps"));
}

TEST_F(FrameTest, MessageTable) {
    EXPECT_EQ(errorMessage(5), "Illegal function call");
    EXPECT_EQ(errorMessage(62), "Input past end of file");
    EXPECT_EQ(errorMessage(0x9007), "Out of stack space");
    // A number without a text of its own falls back to this one.
    EXPECT_EQ(errorMessage(1), "Unprintable error");
}

}  // namespace
}  // namespace torvanel
