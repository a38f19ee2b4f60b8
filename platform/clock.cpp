// The local time of day in one reading.
#include "platform/clock.h"

#include <ctime>

namespace torvanel {

namespace {

WallSecond localSecond(std::int64_t seconds) {
    const auto t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    return WallSecond{local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace

// localtime_r need not read the time zone itself, so this has to run before the first conversion.
SystemClock::SystemClock() { tzset(); }

LocalTime SystemClock::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    LocalTime t;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec;
    t.nanoseconds = ts.tv_nsec;
    // Division truncates, so the range stays 0 to 99: 987,654,321 ns gives 98.
    t.hundredths = static_cast<int>(ts.tv_nsec / 10'000'000);
    t.instant = Instant{ts.tv_sec, ts.tv_nsec};
    return t;
}

Instant SystemClock::nextTurn(const LocalTime& reading) {
    // Passes the conversion as a function, so the turn follows the same zone rules as now().
    return nextTextTurn(reading.instant, localSecond);
}

}  // namespace torvanel
