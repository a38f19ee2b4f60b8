// The program on a Linux terminal: builds the console services on the
// platform's pieces, hooks each thing it takes into the frame together with
// how to give it back, and acts on the console requests.
#pragma once

#include <memory>
#include <string>

#include "app/program.h"
#include "console/frame.h"
#include "console/key_trap.h"
#include "console/line_input.h"
#include "console/screen.h"
#include "platform/clock.h"
#include "platform/held_terminal.h"
#include "platform/listener.h"
#include "platform/printer.h"
#include "platform/standard_input.h"
#include "platform/standard_output.h"
#include "platform/terminal.h"
#include "platform/wait.h"

namespace torvanel {

class Session final : KeyTrapHooks, KeyInput, ReportPort, Idle {
public:
    explicit Session(std::string rawTail);
    ~Session() override;

    // What the process should end with, once everything is given back; the
    // orderly end leaves the process from within.
    ExitStatus run();

private:
    // KeyTrapHooks
    void togglePrinterEcho() override;
    void waitForNews() override;
    void consoleRequests(unsigned bits) override;
    // KeyInput
    bool keyWaiting() override;
    Stroke waitForKey() override;
    // ReportPort
    void writeText(std::string_view text) override;
    void writeLineEnd() override;
    bool bothStreamsAreConsole() const override;
    bool keysCanArrive() const override;
    void pauseBriefly() override;
    void discardKeys() override;
    void waitForAnyKey() override;
    void writeLowLevel(std::string_view bytes) override;
    void writeStartupFailure(std::string_view text) override;
    // Idle
    bool restUntil(Instant deadline) override;

    Wait::Woken sleep(const Wait::For& what);
    void hookSteps();
    void giveBackKeys();
    void finishOutputs();

    std::string rawTail_;
    std::unique_ptr<Terminal> terminal_;
    bool outputRedirected_;
    bool inputRedirected_;
    // The terminal hung up while its hang-up signal is ignored.
    bool terminalLost_ = false;
    bool waitFailed_ = false;
    bool exitPathTouched_ = false;
    ListenerRecords records_;
    ListenerRules rules_{records_};
    InputQueue queue_;
    SystemWaitCalls waitCalls_;
    KeyListener listener_;
    Wait wait_{waitCalls_};
    StandardOutput stdout_;
    LinePrinter printer_;
    Screen screen_;
    HeldTerminal held_;
    StandardInput stdin_;
    KeyTrap trap_;
    LineInput line_;
    SystemClock clock_;
    Frame frame_;
    Program program_;
};

}  // namespace torvanel
