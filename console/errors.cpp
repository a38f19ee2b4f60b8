// Numbered errors and the routines that end the program.
#include "console/errors.h"

#include "console/frame.h"

namespace torvanel {

namespace {

struct Message {
    ErrorNumber number;
    std::string_view text;
};

// Out of memory stands here twice because reportLine adds a location to number 7 but not to
// 0x9802.
constexpr Message messages[] = {
    {errors::illegalFunctionCall, "Illegal function call"},
    {errors::overflow, "Overflow"},
    {errors::outOfMemory, "Out of memory"},
    {errors::divisionByZero, "Division by zero"},
    {errors::deviceIoError, "Device I/O error"},
    {errors::inputPastEndOfFile, "Input past end of file"},
    {errors::outOfStackSpace, "Out of stack space"},
    {errors::requiresNewerSystem, "Requires DOS 2.10 or later"},
    {errors::startupOutOfMemory, "Out of memory"},
};

}  // namespace

std::string_view errorMessage(ErrorNumber number) {
    for (const auto& m : messages)
        if (m.number == number) return m.text;
    return "Unprintable error";
}

// Must stay out of line: inlined, it would read the return address of the routine raising the
// error, not the point in that routine.
__attribute__((noinline)) void raiseError(ErrorNumber number) {
    auto address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    throw RaisedError{number, address};
}

void endProgram() {
    // Returns only when no logic is running or its frame has no way out; the throw then unwinds to
    // startProgram, which runs the end steps.
    Frame::endOrderlyHere();
    throw EndRequest{EndRequest::Kind::orderly, 0};
}

void endOnBreak() { throw EndRequest{EndRequest::Kind::breakRequest, 0}; }

// startProgram copies the signal number into the ExitStatus, leaving the code 0.
void endOnSignal(int signal) { throw EndRequest{EndRequest::Kind::signal, signal}; }

}  // namespace torvanel
