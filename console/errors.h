// Numbered errors and the routines that end the program. Every service may
// raise an error; only the frame (console/frame.h) catches what they throw.
#pragma once

#include <cstdint>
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

[[noreturn]] void endProgram();
[[noreturn]] void endOnBreak();
[[noreturn]] void raiseError(ErrorNumber number);
[[noreturn]] void endOnSignal(int signal);

}  // namespace torvanel
