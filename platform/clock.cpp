// The local time of day in one reading.
#include "platform/clock.h"

#include <ctime>

namespace torvanel {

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
    t.hundredths = static_cast<int>(ts.tv_nsec / 10'000'000);
    return t;
}

}  // namespace torvanel
