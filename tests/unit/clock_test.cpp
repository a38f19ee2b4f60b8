// When the rounded clock text turns: every x.50, and at a whole second only
// where the local time jumps there (midnight, daylight saving time).
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace torvanel {
namespace {

// A day of local time that jumps once, at second jumpAt, to jumpTo.
struct OneJump {
    std::int64_t jumpAt;
    WallSecond jumpTo;
    WallSecond before;  // the local time of jumpAt - 1
    WallSecond operator()(std::int64_t s) const { return s < jumpAt ? before : jumpTo; }
};

struct TurnCase {
    const char* name;
    long nanoseconds;  // of the reading, in the second jumpAt - 1
    WallSecond before, after;
    Instant expected;  // relative to jumpAt - 1
};

class ClockTurn : public ::testing::TestWithParam<TurnCase> {};

TEST_P(ClockTurn, NextTurnOfTheRoundedText) {
    const TurnCase& c = GetParam();
    constexpr std::int64_t base = 1'000'000;
    const OneJump local{base + 1, c.after, c.before};
    const Instant turn = nextTextTurn(Instant{base, c.nanoseconds}, local);
    EXPECT_EQ(turn.seconds - base, c.expected.seconds);
    EXPECT_EQ(turn.nanoseconds, c.expected.nanoseconds);
}

INSTANTIATE_TEST_SUITE_P(
    , ClockTurn,
    ::testing::Values(
        TurnCase{"BeforeTheHalf", 200'000'000, {12, 0, 5}, {12, 0, 6}, {0, 500'000'000}},
        TurnCase{"AtTheHalf", 500'000'000, {12, 0, 5}, {12, 0, 6}, {1, 500'000'000}},
        TurnCase{"AfterTheHalfSkipsTheWholeSecond",
                 700'000'000,
                 {12, 0, 5},
                 {12, 0, 6},
                 {1, 500'000'000}},
        TurnCase{"MinuteCarry", 700'000'000, {12, 59, 59}, {13, 0, 0}, {1, 500'000'000}},
        // 24:00:00 becomes 00:00:00 at midnight itself.
        TurnCase{"Midnight", 700'000'000, {23, 59, 59}, {0, 0, 0}, {1, 0}},
        TurnCase{"SpringForward", 600'000'000, {1, 59, 59}, {3, 0, 0}, {1, 0}},
        TurnCase{"FallBack", 600'000'000, {2, 59, 59}, {2, 0, 0}, {1, 0}}),
    [](const auto& param) { return std::string(param.param.name); });

// The system clock's turns come from the zone's own rules.
class SystemClockZone : public ::testing::Test {
protected:
    void useZone(const char* zone) {
        const char* old = std::getenv("TZ");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~SystemClockZone() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(SystemClockZone, DaylightSavingTimeTurnsAtTheWholeSecond) {
    useZone("Europe/Berlin");
    SystemClock clock;
    // 2026-03-29 01:00:00 UTC: 02:00 CET becomes 03:00 CEST.
    constexpr std::int64_t spring = 1'774'746'000;
    LocalTime reading;
    reading.instant = Instant{spring - 1, 700'000'000};
    EXPECT_EQ(clock.nextTurn(reading), (Instant{spring, 0}));
    // An ordinary second of the same night.
    reading.instant = Instant{spring - 100, 700'000'000};
    EXPECT_EQ(clock.nextTurn(reading), (Instant{spring - 99, 500'000'000}));
}

}  // namespace
}  // namespace torvanel
