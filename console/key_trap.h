// Key trap and event checks: ties routines of the logic to keys, and the
// event check made ahead of every statement of the logic.
//
// Two sides meet here. The listener side (ListenerRules) runs where the
// program waits, as strokes arrive: it sees every stroke, swallows and records
// the strokes of trapped keys and raises eventNews. The program side (KeyTrap)
// takes the records in eventCheck, marks the slots and runs handlers, always
// between two statements. The records are atomic marks, each taken by
// read-and-clear, so that the check reads only memory.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "console/keys.h"

namespace torvanel {

inline constexpr int keyNumberCount = 32;  // slots 1..31; 0 is unused
inline constexpr int keyF10 = 10;

// Routines that ask the platform for something beyond key presses. The
// listener raises them; the program's thread acts on them in the check.
namespace consoleRequest {
inline constexpr unsigned terminate = 1;  // a terminating signal; see terminateSignal
inline constexpr unsigned suspend = 2;    // SIGTSTP and friends
inline constexpr unsigned repaint = 4;    // resized, or continued after a stop
inline constexpr unsigned hangUp = 8;     // the terminal is gone and SIGHUP is ignored
// A stroke was refused, the ordinary-input queue being full.
inline constexpr unsigned bell = 16;
}  // namespace consoleRequest

// Everything the two sides share. Each write sets or clears one mark in one
// indivisible step; the program's thread takes each mark by read-and-clear.
struct ListenerRecords {
    std::atomic<bool> eventNews{false};
    std::array<std::atomic<bool>, keyNumberCount> pressed{};  // TrapKey.pressed
    std::array<std::atomic<bool>, keyNumberCount> trapped{};  // written by the program
    std::atomic<bool> printerEchoRequest{false};
    std::atomic<bool> pauseRequest{false};
    std::atomic<bool> resumeRequest{false};
    std::atomic<bool> paused{false};           // written by the program
    std::atomic<bool> matchingOn{false};       // matching of trapped keys
    std::atomic<bool> pauseKeysOn{false};      // pause and printer-echo requests
    std::atomic<unsigned> consoleRequests{0};  // consoleRequest:: bits
    std::atomic<int> terminateSignal{0};

    void raiseNews() { eventNews.store(true, std::memory_order_release); }
};

// The key number that a stroke names among 1..14, 30 and 31, or 0.
int fixedKeyNumber(const Stroke& stroke);

// The listener's rules, stroke by stroke. Allocation-free.
class ListenerRules {
public:
    explicit ListenerRules(ListenerRecords& records) : records_(records) {}

    // True when the stroke is swallowed; otherwise it belongs to ordinary
    // input. Raises eventNews whenever it records or swallows something.
    bool onStroke(const Stroke& stroke);

    // Keys 15..25: a key number the program defines by key and modifiers.
    void defineKey(int number, Key key, std::uint8_t modifiers, std::uint8_t character = 0);

private:
    // A definition packed into one word (key, modifiers, character and a
    // defined bit), so the program can define a key while the listener runs.
    static std::uint32_t packDefinition(Key key, std::uint8_t modifiers, std::uint8_t character);
    bool swallowPress(int number);
    bool swallowWhilePaused(const Stroke& stroke);
    int definedKeyNumber(const Stroke& stroke) const;

    ListenerRecords& records_;
    std::array<std::atomic<std::uint32_t>, keyNumberCount> defined_{};
};

// Strokes that no rule swallowed, in arrival order: the line input and the
// key prompt read them, and what is left goes back to the terminal at the end.
// Bounded as a keyboard buffer is, by the bytes its strokes go back in: as
// much as a terminal's own input queue takes, so that all of it can go back
// there. A stroke that goes back as nothing (a modifier alone) takes no room.
class InputQueue {
public:
    static constexpr std::size_t capacityBytes = 4095;
    // The bytes a stroke goes back in; by default the raw bytes that made it.
    using Measure = std::size_t (*)(const Stroke& stroke);
    void measureBy(Measure measure);

