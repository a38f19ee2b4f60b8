// The program's own logic.
#include "app/program.h"

#include "app/text.h"
#include "console/errors.h"

namespace torvanel {

Program::Program(const Services& services, std::string_view rawTail)
    : screen_(services.screen),
      trap_(services.trap),
      line_(services.line),
      clock_(services.clock),
      idle_(services.idle),
      rawTail_(rawTail) {}

// The logic is laid out one statement a line, as its steps read.
// clang-format off
void Program::runProgram() {
    run([&] { showBanner(); },
        [&] { targetTime_ = commandTail(rawTail_); },
        [&] { if (textEquals(targetTime_, Text(helpWord))) showUsage(); },
        [&] { if (textEquals(targetTime_, Text(slashHelpWord))) showUsage(); },
        [&] { waitForTargetTime(); });
}

void Program::showBanner() {
    auto blank = [&] { screen_.printLine(""); };
    run([&] { screen_.clearScreen(); },
        blank, blank, blank, blank, blank, blank,
        [&] { screen_.printLine(Text(bannerTitle)); },
        blank, blank, blank, blank, blank, blank, blank, blank, blank,
        [&] { screen_.printLine(Text(bannerNotice)); },
        blank, blank, blank,
        [&] { screen_.printLine(Text(bannerQuit)); });
}

void Program::showUsage() {
    auto blank = [&] { screen_.printLine(""); };
    run([&] { screen_.clearScreen(); },
        blank, blank, blank, blank, blank, blank,
        [&] { screen_.printLine("Type in the time you want to exit this job after the job..."); },
        [&] { screen_.printLine("type torvanel 16:34 if you want to exit this job at 4:34 p.m."); },
        [&] { line_.readLineWithPrompt(Text(usagePrompt), usageLine_); },
        [&] { endProgram(); });
}

void Program::waitForTargetTime() {
    for (;;) {
        // The trap is switched on before its handler is named, and again after:
        // a press in between stays recorded and ends the program at the next check.
        run([&] { trap_.keyTrapOn(keyF10); },
            [&] { trap_.setKeyHandler(keyF10, Handler::of<&Program::quitProgram>(this)); },
            [&] { trap_.keyTrapOn(keyF10); },
            [&] { currentMinute_ = leftText(passReading_ = readClock(), 5); },
            [&] { savedPosition_.row = static_cast<std::uint8_t>(screen_.cursorRow()); },
            [&] { savedPosition_.column = static_cast<std::uint8_t>(screen_.cursorColumn()); },
            [&] { screen_.moveCursor(1, 1); },
            [&] {  // the status line is one statement: F10 never splits it
                const Screen::StatusLine status(screen_);
                screen_.printText("Time is now: ");
                screen_.printText(readClock());
                screen_.printText("...exiting at: ");
                screen_.printLine(targetTime_);
            },
            [&] { screen_.moveCursor(savedPosition_.row, savedPosition_.column); },
            [&] { if (textEquals(currentMinute_, targetTime_)) quitProgram(); },
            [&] { betweenPasses(); });
    }
}

// clang-format on

void Program::quitProgram() { endProgram(); }

Text Program::readClock() {
    lastReading_ = clock_.now();
    return clockText(lastReading_);
}

// A busy poll would keep a processor busy for hours and fill a redirected
// file; the passes themselves stay as they are, but while the clock text
// cannot have changed since the pass's first reading, rest until the next
// instant at which it may turn, or until a key comes. The pass's last reading
// is a few microseconds old and tells both. The deadline is absolute, so the
// rest ends on the turn itself, and a clock set meanwhile ends it at once;
// either way the next pass reads the clock anew.
void Program::betweenPasses() {
    if (clockText(lastReading_) != passReading_) return;
    idle_.restUntil(clock_.nextTurn(lastReading_));
}

}  // namespace torvanel
