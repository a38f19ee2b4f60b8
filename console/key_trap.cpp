// Key trap and event checks: the listener's stroke rules, the program side's
// event slots with their due list, and the ordinary-input queue.
#include "console/key_trap.h"

#include <utility>

#include "console/errors.h"

namespace torvanel {

namespace {

constexpr int firstDefinedKey = 15;
constexpr int lastDefinedKey = 25;
constexpr int keyF11 = 30;
constexpr int keyF12 = 31;
constexpr int lastKeyNumber = keyNumberCount - 1;

constexpr std::uint8_t ctrlC = 0x03;
constexpr std::uint8_t ctrlS = 0x13;  // XOFF, the terminal's own stop key

constexpr std::uint32_t definedBit = 1u << 24;

bool isCtrlC(const Stroke& stroke) {
    return stroke.key == Key::character && stroke.character == ctrlC;
}

// Ctrl-S as a byte, or as a letter with Ctrl where a terminal reports keys
// that way.
bool isCtrlS(const Stroke& stroke) {
    if (stroke.key != Key::character) return false;
    if (stroke.character == ctrlS) return true;
    return (stroke.modifiers & mods::ctrl) != 0 &&
           (stroke.character == 's' || stroke.character == 'S');
}

// The pause key: Num Lock with Ctrl held, as on the PC, where the Pause key
// itself sends Ctrl and Num Lock (with Ctrl, Pause is Break instead).
bool isPauseKey(const Stroke& stroke) {
    const bool ctrl = (stroke.modifiers & mods::ctrl) != 0;
    return (stroke.key == Key::numLock && ctrl) || (stroke.key == Key::pause && !ctrl);
}

}  // namespace

int fixedKeyNumber(const Stroke& stroke) {
    const Key key = stroke.key;
    if (const int n = functionKeyNumber(key); n >= 1 && n <= 10) return n;
    switch (key) {
        case Key::up:
            return 11;
        case Key::left:
            return 12;
        case Key::right:
            return 13;
        case Key::down:
            return 14;
        case Key::f11:
            return keyF11;
        case Key::f12:
            return keyF12;
        default:
            return 0;
    }
}

// ---------------------------------------------------------------------------
// Listener side

std::uint32_t ListenerRules::packDefinition(Key key, std::uint8_t modifiers,
                                            std::uint8_t character) {
    // Only a character key is told apart by its byte.
    if (key != Key::character) character = 0;
    return definedBit | (std::uint32_t{static_cast<std::uint8_t>(key)} << 16) |
           (std::uint32_t{modifiers} << 8) | character;
}

void ListenerRules::defineKey(int number, Key key, std::uint8_t modifiers, std::uint8_t character) {
    if (number < firstDefinedKey || number > lastDefinedKey) {
        raiseError(errors::illegalFunctionCall);
    }
    defined_[number].store(packDefinition(key, modifiers, character), std::memory_order_release);
}

int ListenerRules::definedKeyNumber(const Stroke& stroke) const {
    const std::uint32_t wanted = packDefinition(stroke.key, stroke.modifiers, stroke.character);
    for (int n = firstDefinedKey; n <= lastDefinedKey; ++n) {
        if (defined_[n].load(std::memory_order_acquire) == wanted &&
            records_.trapped[n].load(std::memory_order_acquire)) {
            return n;
        }
    }
    return 0;
}

bool ListenerRules::swallowPress(int number) {
    // The mark goes up before the news, so a check that sees the news finds it.
    records_.pressed[number].store(true, std::memory_order_release);
    records_.raiseNews();
    return true;
}

bool ListenerRules::onStroke(const Stroke& stroke) {
    const bool pauseKeysOn = records_.pauseKeysOn.load(std::memory_order_acquire);
    const bool paused = records_.paused.load(std::memory_order_acquire);

    if (pauseKeysOn && stroke.key == Key::printScreen && (stroke.modifiers & mods::ctrl) != 0) {
        records_.printerEchoRequest.store(true, std::memory_order_release);
        records_.raiseNews();
    }

    // The break key is never matched: it belongs to whoever reads ordinary
    // input, except during the pause, which it ends like any other key.
    if (isCtrlC(stroke)) return paused && swallowWhilePaused(stroke);

    // The decoder hands on no releases, so every stroke is a press, paused or not.
    if (records_.matchingOn.load(std::memory_order_acquire)) {
        const int fixed = fixedKeyNumber(stroke);
        if (fixed != 0 && records_.trapped[fixed].load(std::memory_order_acquire)) {
            return swallowPress(fixed);
        }
        if (const int defined = definedKeyNumber(stroke); defined != 0) {
            return swallowPress(defined);
        }
    }

    if (pauseKeysOn && (isPauseKey(stroke) || isCtrlS(stroke))) {
        const bool alt = (stroke.modifiers & mods::alt) != 0;
        if (!paused && !alt) records_.pauseRequest.store(true, std::memory_order_release);
        records_.raiseNews();
        return true;
    }
    // Ctrl+Alt+Break asks for the network's attention on the PC; there is none.
    if (pauseKeysOn && stroke.key == Key::scrollLock &&
        (stroke.modifiers & (mods::ctrl | mods::alt)) == (mods::ctrl | mods::alt)) {
        records_.raiseNews();
        return true;
    }

    if (paused) return swallowWhilePaused(stroke);

    return false;
}

bool ListenerRules::swallowWhilePaused(const Stroke& stroke) {
    switch (stroke.key) {
        case Key::shift:
        case Key::ctrl:
            return false;  // on their way to a combination; nothing to resume yet
        case Key::alt:
        case Key::super:
        case Key::hyper:
        case Key::meta:
        case Key::insert:
        case Key::capsLock:
        case Key::numLock:
        case Key::scrollLock:
            break;  // swallowed, and the pause holds
        default:
            records_.resumeRequest.store(true, std::memory_order_release);
            break;
    }
    records_.raiseNews();
    return true;
}

// ---------------------------------------------------------------------------
// Ordinary input

void InputQueue::measureBy(Measure measure) { measure_ = measure; }

bool InputQueue::push(Stroke stroke) {
    const std::size_t size = measure_(stroke);
    if (size > capacityBytes - bytes_) return false;
    if (size == 0 && empty_ == capacityBytes) return false;
    bytes_ += size;
    if (size == 0) ++empty_;
    strokes_.push_back(std::move(stroke));
    return true;
}

std::optional<Stroke> InputQueue::tryPop() {
    if (strokes_.empty()) return std::nullopt;
    Stroke front = std::move(strokes_.front());
    strokes_.pop_front();
    const std::size_t size = measure_(front);
    bytes_ -= size;
    if (size == 0) --empty_;
    return front;
}

void InputQueue::clear() {
    strokes_.clear();
    bytes_ = 0;
    empty_ = 0;
}

std::string InputQueue::takeRawBytes() {
    std::string bytes;
    bytes.reserve(bytes_);
    for (const Stroke& stroke : strokes_) bytes += stroke.raw;
    strokes_.clear();
    bytes_ = 0;
    empty_ = 0;
    return bytes;
}

bool InputQueue::empty() const { return strokes_.empty(); }

// ---------------------------------------------------------------------------
// Program side

KeyTrap::KeyTrap(ListenerRecords& records, KeyTrapHooks& hooks, bool hasF11F12)
    : records_(records), hooks_(hooks), hasF11F12_(hasF11F12) {}

void KeyTrap::takeRecords() {
    // The news is cleared before the records are read: a stroke that comes in
    // meanwhile is either taken below or raises the news for the next check.
    records_.eventNews.exchange(false, std::memory_order_acq_rel);
    takeListenerRecords();
}

void KeyTrap::takeListenerRecords() {
    // Slots that became due in one check join the list lowest number first,
    // even when a console request unwinds the check halfway.
    struct Enqueue {
        KeyTrap& trap;
        std::uint32_t becameDue = 0;
        ~Enqueue() {
            for (int n = 1; n <= lastKeyNumber; ++n) {
                if ((becameDue & (1u << n)) != 0) trap.refreshDue(n);
            }
        }
    } enqueue{*this};

    do {
        takeConsoleRequests();
    } while (takeOneRecord(enqueue.becameDue));
}

void KeyTrap::takeConsoleRequests() {
    if (records_.consoleRequests.load(std::memory_order_relaxed) == 0) return;
    const unsigned bits = records_.consoleRequests.exchange(0, std::memory_order_acq_rel);
    if (bits != 0) hooks_.consoleRequests(bits);
}

// Takes the first kind of record present; false when none is left.
bool KeyTrap::takeOneRecord(std::uint32_t& becameDue) {
    if (records_.printerEchoRequest.load(std::memory_order_relaxed) &&
        records_.printerEchoRequest.exchange(false, std::memory_order_acq_rel)) {
        hooks_.togglePrinterEcho();
        return true;
    }
    for (int n = 1; n <= lastKeyNumber; ++n) {
        auto& pressed = records_.pressed[n];
        if (pressed.load(std::memory_order_relaxed) &&
            pressed.exchange(false, std::memory_order_acq_rel)) {
            notePress(n, becameDue);
            return true;
        }
    }
    if (records_.pauseRequest.load(std::memory_order_relaxed) &&
        records_.pauseRequest.exchange(false, std::memory_order_acq_rel)) {
        // A request that overtook the pause it started has nothing left to do.
        if (!records_.paused.load(std::memory_order_relaxed)) holdPause(becameDue);
        return true;
    }
    return false;
}

void KeyTrap::notePress(int keyNumber, std::uint32_t& becameDue) {
    EventSlot& s = slots_[keyNumber];
    if (!s.on && !s.stopped) return;  // switched off since the press: dropped
    s.occurred = true;
    if (isDue(s) && !s.queued) becameDue |= 1u << keyNumber;
}

void KeyTrap::holdPause(std::uint32_t& becameDue) {
    // A resume left over from the previous pause must not end this one.
    records_.resumeRequest.store(false, std::memory_order_relaxed);
    records_.paused.store(true, std::memory_order_release);
    struct Unpause {
        std::atomic<bool>& paused;
        ~Unpause() { paused.store(false, std::memory_order_release); }
    } unpause{records_.paused};

    for (;;) {
        takeConsoleRequests();
        if (takeOneRecord(becameDue)) continue;
        if (records_.resumeRequest.exchange(false, std::memory_order_acq_rel)) return;
        if (!records_.eventNews.load(std::memory_order_acquire)) hooks_.waitForNews();
        records_.eventNews.exchange(false, std::memory_order_acq_rel);
    }
}

// Runs the first due handler; eventCheck has seen that one is due.
void KeyTrap::dispatch() {
    const int n = popDue();
    EventSlot& s = slots_[n];
    s.occurred = false;
    s.stopped = true;

    if (handlerDepth_ >= maxHandlerDepth) raiseError(errors::outOfStackSpace);
    struct Depth {
        int& depth;
        explicit Depth(int& d) : depth(d) { ++depth; }
        ~Depth() { --depth; }
    } depth{handlerDepth_};

    // A copy: the handler may name another routine for its own slot.
    const Handler handler = s.handler;
    handler();

    if (s.on) {
        s.stopped = false;
        refreshDue(n);
    }
}

void KeyTrap::validate(int keyNumber, bool zeroAllowed) const {
    const bool valid = (keyNumber == 0 && zeroAllowed) ||
                       (keyNumber >= 1 && keyNumber <= lastDefinedKey) ||
                       (hasF11F12_ && (keyNumber == keyF11 || keyNumber == keyF12));
    if (!valid) raiseError(errors::illegalFunctionCall);
}

void KeyTrap::markTrapped(int keyNumber) {
    const EventSlot& s = slots_[keyNumber];
    records_.trapped[keyNumber].store(s.on || s.stopped, std::memory_order_release);
}

bool KeyTrap::isDue(const EventSlot& s) {
    return s.on && !s.stopped && s.occurred && static_cast<bool>(s.handler);
}

// Keeps the list in step with the slot: in it exactly while due.
void KeyTrap::refreshDue(int keyNumber) {
    const EventSlot& s = slots_[keyNumber];
    if (isDue(s)) {
        if (!s.queued) pushDue(keyNumber);
    } else if (s.queued) {
        removeFromDue(keyNumber);
    }
}

void KeyTrap::pushDue(int keyNumber) {
    due_[(dueHead_ + dueCount_) % keyNumberCount] = static_cast<std::uint8_t>(keyNumber);
    ++dueCount_;
    slots_[keyNumber].queued = true;
}

int KeyTrap::popDue() {
    const int n = due_[dueHead_];
    dueHead_ = (dueHead_ + 1) % keyNumberCount;
    --dueCount_;
    slots_[n].queued = false;
    return n;
}

void KeyTrap::removeFromDue(int keyNumber) {
    int kept = 0;
    for (int i = 0; i < dueCount_; ++i) {
        const std::uint8_t n = due_[(dueHead_ + i) % keyNumberCount];
        if (n != keyNumber) due_[(dueHead_ + kept++) % keyNumberCount] = n;
    }
    dueCount_ = kept;
    slots_[keyNumber].queued = false;
}

void KeyTrap::switchOn(int keyNumber) {
    EventSlot& s = slots_[keyNumber];
    s.on = true;
    s.stopped = false;
    markTrapped(keyNumber);
    refreshDue(keyNumber);
}

void KeyTrap::switchOff(int keyNumber) {
    EventSlot& s = slots_[keyNumber];
    s.on = false;
    s.stopped = false;
    s.occurred = false;
    markTrapped(keyNumber);
    refreshDue(keyNumber);
}

void KeyTrap::switchStop(int keyNumber) {
    slots_[keyNumber].stopped = true;
    markTrapped(keyNumber);
    refreshDue(keyNumber);
}

// Key number 0 applies the switch to every slot, from 31 down to 1.
void KeyTrap::applySwitch(int keyNumber, void (KeyTrap::*apply)(int)) {
    validate(keyNumber, true);
    if (keyNumber != 0) return (this->*apply)(keyNumber);
    for (int n = lastKeyNumber; n >= 1; --n) (this->*apply)(n);
}

void KeyTrap::keyTrapOn(int keyNumber) { applySwitch(keyNumber, &KeyTrap::switchOn); }

void KeyTrap::keyTrapOff(int keyNumber) { applySwitch(keyNumber, &KeyTrap::switchOff); }

void KeyTrap::keyTrapStop(int keyNumber) { applySwitch(keyNumber, &KeyTrap::switchStop); }

void KeyTrap::setKeyHandler(int keyNumber, Handler handler) {
    validate(keyNumber, false);
    slots_[keyNumber].handler = handler;
    refreshDue(keyNumber);
}

void KeyTrap::resetEventTraps() {
    slots_.fill(EventSlot{});
    dueHead_ = 0;
    dueCount_ = 0;
    for (int n = 1; n <= lastKeyNumber; ++n) {
        records_.trapped[n].store(false, std::memory_order_release);
        records_.pressed[n].store(false, std::memory_order_relaxed);
    }
    records_.matchingOn.store(true, std::memory_order_release);
    records_.pauseKeysOn.store(true, std::memory_order_release);
}

void KeyTrap::suspendDispatch() { dispatchSuspended_ = true; }

KeyTrap::SlotView KeyTrap::slot(int keyNumber) const {
    if (keyNumber < 1 || keyNumber > lastKeyNumber) return SlotView{};
    const EventSlot& s = slots_[keyNumber];
    return SlotView{s.on, s.stopped, s.occurred, static_cast<bool>(s.handler), isDue(s), s.queued};
}

}  // namespace torvanel