    // False, with nothing queued, when the stroke's bytes do not fit.
    bool push(Stroke stroke);
    std::optional<Stroke> tryPop();
    void clear();
    // The raw bytes of every stroke held, in order; the queue is left empty.
    std::string takeRawBytes();
    bool empty() const;

private:
    static std::size_t rawSize(const Stroke& stroke) { return stroke.raw.size(); }

    std::deque<Stroke> strokes_;
    Measure measure_ = rawSize;
    std::size_t bytes_ = 0;
    std::size_t empty_ = 0;  // strokes that go back as nothing: at most capacityBytes
};

// A routine of the logic: no arguments, no result.
struct Handler {
    void (*call)(void*) = nullptr;
    void* self = nullptr;
    explicit operator bool() const { return call != nullptr; }
    void operator()() const { call(self); }

    template <auto Member, class T>
    static Handler of(T* object) {
        return Handler{[](void* p) { (static_cast<T*>(p)->*Member)(); }, object};
    }
};

// What the program side asks of the platform.
class KeyTrapHooks {
public:
    virtual ~KeyTrapHooks() = default;
    virtual void togglePrinterEcho() = 0;
    // Flush the display and block until the listener raises news.
    virtual void waitForNews() = 0;
    // Act on consoleRequest bits; a terminate request does not return.
    virtual void consoleRequests(unsigned bits) = 0;
};

class KeyTrap {
public:
    KeyTrap(ListenerRecords& records, KeyTrapHooks& hooks, bool hasF11F12 = true);

    // The check made ahead of every statement. With nothing pending it is one
    // atomic load and one test.
    void eventCheck() {
        if (records_.eventNews.load(std::memory_order_relaxed)) takeRecords();
        if (dueCount_ != 0 && !dispatchSuspended_) dispatch();
    }

    void keyTrapOn(int keyNumber);
    void keyTrapOff(int keyNumber);
    void keyTrapStop(int keyNumber);
    void setKeyHandler(int keyNumber, Handler handler);
    void resetEventTraps();
    void suspendDispatch();
    // Takes the listener's records without dispatching: keyboard waits use it
    // so that the pause and the printer echo act there too.
    void takeRecords();

    bool dispatchSuspended() const { return dispatchSuspended_; }
    bool paused() const { return records_.paused.load(std::memory_order_relaxed); }

    struct SlotView {
        bool on, stopped, occurred, hasHandler, due, queued;
    };
    SlotView slot(int keyNumber) const;

    static constexpr int maxHandlerDepth = 64;

private:
    struct EventSlot {
        bool on = false;
        bool stopped = false;
        bool occurred = false;
        Handler handler;
        bool queued = false;
    };
    void takeListenerRecords();
    void takeConsoleRequests();
    bool takeOneRecord(std::uint32_t& becameDue);
    void notePress(int keyNumber, std::uint32_t& becameDue);
    void holdPause(std::uint32_t& becameDue);
    void dispatch();
    void validate(int keyNumber, bool zeroAllowed) const;
    void markTrapped(int keyNumber);
    void refreshDue(int keyNumber);
    void pushDue(int keyNumber);
    int popDue();
    void removeFromDue(int keyNumber);
    static bool isDue(const EventSlot& s);
    void applySwitch(int keyNumber, void (KeyTrap::*apply)(int));
    void switchOn(int keyNumber);
    void switchOff(int keyNumber);
    void switchStop(int keyNumber);

    ListenerRecords& records_;
    KeyTrapHooks& hooks_;
    bool hasF11F12_;
    std::array<EventSlot, keyNumberCount> slots_{};
    std::array<std::uint8_t, keyNumberCount> due_{};  // ring of key numbers
    int dueHead_ = 0;
    int dueCount_ = 0;
    bool dispatchSuspended_ = false;
    int handlerDepth_ = 0;
};

// The one construct that carries the event check: each statement of the
// logic runs behind a check, in order.
template <class... Statement>
inline void statements(KeyTrap& trap, Statement&&... statement) {
    ((trap.eventCheck(), statement()), ...);
}

}  // namespace torvanel
