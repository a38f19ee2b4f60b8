// The system's clock: one reading of the real-time clock as local time.
#pragma once

#include "console/clock.h"

namespace torvanel {

// clock_gettime(CLOCK_REALTIME) and localtime_r; tzset once at construction.
class SystemClock final : public Clock {
public:
    SystemClock();
    LocalTime now() override;
    Instant nextTurn(const LocalTime& reading) override;
};

}  // namespace torvanel
