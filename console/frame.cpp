// Start-up, ending and error reports.
#include "console/frame.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace torvanel {

std::uintptr_t Frame::codeBase_ = 0;
Frame* Frame::running_ = nullptr;

namespace {

// The signal that ended the run, if one did.
ExitStatus endedBy(const EndRequest& e) {
    return ExitStatus{0, e.kind == EndRequest::Kind::signal ? e.signal : 0};
}

}  // namespace

void Frame::setStartStep(StartStep slot, Step step) {
    start_[static_cast<std::size_t>(slot)] = std::move(step);
}

void Frame::setEndStep(EndStep slot, Step step) {
    end_[static_cast<std::size_t>(slot)] = std::move(step);
}

std::string Frame::formatAddress(std::uintptr_t returnAddress) {
    auto offset = static_cast<std::uint32_t>(returnAddress - codeBase_);
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", offset >> 16, offset & 0xFFFFu);
    return text;
}

std::string Frame::reportLine(ErrorNumber number, std::uintptr_t address) {
    std::string line(errorMessage(number));
    if (number < errors::firstStartupFailure) {
        if (number < errors::firstSelfLocated) line += " in ";
        line += "module ";
        line += moduleName;
        line += " at address ";
        line += formatAddress(address);
    }
    return line;
}

ExitStatus Frame::startProgram(const std::function<void()>& logic) {
    try {
        for (const Step& step : start_)
            if (step) step();
    } catch (const std::bad_alloc&) {
        return reportStartupFailure(errors::startupOutOfMemory);
    } catch (const RaisedError& e) {
        return reportStartupFailure(e.number);
    } catch (const EndRequest& e) {
        // A signal before the logic began: give back what was taken.
        runEnding();
        return endedBy(e);
    }

    struct Running {
        explicit Running(Frame* frame) { running_ = frame; }
        ~Running() { running_ = nullptr; }
    };
    try {
        const Running running(this);
        logic();
        endProgram();  // the logic never returns; end orderly if it did
    } catch (const EndRequest& e) {
        if (e.kind == EndRequest::Kind::breakRequest) {
            port_.discardKeys();
            currentError_ = errors::breakMarker;
            try {
                port_.writeText("*Break*");
            } catch (...) {
            }
            return finishEnding(port_.bothStreamsAreConsole());
        }
        runEnding();
        return endedBy(e);
    } catch (const RaisedError& e) {
        return report(e);
    } catch (const std::bad_alloc&) {
        return report(RaisedError{errors::outOfMemory, 0});
    }
}

void Frame::endOrderlyHere() {
    Frame* frame = running_;
    if (!frame || !frame->wayOut_) return;
    running_ = nullptr;
    frame->runEnding();
    frame->wayOut_(ExitStatus{});
    std::abort();  // a way out that returns has nowhere to go
}

ExitStatus Frame::report(const RaisedError& error) {
    if (error.number >= errors::firstLowLevel) return lowLevelFailure(error.number);
    currentError_ = error.number;
    const bool located = error.number < errors::firstStartupFailure;
    try {
        port_.writeLineEnd();
        port_.writeText(reportLine(error.number, error.returnAddress));
        if (located) port_.writeLineEnd();
    } catch (const EndRequest& e) {
        runEnding();
        return endedBy(e);
    } catch (...) {
        // A report that cannot be written still ends the program normally.
    }
    return finishEnding(located && port_.bothStreamsAreConsole());
}

ExitStatus Frame::finishEnding(bool withKeyPrompt) {
    // Dispatch is suspended first, then the prompt, then everything is given back.
    runStep(EndStep::suspendDispatch);
    ExitStatus status;
    if (withKeyPrompt && port_.keysCanArrive()) {
        try {
            keyPrompt();
        } catch (const EndRequest& e) {
            status = endedBy(e);
        } catch (...) {
        }
    }
    giveBack();
    return status;
}

ExitStatus Frame::reportStartupFailure(ErrorNumber number) {
    if (number >= errors::firstLowLevel) return lowLevelFailure(number);
    try {
        port_.writeStartupFailure(errorMessage(number));
    } catch (...) {
    }
    // A step whose start never ran has nothing to give back and does nothing.
    runEnding();
    return ExitStatus{0, 0};
}

ExitStatus Frame::lowLevelFailure(ErrorNumber number) {
    const char* code = "R6000";
    const char* text = "- stack overflow";
    if (number == errors::firstLowLevel + 2) {
        code = "R6002";
        text = "- floating point not loaded";
    } else if (number == errors::firstLowLevel + 3) {
        code = "R6003";
        text = "- integer divide by 0";
    }
    std::string bytes = "\r\n";
    bytes += code;
    bytes += "\r\n";
    bytes += text;
    bytes += "\r\n";
    port_.writeLowLevel(bytes);
    runEnding();
    return ExitStatus{255, 0};
}

void Frame::keyPrompt() {
    port_.writeLineEnd();
    port_.writeText("Hit any key to return to system");
    port_.pauseBriefly();
    port_.discardKeys();
    port_.waitForAnyKey();
    port_.writeLineEnd();
}

void Frame::runStep(EndStep slot) {
    auto& step = end_[static_cast<std::size_t>(slot)];
    if (!step) return;
    try {
        step();
    } catch (...) {
        // Giving back must go on whatever one step meets.
    }
}

void Frame::runEnding() {
    runStep(EndStep::suspendDispatch);
    giveBack();
}

// Every end step after the suspension of dispatch, in order.
void Frame::giveBack() {
    for (std::size_t i = static_cast<std::size_t>(EndStep::suspendDispatch) + 1; i < end_.size();
         ++i)
        runStep(static_cast<EndStep>(i));
    currentError_ = 0;
}

}  // namespace torvanel
