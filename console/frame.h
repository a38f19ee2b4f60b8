// Start-up, ending and error reports: the frame around every run.
//
// The routines that end the program never return: they throw, and the throw
// unwinds to startProgram, which runs the ending steps in their fixed order
// and hands the exit code back to main, so that the logic can be driven to
// its end inside a unit test. Where the frame is given a way out of the
// process, the orderly end instead runs the ending steps where the logic asks
// for it and leaves there: nothing on the logic's stack needs undoing, and
// the end does not wait for an unwind.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "console/errors.h"
#include "console/types.h"

namespace torvanel {

// What main does once everything has unwound.
struct ExitStatus {
    int code = 0;
    int signal = 0;  // non-zero: end the process by this signal instead
};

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
    // A start-up failure: a line end and the text, where the cursor stands.
    virtual void writeStartupFailure(std::string_view text) {
        writeLineEnd();
        writeText(text);
    }
};

// The ordered step lists that the services hook into. A slot nobody fills
// does nothing.
class Frame {
public:
    enum class StartStep { traps, screenAndKeyboard, streamsAndBreak, eventTraps, count };
    enum class EndStep { suspendDispatch, screen, keyboard, breakChecking, traps, count };
    using Step = std::function<void()>;
    // Ends the process with the status given; never returns.
    using WayOut = std::function<void(ExitStatus)>;

    explicit Frame(ReportPort& port) : port_(port) {}

    void setStartStep(StartStep slot, Step step);
    void setEndStep(EndStep slot, Step step);
    void setWayOut(WayOut wayOut) { wayOut_ = std::move(wayOut); }

    // Runs the start steps, then the logic, then the ending that the logic's
    // end asked for. Returns what the process should end with.
    ExitStatus startProgram(const std::function<void()>& logic);

    // The orderly end where the logic asks for it, through the way out of the
    // frame whose logic runs. Returns where there is none: the caller throws.
    static void endOrderlyHere();

    // The current error number: 0 while none is reported.
    ErrorNumber currentError() const { return currentError_; }

    // The report text of an ordinary or fatal error, without its line ends.
    static std::string reportLine(ErrorNumber number, std::uintptr_t address);
    // The address of a return point as hhhh:hhhh, counted from the code base.
    static std::string formatAddress(std::uintptr_t returnAddress);
    // Where the program's code starts: an offset from it stays the same from
    // run to run, whatever address the loader picked.
    static void setCodeBase(std::uintptr_t base) { codeBase_ = base; }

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
    WayOut wayOut_;
    ErrorNumber currentError_ = 0;
    static std::uintptr_t codeBase_;
    static Frame* running_;  // the frame whose logic runs, if any
};

}  // namespace torvanel
