// The program on a Linux terminal: wires the console services to the
// terminal, the key listener, the clock and the standard streams, and hooks
// each thing it takes into the frame together with how to give it back.
#pragma once

#include <memory>
#include <string>

#include "app/program.h"
#include "console/frame.h"
#include "console/key_trap.h"
#include "console/line_input.h"
#include "console/screen.h"
#include "platform/clock.h"
#include "platform/listener.h"
#include "platform/renderer.h"
#include "platform/terminal.h"

namespace torvanel {

class Session final : KeyTrapHooks, KeyInput, ReportPort, Idle, ByteSink, ByteSource, PrinterPort {
public:
    explicit Session(std::string rawTail);
    ~Session() override;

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
    // Idle
    bool rest(std::chrono::nanoseconds timeout) override;
    // ByteSink: redirected standard output
    void write(std::string_view bytes) override;
    // ByteSource: redirected standard input
    std::optional<std::uint8_t> readByte() override;
    // PrinterPort
    bool print(std::uint8_t byte) override;

    void flush();
    void suspend();
    void repaint();
    void takeTerminal();
    void releaseTerminal();
    void redraw();
    void giveBackKeys();
    void warnOfTargetThatCannotMatch() const;
    static Screen::Setup screenSetup(Terminal::Size size, bool outputRedirected);

    std::string rawTail_;
    std::unique_ptr<Terminal> terminal_;
    Terminal::Size startSize_;
    bool drawing_;
    // Given back while stopped, or while another job holds the terminal.
    bool released_ = false;
    bool outputRedirected_;
    bool inputRedirected_;
    ListenerRecords records_;
    ListenerRules rules_{records_};
    InputQueue queue_;
    Waker waker_;
    KeyListener listener_;
    Screen screen_;
    Renderer renderer_;
    KeyTrap trap_;
    LineInput line_;
    SystemClock clock_;
    Frame frame_;
    Program program_;
    int printerFd_ = -1;
};

}  // namespace torvanel
