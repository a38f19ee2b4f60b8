/*
 * Runs the whole program logic in memory, from the raw command tail to the end request, on a fake
 * clock that moves on when the program rests. Rig joins the real screen, key trap and line input
 * to a fake keyboard, sink and printer. A test sets the clock, plans its key strokes, calls run,
 * and then reads the screen model, the clock and the time rested. The program leaves by throwing
 * an EndRequest, which run turns into a return value. Whole days of waiting pass at once this way
 * and can still be checked to the half second.
 */
#include "app/program.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/text.h"
#include "console/frame.h"
#include "tests/support/console_fakes.h"

namespace torvanel {
namespace {

using namespace std::chrono_literals;

using FakeClock = testing_support::DayClock;
using testing_support::CollectingSink;
using testing_support::NoInput;
using testing_support::RecordingPrinter;
using testing_support::ScriptedKeys;

// Rests by moving the fake clock on; a test can act at each rest, with the
// time waited so far. A rest ends early when the test pressed a key.
struct FakeIdle : Idle {
    FakeClock& clock;
    // Called after the clock has moved to the deadline, with the total rested so far and not the
    // length of this rest. True reports the rest as cut short, but the clock is not turned back.
    // Left empty, it lets each rest run out.
    std::function<bool(std::chrono::nanoseconds)> onRest;
    int rests = 0;
    std::chrono::nanoseconds waited{0};
    explicit FakeIdle(FakeClock& c) : clock(c) {}
    bool restUntil(Instant deadline) override {
        ++rests;
        if (rests > 1'000'000) endOnBreak();  // never spin forever in a test
        const auto timeout = clock.until(deadline);
        clock.advance(timeout);
        // Counts rests alone: time that a hook adds straight to the clock, such as the length of a
        // pause, stays out of this total.
        waited += timeout;
        return onRest && onRest(waited);
    }
};

// The pause waits here: a test can move the clock on and end the pause.
struct RigHooks : KeyTrapHooks {
    std::function<void()> onWaitForNews;
    void togglePrinterEcho() override {}
    void waitForNews() override {
        if (onWaitForNews) onWaitForNews();
    }
    void consoleRequests(unsigned) override {}
};

// The logic on the real console services, with a fake clock and keyboard.
struct Rig {
    // Members are built in the order of their declaration below, not in the order of this list, so
    // out, printer, records, hooks, keys, input and clock have to stay declared ahead of the
    // members that are given them.
    explicit Rig(bool redirected = false)
        : screen(Screen::Setup{80, 25, redirected, {1, 1}}, out, printer),
          trap(records, hooks),
          line(screen, keys, input, false),
          idle(clock) {}

    // Runs the program to its end; returns how it ended.
    EndRequest::Kind run(const std::string& rawTail) {
        tail = rawTail;
        // Built outside the try block so that the handler can still ask it for the target time.
        Program program(Services{screen, trap, line, clock, idle}, tail);
        trap.resetEventTraps();
        try {
            program.runProgram();
        } catch (const EndRequest& e) {
            target = program.targetTime();
            return e.kind;
        }
        // Reached only when runProgram returns without throwing. The failure is recorded here;
        // signal is returned because callers expect orderly.
        ADD_FAILURE() << "the program returned";
        return EndRequest::Kind::signal;
    }

    std::string row(int r) const {
        std::string s;
        for (int c = 1; c <= screen.width(); ++c)
            s += static_cast<char>(screen.cell(r, c).character);
        // For a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is
        // an empty string and not 80 blanks.
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }

    bool pressF10() {
        Stroke f10;
        f10.key = Key::f10;
        return rules.onStroke(f10);
    }

    // Presses F10 once the wait has lasted this long.
    void pressF10After(std::chrono::nanoseconds when) {
        // The comparison stands first, so no key is pressed before its time. The press comes at
        // the end of the first rest that reaches it; with 0ns that is the very first rest.
        idle.onRest = [this, when](std::chrono::nanoseconds waited) {
            return waited >= when && pressF10();
        };
    }

    // Queues one stroke per character for the scripted keyboard; call it before run.
    void type(const std::string& text) {
        for (char c : text) {
            Stroke s;
            s.character = static_cast<std::uint8_t>(c);
            s.raw = std::string(1, c);
            keys.strokes.push_back(s);
        }
    }

