// The edges of a run, where the terminal's state and the program's are in
// flight: keys typed before it started, a second F10 for the next wait, a
// terminal far away, output stopped at the end, and a terminal the program
// could not open again.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "usage_screen.h"

namespace {

using namespace e2e;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view pop = "\x1b[<u";

std::size_t countOf(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A terminal `away` from the program each way: it sees the program's bytes,
// and the program its answers, only once they have travelled. It speaks the
// keyboard protocol and reports keys in its form while the push has reached
// it and the pop has not. Libvterm draws; this answers in its place.
class FarTerminal {
public:
    FarTerminal(PtySession& s, Duration away) : s_(s), away_(away) {}

    // Pumps for that long, answering as requests arrive.
    void pump(Duration d) {
        const auto until = SteadyClock::now() + d;
        do {
            serve();
            s_.pump(2ms);
        } while (SteadyClock::now() < until);
    }
    ::testing::AssertionResult waitFor(const std::function<bool()>& pred) {
        const auto until = SteadyClock::now() + defaultTimeout;
        while (!pred()) {
            if (SteadyClock::now() > until) return ::testing::AssertionFailure() << "timed out";
            pump(2ms);
        }
        return ::testing::AssertionSuccess();
    }
    // Keys as this terminal sends them: legacy bytes, or characters in the
    // protocol's form while it is on (a function key's sequence is the same).
    void type(std::string_view legacy) {
        serve();
        if (!protocolOn() || legacy.starts_with("\x1b")) return s_.send(legacy);
        for (char c : legacy)
            s_.send("\x1b[" + std::to_string(static_cast<unsigned char>(c)) + "u");
    }
    // Every answer still on its way arrives.
    void settle() {
        while (!due_.empty()) pump(5ms);
    }
    bool sawRequest() { return serve(), asked_ > 0; }
    bool protocolOn() const {
        const auto now = SteadyClock::now();
        return pushedAt_ && now >= *pushedAt_ && !(poppedAt_ && now >= *poppedAt_);
    }

private:
    struct Due {
        SteadyClock::time_point at;
        std::string bytes;
    };
    void serve() {
        struct Pattern {
            std::string_view request;
            std::string_view answer;
        };
        static constexpr Pattern patterns[] = {{"\x1b[?u", "\x1b[?0u"},
                                               {"\x1bP$q q\x1b\\", "\x1bP1$r2 q\x1b\\"},
                                               {"\x1b[c", "\x1b[?62;22c"},
                                               {"\x1b[>", ""},
                                               {"\x1b[<u", ""}};
        const std::string& out = s_.rawOutput();
        const auto arrives = SteadyClock::now() + away_;
        for (;;) {
            std::size_t first = std::string::npos;
            const Pattern* found = nullptr;
            for (const Pattern& p : patterns) {
                const std::size_t at = out.find(p.request, scanned_);
                if (at < first) first = at, found = &p;
            }
            if (!found) break;
            scanned_ = first + found->request.size();
            if (found->request == "\x1b[>") pushedAt_ = arrives;
            if (found->request == pop) poppedAt_ = arrives;
            if (found->answer.empty()) continue;
            ++asked_;
            // The answer leaves once the request has arrived, and travels back.
            due_.push_back({arrives + away_, std::string(found->answer)});
        }
        while (!due_.empty() && due_.front().at <= SteadyClock::now()) {
            s_.send(due_.front().bytes);
            due_.pop_front();
        }
    }

    PtySession& s_;
    Duration away_;
    std::size_t scanned_ = 0;
    int asked_ = 0;
    std::deque<Due> due_;
    std::optional<SteadyClock::time_point> pushedAt_, poppedAt_;
};

struct FarCase {
    const char* name;
    std::vector<std::string> args;
    const char* before;  // the terminal's cursor shape at start
    bool afterThePush;   // the key comes once the protocol's push has reached the terminal
    std::string_view endKey;
    std::string_view lastShape;  // the last shape sequence sent; empty: none
};

void PrintTo(const FarCase& c, std::ostream* os) { *os << c.name; }

class FarTerminalEnding : public ::testing::TestWithParam<FarCase> {};

// The key that ends the run, then a command typed 50 ms later, while the
// terminal has not yet seen the end: the command reaches the next reader as
// typed, in legacy form, and nothing of the answers does, however late they
// come; the shape the terminal told, late too, is handed back.
TEST_P(FarTerminalEnding, LeavesTheShellOnlyWhatWasTyped) {
    if (!keysCanBeGivenBack()) GTEST_SKIP() << "the kernel refuses TIOCSTI";
    const FarCase& c = GetParam();
    RunOptions o;
    o.args = c.args;
    o.fakeTime = "@2026-12-22 12:00:00";
    o.terminalAnswers = false;
    o.terminalBefore = c.before;
    PtySession s(o);
    FarTerminal far(s, 300ms);
    ASSERT_TRUE(s.waitForRawMode());
    ASSERT_TRUE(far.waitFor([&] { return far.sawRequest(); })) << s.describeState();
    if (c.afterThePush) {
        ASSERT_TRUE(far.waitFor([&] { return far.protocolOn(); }));
    }
    far.type(c.endKey);
    far.pump(50ms);
    far.type("echo hi");
    const auto typed = SteadyClock::now();
    ASSERT_TRUE(far.waitFor([&] { return !s.running(); })) << s.describeState();
    EXPECT_LT(secondsSince(typed), 2.5);
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    far.settle();
    EXPECT_EQ(s.readBackInput(), "echo hi");
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
    EXPECT_TRUE(s.cursorVisible());
    const std::string& raw = s.rawOutput();
    EXPECT_EQ(countOf(raw, "\x1b[>"), c.afterThePush ? 1u : 0u) << "pushed at the end";
    EXPECT_EQ(countOf(raw, pop), c.afterThePush ? 1u : 0u);
    if (!c.lastShape.empty()) {
        const std::size_t last = raw.rfind(" q");
        ASSERT_NE(last, std::string::npos);
        const std::size_t start = raw.rfind("\x1b[", last);
        EXPECT_EQ(raw.substr(start, last + 2 - start), c.lastShape);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , FarTerminalEnding,
    ::testing::Values(FarCase{"F10BeforeTheAnswers", {"18:00"}, "", false, "\x1b[21~", ""},
                      FarCase{"EnterBeforeTheAnswers", {"h"}, "\x1b[2 q", false, "\r", "\x1b[2 q"},
                      FarCase{"F10WithTheProtocolPushed", {"18:00"}, "", true, "\x1b[21~", ""}),
    [](const auto& param) { return std::string(param.param.name); });

// A terminal that answers at once holds no end: with the keyboard's flags
// pushed it is met at once, and with nothing owed and nothing pushed it is
// not asked at all.
TEST(Meeting, ATerminalThatAnswersAtOnceHoldsNoEnd) {
    for (const bool pushed : {false, true}) {
        SCOPED_TRACE(pushed ? "flags pushed" : "nothing pushed");
        double fastest = 1e9;
        for (int run = 0; run < 3; ++run) {
            RunOptions o;
            o.args = {"18:00"};
            o.fakeTime = "@2026-12-22 12:00:00";
            PtySession s(o);
            ASSERT_TRUE(s.waitFor([&] { return s.row(1).starts_with("Time is now: "); }));
            if (pushed) {
                s.send("\x1b[?0u");
                ASSERT_TRUE(
                    s.waitFor([&] { return s.rawOutput().find("\x1b[>") != std::string::npos; }));
            }
            s.pump(100ms);
            const std::size_t asked = countOf(s.rawOutput(), "\x1b[c");
            const auto pressed = SteadyClock::now();
            s.send(key::f10);
            ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
            fastest = std::min(fastest, secondsSince(pressed));
            EXPECT_EQ(countOf(s.rawOutput(), "\x1b[c") - asked, pushed ? 1u : 0u);
        }
        // The shortest meeting is 100 ms.
        EXPECT_LT(fastest, 0.06);
    }
}

// An F10 typed before the program started is ordinary input: the wait goes
// on, and the press goes back to the next reader.
TEST(TypedBeforeTheStart, F10EndsNothingAndGoesBack) {
    if (!keysCanBeGivenBack()) GTEST_SKIP() << "the kernel refuses TIOCSTI";
    RunOptions o = RunOptions::shell("sleep 0.5; exec \"$0\" 18:00");
    o.args.push_back(programPath);
    o.fakeTime = "@2026-12-22 12:00:00";
    PtySession s(o);
    s.send(key::f10);
    ASSERT_TRUE(s.waitForRawMode());
    ASSERT_TRUE(s.waitFor([&] { return s.row(1).starts_with("Time is now: "); }));
    s.pump(500ms);
    ASSERT_TRUE(s.running()) << "the F10 typed before the start ended the wait";
    s.send(key::f10);
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_EQ(s.readBackInput(), key::f10);
}

// A script of two waits, F10 pressed twice 50 ms apart: the second press
// comes while the first wait ends (its terminal slow to answer), or while
// the step between the two runs. It is the first wait's type-ahead or the
// second's, never an end of the second.
struct ChainCase {
    const char* name;
    bool answers;         // the terminal answers the program's requests
    const char* between;  // what the script runs between the two waits
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ChainedWaits : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainedWaits, ASecondF10SoonAfterTheFirstEndsNoWait) {
    const ChainCase& c = GetParam();
    RunOptions o = RunOptions::shell("\"$0\" 18:00; echo first $? >&2; " + std::string(c.between) +
                                     "\"$0\" 18:00; echo second $? >&2; sleep 5");
    o.args.push_back(programPath);
    o.fakeTime = "@2026-12-22 12:00:00";
    o.err = Redirect::pipe();
    o.terminalAnswers = c.answers;
    PtySession s(o);
    ASSERT_TRUE(s.waitForRawMode());
    ASSERT_TRUE(s.waitFor([&] { return s.row(1).starts_with("Time is now: "); }));
    s.send(key::f10);
    s.pump(50ms);
    s.send(key::f10);
    ASSERT_TRUE(s.waitFor([&] { return s.stderrBytes() == "first 0\n"; })) << s.describeState();
    // The second wait draws and goes on.
    ASSERT_TRUE(s.waitFor([&] { return countOf(s.rawOutput(), "\x1b[2J") >= 2; }));
    s.pump(500ms);
    EXPECT_EQ(s.stderrBytes(), "first 0\n") << "the second wait ended at once";
    s.send(key::f10);
    EXPECT_TRUE(s.waitFor([&] { return s.stderrBytes() == "first 0\nsecond 0\n"; }))
        << s.describeState();
}

INSTANTIATE_TEST_SUITE_P(, ChainedWaits,
                         ::testing::Values(ChainCase{"WhileTheFirstEnds", false, ""},
                                           ChainCase{"WhileAStepRuns", true, "sleep 0.3; "}),
                         [](const auto& param) { return std::string(param.param.name); });

// Output stopped as the run ends: the program ends all the same, and once
// the terminal takes output again the keyboard's flags are popped and the
// cursor is shown. No request comes with them: its answer would reach the
// next reader.
TEST(StoppedOutputAtTheEnd, TheLastSequencesArriveOnceItResumes) {
    RunOptions o;
    o.args = {"18:00"};
    o.fakeTime = "@2026-12-22 12:00:00";
    PtySession s(o);
    ASSERT_TRUE(s.waitFor([&] { return s.rawOutput().find("\x1b[?u") != std::string::npos; }));
    s.send("\x1b[?0u");
    ASSERT_TRUE(s.waitFor([&] { return s.rawOutput().find("\x1b[>") != std::string::npos; }));
    ASSERT_TRUE(s.waitFor([&] { return s.row(1).starts_with("Time is now: "); }));
    s.suspendOutput();
    s.send(key::f10);
    const auto pressed = SteadyClock::now();
    ASSERT_TRUE(s.waitExit().exitedWith(0)) << s.describeState();
    EXPECT_LT(secondsSince(pressed), 1.0);
    s.pump(300ms);
    EXPECT_FALSE(s.cursorVisible());
    const std::size_t before = s.rawOutput().size();
    s.resumeOutput();
    EXPECT_TRUE(
        s.waitFor([&] { return countOf(s.rawOutput(), pop) == 1 && s.cursorVisible(); }, 2s))
        << s.describeState();
    s.pump(300ms);
    EXPECT_EQ(s.rawOutput().find("\x1b[c", before), std::string::npos)
        << s.rawOutput().substr(before);
    EXPECT_EQ(s.readBackInput(), "");
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
}

// A user who may not open the terminal again (the pseudo-terminal is
// root's): the program keeps the descriptor it inherited, which is blocking
// and shared with the shell. No read of it waits: F10 and SIGTERM end the
// run within a second.
struct FallbackCase {
    const char* name;
    int signal;  // 0: F10
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class FallbackDescriptor : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FallbackDescriptor, EndsWithinASecond) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to run the program as another user";
    // A checkout under a directory that user may not enter (root's home) leaves
    // it no program to run: headless, the program ends at once with status 2.
    const std::string tryRun = "setsid -w setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                               std::string(programPath) + "' 99:99 </dev/null >/dev/null 2>&1";
    const int tried = std::system(tryRun.c_str());
    if (!WIFEXITED(tried) || WEXITSTATUS(tried) != 2)
        GTEST_SKIP() << "the program cannot be run as user 65534 here";
    const FallbackCase& c = GetParam();
    RunOptions o =
        RunOptions::shell("exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" 99:99");
    o.args.push_back(programPath);
    o.terminal = TerminalMode::notControlling;
    PtySession s(o);
    ASSERT_TRUE(s.waitForRawMode());
    // Nothing is drawn on such a terminal: nothing tells when F10 is trapped.
    if (c.signal == 0) {
        for (int press = 0; press < 20 && s.running(); ++press) {
            s.send(key::f10);
            s.waitExit(200ms);
        }
        ASSERT_TRUE(s.exitStatus().exitedWith(0)) << s.describeState();
    } else {
        s.pump(300ms);
        s.kill(c.signal);
        const auto sent = SteadyClock::now();
        ASSERT_TRUE(s.waitExit(2s).killedBy(c.signal)) << s.describeState();
        EXPECT_LT(secondsSince(sent), 1.0);
    }
    // Keys typed after the end stay for the shell.
    EXPECT_TRUE(sameSettings(s.expectedInitialSettings(), s.terminalSettings()));
}

INSTANTIATE_TEST_SUITE_P(, FallbackDescriptor,
                         ::testing::Values(FallbackCase{"F10", 0},
                                           FallbackCase{"Sigterm", SIGTERM}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
