// The local time of day in one reading, and the instants at which its
// rounded text turns: what the logic asks of a clock, whichever it is.
#pragma once

#include <cstdint>

namespace torvanel {

// An instant of the real-time clock (CLOCK_REALTIME).
struct Instant {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    friend bool operator==(const Instant&, const Instant&) = default;
};

struct LocalTime {
    int hour = 0;  // 0..23
    int minute = 0;
    int second = 0;  // 0..60 (a leap second reads 60)
    int hundredths = 0;
    long nanoseconds = 0;  // within the second, for timing waits
    Instant instant{};     // the reading on the real-time clock
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual LocalTime now() = 0;
    // The first instant after the reading at which the clock text, rounded
    // to the nearest second, may read otherwise than it does at the reading.
    virtual Instant nextTurn(const LocalTime& reading) = 0;
};

// Hours, minutes and seconds of the local time at a whole second.
struct WallSecond {
    int hour = 0, minute = 0, second = 0;
    friend bool operator==(const WallSecond&, const WallSecond&) = default;
};

// The rounded text turns at every x.50 of the local time. It turns at a
// whole second too where the local time jumps there: at midnight (24:00:00
// becomes 00:00:00) and where the zone's offset changes (daylight saving
// time). localAt gives the local time of a whole second of the real-time clock.
template <class LocalAt>
Instant nextTextTurn(Instant now, LocalAt localAt) {
    constexpr long half = 500'000'000;
    if (now.nanoseconds < half) return Instant{now.seconds, half};
    // Just before the next whole second the text shows this second plus one,
    // carried but with the hours unwrapped; at it, the local time as it is.
    const WallSecond before = localAt(now.seconds);
    WallSecond rounded = before;
    if (++rounded.second >= 60) {
        rounded.second = 0;
        if (++rounded.minute == 60) {
            rounded.minute = 0;
            ++rounded.hour;
        }
    }
    if (localAt(now.seconds + 1) != rounded) return Instant{now.seconds + 1, 0};
    return Instant{now.seconds + 1, half};
}

}  // namespace torvanel