    CollectingSink out;
    RecordingPrinter printer;
    Screen screen;
    ListenerRecords records;
    ListenerRules rules{records};
    RigHooks hooks;
    KeyTrap trap;
    ScriptedKeys keys;
    NoInput input;
    LineInput line;
    FakeClock clock;
    FakeIdle idle;
    std::string tail;
    Text target;
};

// Starting ten seconds into the target minute still counts as a match: the status is drawn once
// and the program ends without a single rest.
TEST(Program, BannerThenOnePassWithinTheTargetMinute) {
    Rig rig;
    rig.clock.set(16, 34, 10);
    EXPECT_EQ(rig.run(" 16:34"), EndRequest::Kind::orderly);
    EXPECT_EQ(rig.row(1), "Time is now: 16:34:10...exiting at: 16:34");
    for (int r : {2, 3, 4, 5, 6, 8, 16, 18, 20, 22}) EXPECT_EQ(rig.row(r), "") << r;
    EXPECT_EQ(rig.row(7), "                  Wendrop v.1.0");
    // The wording of this row is left open; only its presence and a length of at most 65 are
    // required.
    EXPECT_FALSE(rig.row(17).empty());
    EXPECT_LE(rig.row(17).size(), 65u);
    EXPECT_EQ(rig.row(21), "F10 will quit the program.");
    EXPECT_EQ(rig.screen.cursorRow(), 22);
    EXPECT_EQ(rig.screen.cursorColumn(), 1);
    EXPECT_EQ(rig.idle.rests, 0);
}

TEST(Program, EndsHalfASecondBeforeTheMinuteAndNotLater) {
    Rig rig;
    rig.clock.set(16, 33, 58, 3);
    EXPECT_EQ(rig.run(" 16:34"), EndRequest::Kind::orderly);
    auto t = rig.clock.now();
    // The clock stands at 16:33:59.5, yet its text is 16:34:00, because clockText rounds to the
    // nearest second and a half goes up. The target therefore matches half a second before the
    // minute turns.
    EXPECT_EQ(clockText(t), "16:34:00");
    EXPECT_EQ(t.second, 59);
    EXPECT_EQ(t.nanoseconds, 500'000'000);  // the rest ends exactly on the turn
    EXPECT_LE(rig.idle.rests, 8);           // a rest per half second at most
}

// 24:00 is shown only in the last half second of the day; 00:00 comes at
// midnight itself.
struct MidnightCase {
    const char* name;
    const char* tail;
    int hour;
    int minute;
    int second;
    const char* shown;
};

class ProgramMidnight : public ::testing::TestWithParam<MidnightCase> {};

TEST_P(ProgramMidnight, TargetMatchesAtItsTurn) {
    const MidnightCase& c = GetParam();
    Rig rig;
    rig.clock.set(23, 59, 58);
    EXPECT_EQ(rig.run(c.tail), EndRequest::Kind::orderly);
    auto t = rig.clock.now();
    EXPECT_EQ(t.hour, c.hour);
    EXPECT_EQ(t.minute, c.minute);
    EXPECT_EQ(t.second, c.second);
    EXPECT_EQ(clockText(t), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Program, ProgramMidnight,
                         ::testing::Values(MidnightCase{"TwentyFourHundredInTheLastHalfSecond",
                                                        " 24:00", 23, 59, 59, "24:00:00"},
                                           MidnightCase{"ZeroHundredAtMidnightItself", " 00:00", 0,
                                                        0, 0, "00:00:00"}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Program, MissedMinuteWaitsForTheNextDay) {
    // Started just after the target: nothing matches until the same minute
    // comes round again.
    Rig rig;
    rig.clock.set(16, 35, 0);
    EXPECT_EQ(rig.run(" 16:34"), EndRequest::Kind::orderly);
    auto t = rig.clock.now();
    EXPECT_EQ(t.hour, 16);
    EXPECT_EQ(t.minute, 33);
    // From 16:35:00 round to 16:33:59.5 is 23 h 58 min 59.5 s, so this bound rules out an end on
    // the same day.
    EXPECT_GT(rig.idle.waited, 23h);

    // A one-digit hour never matches, across the whole day.
    Rig never;
    // The clock's text gives the hour two digits, 09:05, and the target is compared as text. The
    // 25 hours run from 09:04 to 10:04 the next day and so pass that minute twice.
    never.clock.set(9, 4, 0);
    never.pressF10After(25h);
    EXPECT_EQ(never.run(" 9:05"), EndRequest::Kind::orderly);
    EXPECT_GE(never.idle.waited, 25h);
}

TEST(Program, PauseThatOutlastsTheTargetMinuteWaitsForTheNextDay) {
    Rig rig;
    rig.clock.set(16, 33, 50);
    Stroke ctrlS;
    ctrlS.character = 0x13;
    Stroke resume;
    resume.character = 'x';
    bool pausing = false;
    // Ctrl-S at the first rest; the pause then lasts five minutes.
    rig.idle.onRest = [&](std::chrono::nanoseconds) {
        // Without the flag each later rest would press Ctrl-S again and start another pause.
        if (pausing) return false;
        pausing = true;
        return rig.rules.onStroke(ctrlS);
    };
    rig.hooks.onWaitForNews = [&] {
        // Takes the clock from about 16:33:50 to 16:38:50, beyond the whole target minute, before
        // the key ends the pause.
        rig.clock.advance(5min);
        rig.rules.onStroke(resume);
    };
    EXPECT_EQ(rig.run(" 16:34"), EndRequest::Kind::orderly);
    auto t = rig.clock.now();
    EXPECT_EQ(clockText(t), "16:34:00");
    EXPECT_GT(rig.idle.waited, 23h) << "the match asks for equality, not for a time after it";
}

TEST(Program, NonHelpWordsBecomeTheTargetAndOnlyF10Ends) {
    // Raw tail and the target it gives: the one leading blank goes and letters become capitals,
    // while other blanks stay, so "16:34 " keeps its last one.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},          {" help", "HELP"},         {" -h", "-H"},         {" h x", "H X"},
        {" 9:05", "9:05"}, {" 16:34:00", "16:34:00"}, {" 16:34 ", "16:34 "}, {" ?", "?"},
    };
    for (const auto& [raw, expected] : cases) {
        Rig rig;
        rig.clock.set(9, 5, 0);
        rig.pressF10After(1500ms);
        EXPECT_EQ(rig.run(raw), EndRequest::Kind::orderly) << raw;
        EXPECT_EQ(rig.target, expected);
        EXPECT_EQ(rig.idle.waited, 1500ms) << raw;
        // At 1.5 s the clock's text would already round up to 09:05:02. Row 1 still says 09:05:01,
        // which shows that no further status was drawn after F10.
        std::string status = "Time is now: 09:05:01...exiting at: " + std::string(expected);
        EXPECT_EQ(rig.row(1), status.substr(0, status.find_last_not_of(' ') + 1)) << raw;
        EXPECT_EQ(rig.screen.cursorRow(), 22);
        EXPECT_EQ(rig.screen.cursorColumn(), 1);
    }
}

TEST(Program, LongTargetStandsOnRowTwo) {
    Rig rig;
    rig.clock.set(10, 0, 0);
    // The text ahead of the target takes 13 + 8 + 15 = 36 columns. With 50 more that is 86, too
    // wide for 80, so the target moves down whole instead of being split. The 44 characters below
    // make exactly 80 and still fit.
    std::string target50(50, 'X');
    rig.pressF10After(0ns);
    rig.run(" " + target50);
    EXPECT_EQ(rig.row(1), "Time is now: 10:00:00...exiting at:");
    EXPECT_EQ(rig.row(2), target50);
    EXPECT_EQ(rig.screen.cursorRow(), 22);

    Rig fits;
    fits.clock.set(10, 0, 0);
    fits.pressF10After(0ns);
    std::string target44(44, 'Y');
    fits.run(" " + target44);
    EXPECT_EQ(fits.row(1), "Time is now: 10:00:00...exiting at: " + target44);
    EXPECT_EQ(fits.row(1).size(), 80u);
    EXPECT_EQ(fits.row(2), "");
}

TEST(Program, HelpWordsShowTheUsageScreen) {
    for (const char* raw : {" h", " H", " /h", " /H", "   h"}) {
        Rig rig;
        // The usage screen waits for a line: the typed digits are only echoed behind the dots, and
        // the carriage return ends the wait.
        rig.type("16:34\r");
        EXPECT_EQ(rig.run(raw), EndRequest::Kind::orderly) << raw;
        for (int r = 1; r <= 6; ++r) EXPECT_EQ(rig.row(r), "") << raw;
        EXPECT_EQ(rig.row(7), "Type in the time you want to exit this job after the job...");
        EXPECT_EQ(rig.row(8), "type torvanel 16:34 if you want to exit this job at 4:34 p.m.");
        EXPECT_EQ(rig.row(9), "Hit enter to exit the program....16:34");
        EXPECT_EQ(rig.row(21), "");  // the banner is gone
        EXPECT_EQ(rig.screen.cursorRow(), 10);
        EXPECT_EQ(rig.screen.cursorColumn(), 1);
        EXPECT_EQ(rig.idle.rests, 0);  // no wait loop after the usage screen
    }
}

TEST(Program, RedirectedOutputGetsAboutOneStatusLinePerSecond) {
    Rig rig(true);
    rig.clock.set(8, 0, 0, 10);
    EXPECT_EQ(rig.run(" 08:01"), EndRequest::Kind::orderly);
    const std::string& bytes = rig.out.text;
    std::size_t lines = 0;
    // Stepping one past each hit keeps the search from finding the same line again.
    for (std::size_t at = 0; (at = bytes.find("Time is now: ", at)) != std::string::npos; ++at)
        ++lines;
    // The seconds from 08:00:00 to 08:01:00 make 61 different texts. The range leaves some room
    // around that, but a line every half second, about 120, would fail.
    EXPECT_GE(lines, 59u);
    EXPECT_LE(lines, 62u);
    EXPECT_EQ(bytes.find('\033'), std::string::npos);
    // With position 0, rfind can match at the start only. The output must open with the banner's
    // six empty lines, so clearing the screen adds no bytes of its own.
    EXPECT_EQ(bytes.rfind("\r\n\r\n\r\n\r\n\r\n\r\n                  Wendrop v.1.0\r\n", 0), 0u);
    EXPECT_NE(bytes.find("Time is now: 08:00:59...exiting at: 08:01\r\n"
                         "Time is now: 08:01:00...exiting at: 08:01\r\n"),
              std::string::npos);
}

}  // namespace
}  // namespace torvanel
