// The terminal as the run holds it: taken at start-up, given back on a stop
// and at the end, taken again when the program is continued in the
// foreground, let go when it hangs up. The display follows the screen model
// before every sleep of the wait.
#pragma once

#include <cstdint>
#include <string>

#include "console/screen.h"
#include "platform/display.h"
#include "platform/listener.h"
#include "platform/terminal.h"
#include "platform/terminal_modes.h"
#include "platform/wait.h"

namespace torvanel {

class HeldTerminal {
public:
    // terminal null: headless. The listener reads the terminal's keys.
    HeldTerminal(Terminal* terminal, const Screen& screen, KeyListener& listener, Wait& wait);

    Display& display() { return display_; }
    // The terminal reports keys in the keyboard enhancement protocol's form:
    // what goes back to the shell must be put in the legacy one.
    bool keyboardProtocol() const { return keyboardProtocol_; }

    // Start-up. A background job leaves the terminal to the shell until it is
    // brought to the foreground.
    void take();
    // Brings the display up to the model; run before every sleep of the wait.
    void keepUp();
    // Gives the terminal back as at the end, stops, and takes it again when
    // continued in the foreground.
    void suspend();
    // Resized, or continued after a stop that did not come through suspend().
    void resizedOrContinued();
    // The terminal hung up while its hang-up signal is ignored: the run goes
    // on without it, as headless.
    void lose();

    // The end, once the model holds its last state: the last frame, the
    // sequences that give the display back, and a meeting with the terminal
    // (below).
    void handBackDisplay();
    // No frame is made any more: the end is on its way.
    void stopShowing();
    // The end: the settings found at start.
    void restoreSettings() { modes_.giveBack(); }
    // Bytes for the terminal as they stand, outside the screen model, given
    // a short bounded time; false where the terminal cannot take them.
    bool writeStraight(std::string_view bytes);
    // Keys typed ahead go back to the terminal's input for the next reader.
    void giveBackKeys(const std::string& bytes);

private:
    enum class State : std::uint8_t {
        released,     // given back: before start-up, stopped, or in the background
        held,         // raw, and drawn on where it can be
        handingBack,  // the last bytes are on their way: no frame is made
    };

    void takeAgain();
    void release();
    void drawAnew();
    void handBack();
    bool offerLastSequences(bool ask);
    void meet(SteadyTime sent);
    SteadyTime meetingBound(SteadyTime sent) const;

    Terminal* terminal_;
    const Screen& screen_;
    KeyListener& listener_;
    Wait& wait_;
    TerminalModes modes_;
    Display display_;
    State state_ = State::released;
    // False without a terminal to draw on, or once it hung up.
    bool canDraw_;
    bool keyboardProtocol_ = false;
    // The hand-back is the end's, not a stop's.
    bool ending_ = false;
    // Requests for answers sent to the terminal, and when the first one went.
    int requestsSent_ = 0;
    SteadyTime firstRequestAt_{};
    // Device attributes requested at the meetings of a stop or the end.
    int meetingsAsked_ = 0;
};

}  // namespace torvanel
