// The program on a Linux terminal: wires the console services to the
// terminal, the key listener, the clock and the standard streams, and hooks
// each thing it takes into the frame together with how to give it back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/program.h"
#include "console/frame.h"
#include "console/key_trap.h"
#include "console/line_input.h"
#include "console/screen.h"
#include "platform/background_writer.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/listener.h"
#include "platform/output.h"
#include "platform/printer.h"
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
    bool restUntil(Instant deadline) override;
    // ByteSink: redirected standard output
    void write(std::string_view bytes) override;
    void statusLine(bool begins) override;
    // ByteSource: redirected standard input
    std::optional<std::uint8_t> readByte() override;
    // PrinterPort
    bool print(std::uint8_t byte) override;

    // The one wait of the program's thread: for news from the listener, and
    // for whichever of these the caller names. While it waits, output goes
    // out as the terminal and standard output take it.
    enum class Woken { news, deadline, clockStep, readable, writable, timeout };
    struct WaitFor {
        std::optional<Instant> deadline{};  // the real-time clock reaching it
        std::optional<std::chrono::steady_clock::time_point> until{};
        int readable = -1;  // a descriptor to read
        int writable = -1;  // a descriptor to write
    };
    Woken wait(const WaitFor& what);
    bool armTimer(Instant deadline);
    // What still waits for the terminal and standard output goes out for a
    // short bounded time, unless they have long stopped taking it.
    void offerBeforeEnd(OutputChannel& channel);
    void handBackDisplay();
    void setUpStandardOutput();
    void setUpStandardInput();
    void settleCursorShape();

    void flush();
    void suspend();
    void repaint();
    void takeTerminal();
    void releaseTerminal();
    void redraw();
    void loseTerminal();
    void giveBackKeys();
    void giveBackUnreadInput();
    void warnOfTargetThatCannotMatch() const;
    static Screen::Setup screenSetup(Terminal::Size size, bool outputRedirected);

    std::string rawTail_;
    std::unique_ptr<Terminal> terminal_;
    Terminal::Size startSize_;
    bool drawing_;
    // Given back while stopped, or while another job holds the terminal.
    bool released_ = false;
    // The last bytes are on their way: no frame is made any more.
    bool handingBack_ = false;
    bool outputRedirected_;
    bool inputRedirected_;
    ListenerRecords records_;
    ListenerRules rules_{records_};
    InputQueue queue_;
    Waker waker_;
    KeyListener listener_;
    Screen screen_;
    Display display_;
    int timerFd_ = -1;
    // Redirected standard output that may stop taking bytes (a pipe, a FIFO,
    // a socket); it has no descriptor where it is written as it comes (a
    // regular file, the terminal).
    OutputChannel stdout_;
    bool stdoutBuffered() const { return stdout_.fd() >= 0; }
    // Redirected standard output that poll cannot watch (a regular file).
    std::unique_ptr<BackgroundWriter> stdoutWriter_;
    bool inStatusLine_ = false;
    // Redirected standard input read ahead from a file that can seek back.
    std::string inputBuffer_;
    std::size_t inputNext_ = 0;
    bool inputSeekable_ = false;
    bool inputEnded_ = false;
    int inputFd_ = STDIN_FILENO;  // a pipe's, our own where it could be had
    KeyTrap trap_;
    LineInput line_;
    SystemClock clock_;
    Frame frame_;
    Program program_;
    LinePrinter printer_;
};

}  // namespace torvanel
