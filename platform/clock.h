// The local time of day in one reading.
#pragma once

#include <chrono>

namespace torvanel {

struct LocalTime {
    int hour = 0;  // 0..23
    int minute = 0;
    int second = 0;  // 0..60 (a leap second reads 60)
    int hundredths = 0;
    long nanoseconds = 0;  // within the second, for timing waits
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual LocalTime now() = 0;
};

// clock_gettime(CLOCK_REALTIME) and localtime_r; tzset once at construction.
class SystemClock final : public Clock {
public:
    SystemClock();
    LocalTime now() override;
};

}  // namespace torvanel
