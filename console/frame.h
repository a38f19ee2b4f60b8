// Start-up, ending and error reports: the frame around every run.
//
// The routines that end the program never return: they throw, and the throw
// unwinds to startProgram, which runs the ending steps in their fixed order
// and hands the exit code back to main. Destructors therefore run, and the
// logic can be driven to its end inside a unit test.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "console/types.h"

namespace torvanel {

namespace errors {
inline constexpr ErrorNumber illegalFunctionCall = 5;
inline constexpr ErrorNumber overflow = 6;
inline constexpr ErrorNumber outOfMemory = 7;
inline constexpr ErrorNumber divisionByZero = 11;
inline constexpr ErrorNumber deviceIoError = 57;
inline constexpr ErrorNumber inputPastEndOfFile = 62;
inline constexpr ErrorNumber outOfStackSpace = 0x9007;
// From here on the texts end in " in " themselves.
inline constexpr ErrorNumber firstSelfLocated = 0x9400;
// From here on a report is the text alone: start-up failures.
inline constexpr ErrorNumber firstStartupFailure = 0x9800;
inline constexpr ErrorNumber requiresNewerSystem = 0x9800;
inline constexpr ErrorNumber startupOutOfMemory = 0x9802;
inline constexpr ErrorNumber firstLowLevel = 0x9A00;
// Marks the break ending; no error has it, as it lies outside every group.
inline constexpr ErrorNumber breakMarker = 0x8000;
}  // namespace errors

inline constexpr std::string_view moduleName = "TORVANEL";

// The message text of an error number; "Unprintable error" when it has none.
std::string_view errorMessage(ErrorNumber number);

// Thrown by raiseError: a service failed. returnAddress is where the failing
// call returns to, for the location part of the report.
struct RaisedError {
    ErrorNumber number;
    std::uintptr_t returnAddress;
};

// Thrown by endProgram, endOnBreak and a terminating signal.
struct EndRequest {
    enum class Kind { orderly, breakRequest, signal } kind = Kind::orderly;
    int signal = 0;
};

// What main does once everything has unwound.
struct ExitStatus {
    int code = 0;
    int signal = 0;  // non-zero: end the process by this signal instead
};

[[noreturn]] void endProgram();
[[noreturn]] void endOnBreak();
[[noreturn]] void raiseError(ErrorNumber number);
[[noreturn]] void endOnSignal(int signal);

// Where the frame writes its reports and asks for the key: the standard
// output, through the screen model when it is the terminal.
class ReportPort {
public:
    virtual ~ReportPort() = default;
    virtual void writeText(std::string_view text) = 0;  // no fit check
    virtual void writeLineEnd() = 0;
    virtual bool bothStreamsAreConsole() const = 0;
    virtual void pauseBriefly() = 0;                         // about 0.2 s
    virtual void discardKeys() = 0;                          // drop everything typed ahead
    virtual void waitForAnyKey() = 0;                        // one key, no echo
    virtual void writeLowLevel(std::string_view bytes) = 0;  // straight to stdout
    // False once no key can arrive any more: then no ending waits for one.
    virtual bool keysCanArrive() const { return true; }
};

// The ordered step lists that the services hook into. A slot nobody fills
// does nothing.
class Frame {
public:
    enum class StartStep { traps, screenAndKeyboard, streamsAndBreak, eventTraps, count };
    enum class EndStep { suspendDispatch, screen, keyboard, breakChecking, traps, count };
    using Step = std::function<void()>;

    explicit Frame(ReportPort& port) : port_(port) {}

    void setStartStep(StartStep slot, Step step);
    void setEndStep(EndStep slot, Step step);

    // Runs the start steps, then the logic, then the ending that the logic's
    // end asked for. Returns what the process should end with.
    ExitStatus startProgram(const std::function<void()>& logic);

    // The current error number: 0 while none is reported.
    ErrorNumber currentError() const { return currentError_; }

    // The report text of an ordinary or fatal error, without its line ends.
    static std::string reportLine(ErrorNumber number, std::uintptr_t address);
    // The address of a return point as hhhh:hhhh.
    static std::string formatAddress(std::uintptr_t returnAddress);

private:
    void runEnding();
    void giveBack();
    void runStep(EndStep slot);
    ExitStatus finishEnding(bool withKeyPrompt);
    void keyPrompt();
    ExitStatus report(const RaisedError& error);
    ExitStatus reportStartupFailure(ErrorNumber number);
    ExitStatus lowLevelFailure(ErrorNumber number);

    ReportPort& port_;
    std::array<Step, static_cast<std::size_t>(StartStep::count)> start_{};
    std::array<Step, static_cast<std::size_t>(EndStep::count)> end_{};
    ErrorNumber currentError_ = 0;
};

}  // namespace torvanel
