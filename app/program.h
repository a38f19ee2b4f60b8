// The program's own logic: the banner, the target time, the wait loop and the
// usage screen. Every statement runs behind an event check.
#pragma once

#include "console/clock.h"
#include "console/key_trap.h"
#include "console/line_input.h"
#include "console/screen.h"
#include "console/types.h"

namespace torvanel {

// Rests between two passes of the wait loop until the real-time clock
// reaches the deadline or the key listener raises news, whichever comes
// first; a step of the system clock ends it too. The display is flushed
// first. Returns true when woken by news.
class Idle {
public:
    virtual ~Idle() = default;
    virtual bool restUntil(Instant deadline) = 0;
};

struct Services {
    Screen& screen;
    KeyTrap& trap;
    LineInput& line;
    Clock& clock;
    Idle& idle;
};

inline constexpr std::string_view bannerTitle = "                  Wendrop v.1.0";
inline constexpr std::string_view bannerNotice =
    "Holds a batch job until a minute of the day. Free software.";
inline constexpr std::string_view bannerQuit = "F10 will quit the program.";
inline constexpr std::string_view usagePrompt = "Hit enter to exit the program....";

class Program {
public:
    Program(const Services& services, std::string_view rawTail);

    // Entered once by start-up; ends the program and never returns.
    void runProgram();

    const Text& targetTime() const { return targetTime_; }

private:
    void showBanner();
    void showUsage();
    void waitForTargetTime();
    void quitProgram();
    void betweenPasses();
    Text readClock();

    template <class... Statement>
    void run(Statement&&... statement) {
        statements(trap_, std::forward<Statement>(statement)...);
    }

    Screen& screen_;
    KeyTrap& trap_;
    LineInput& line_;
    Clock& clock_;
    Idle& idle_;
    std::string_view rawTail_;

    // The program's variables.
    Text targetTime_;
    Text currentMinute_;
    CursorPosition savedPosition_;
    Text usageLine_;

    Text passReading_;       // the clock text behind currentMinute, for pacing
    LocalTime lastReading_;  // the latest reading of the clock
};

}  // namespace torvanel
