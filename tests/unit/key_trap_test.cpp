// Key trap: the listener's stroke rules and the program side's event slots,
// driven stroke by stroke on one thread.
#include "console/key_trap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/frame.h"

namespace torvanel {
namespace {

using ::testing::ElementsAre;

// Builds a stroke for a key that is no plain character: the character code is 0 and the raw bytes
// are empty. That is enough for the listener's rules, but a queue that counts raw bytes needs
// typed() further down.
Stroke keyStroke(Key key, std::uint8_t modifiers = 0) { return Stroke{key, modifiers, 0, {}}; }
// The code goes into the third field and the key is Key::character, so one control key can be
// written in two ways: Ctrl-S is either charStroke(0x13) or charStroke('s', mods::ctrl). The
// stroke table tries both.
Stroke charStroke(std::uint8_t c, std::uint8_t modifiers = 0) {
    return Stroke{Key::character, modifiers, c, {}};
}

// Stands in for the program's side of the trap. Everything runs on one thread, so a real wait
// would block with nobody left to end it; onWait plays the part of the listener thread instead.
class FakeHooks : public KeyTrapHooks {
public:
    int echoToggles = 0;
    int waits = 0;
    std::vector<unsigned> requests;
    // Runs in place of blocking; the test raises records from here.
    std::function<void(int wait)> onWait;

    void togglePrinterEcho() override { ++echoToggles; }
    void waitForNews() override {
        ++waits;
        // A pause that nothing ends would loop here for ever. Throwing when no onWait is set, or
        // from the 51st wait on, turns such a hang into a failed test.
        if (!onWait || waits > 50) throw std::runtime_error("waiting for news that never comes");
        // The count is raised before the call, so the first wait hands over 1 and the tests can
        // script their strokes by wait number.
        onWait(waits);
    }
    void consoleRequests(unsigned bits) override {
        // The bits are stored before endOnSignal runs, so the terminate request is still on record
        // when the check ends in EndRequest.
        requests.push_back(bits);
        if ((bits & consoleRequest::terminate) != 0) endOnSignal(15);
    }
};

// A handler target that counts its runs. Because the body acts on the first run only, a test can
// press the handler's own key in it and then see the rerun as a plain second call, without the
// press being made again.
struct Routine {
    int calls = 0;
    std::function<void()> body;  // runs on the first call only
    void run() {
        // The count goes up before the body runs, so the body already sees calls at 1, and a
        // nested run would count itself without entering the body again.
        if (++calls == 1 && body) body();
    }
    // The handler refers to this very object, so the Routine has to stay at its address for as
    // long as a slot may still call it.
    Handler handler() { return Handler::of<&Routine::run>(this); }
};

class KeyTrapTest : public ::testing::Test {
public:
    // Besides emptying the slots, the reset switches on matchingOn and pauseKeysOn. Without the
    // first a trapped key would pass as ordinary input, and without the second Ctrl-S would not
    // pause.
    void SetUp() override { trap.resetEventTraps(); }

    // A stroke through the listener's rules; true when swallowed.
    bool press(Key key = Key::f10, std::uint8_t modifiers = 0) {
        return rules.onStroke(keyStroke(key, modifiers));
    }
    bool type(std::uint8_t c, std::uint8_t modifiers = 0) {
        return rules.onStroke(charStroke(c, modifiers));
    }

    // rules and trap both work on these records: onStroke writes into them and takeRecords or
    // eventCheck reads them back. Members are built in the order of declaration, so records and
    // hooks must stay above the two that are given references to them.
    ListenerRecords records;
    FakeHooks hooks;
    ListenerRules rules{records};
    KeyTrap trap{records, hooks};
    Routine routine;
};

// --- the slot's states ------------------------------------------------------

enum class From { off, on, stopped, onStopped };
enum class Event { on, off, stop, press, name };

// The visible state of one slot. In the rows below, due holds exactly when the slot is on, not
// stopped, has a press taken and has a handler: "stopped+press, on" becomes due, while "on+press,
// stop" stops being due but keeps its press.
struct Flags {
    bool on, stopped, occurred, due;
};

// One row of the state table: bring key 10 into the state from, with or without a press already
// taken, apply one event, then compare the slot with expected.
struct StateCase {
    const char* name;
    From from;
    bool occurred;  // a press was taken before the event
    Event event;
    Flags expected;
};

// clang-format off
const StateCase stateCases[] = {
    {"off, on",            From::off, false, Event::on,    {true,  false, false, false}},
    {"off, off",           From::off, false, Event::off,   {false, false, false, false}},
    {"off, stop",          From::off, false, Event::stop,  {false, true,  false, false}},
    {"off, press",         From::off, false, Event::press, {false, false, false, false}},
    {"off, name",          From::off, false, Event::name,  {false, false, false, false}},

    {"on, on",             From::on, false, Event::on,    {true,  false, false, false}},
    {"on, off",            From::on, false, Event::off,   {false, false, false, false}},
    {"on, stop",           From::on, false, Event::stop,  {true,  true,  false, false}},
    {"on, press",          From::on, false, Event::press, {true,  false, true,  true}},
    {"on, name",           From::on, false, Event::name,  {true,  false, false, false}},
    {"on+press, on",       From::on, true,  Event::on,    {true,  false, true,  true}},
    {"on+press, off",      From::on, true,  Event::off,   {false, false, false, false}},
    {"on+press, stop",     From::on, true,  Event::stop,  {true,  true,  true,  false}},
    {"on+press, press",    From::on, true,  Event::press, {true,  false, true,  true}},
    {"on+press, name",     From::on, true,  Event::name,  {true,  false, true,  true}},

    {"stopped, on",        From::stopped, false, Event::on,    {true,  false, false, false}},
    {"stopped, off",       From::stopped, false, Event::off,   {false, false, false, false}},
    {"stopped, stop",      From::stopped, false, Event::stop,  {false, true,  false, false}},
    {"stopped, press",     From::stopped, false, Event::press, {false, true,  true,  false}},
    {"stopped, name",      From::stopped, false, Event::name,  {false, true,  false, false}},
    {"stopped+press, on",  From::stopped, true,  Event::on,    {true,  false, true,  true}},
    {"stopped+press, off", From::stopped, true,  Event::off,   {false, false, false, false}},
    {"stopped+press, stop",From::stopped, true,  Event::stop,  {false, true,  true,  false}},
    {"stopped+press, press",From::stopped,true,  Event::press, {false, true,  true,  false}},
    {"stopped+press, name",From::stopped, true,  Event::name,  {false, true,  true,  false}},

    {"on+stopped, on",     From::onStopped, false, Event::on,    {true,  false, false, false}},
    {"on+stopped, off",    From::onStopped, false, Event::off,   {false, false, false, false}},
    {"on+stopped, stop",   From::onStopped, false, Event::stop,  {true,  true,  false, false}},
    {"on+stopped, press",  From::onStopped, false, Event::press, {true,  true,  true,  false}},
    {"on+stopped, name",   From::onStopped, false, Event::name,  {true,  true,  false, false}},
    {"on+stopped+press, on",   From::onStopped, true, Event::on,    {true,  false, true,  true}},
    {"on+stopped+press, off",  From::onStopped, true, Event::off,   {false, false, false, false}},
    {"on+stopped+press, stop", From::onStopped, true, Event::stop,  {true,  true,  true,  false}},
    {"on+stopped+press, press",From::onStopped, true, Event::press, {true,  true,  true,  false}},
    {"on+stopped+press, name", From::onStopped, true, Event::name,  {true,  true,  true,  false}},
};
// clang-format on

TEST(KeyTrapSlotStates, EveryEventInEveryState) {
    // Records, trap and routine are built anew for each row, so no press or handler can leak from
    // one row into the next.
    for (const StateCase& c : stateCases) {
        SCOPED_TRACE(c.name);
        ListenerRecords records;
        FakeHooks hooks;
        ListenerRules rules{records};
        KeyTrap trap{records, hooks};
        Routine routine;
        trap.resetEventTraps();

        // Arrange without a check that dispatches: takeRecords only marks.
        if (c.from == From::on || c.from == From::onStopped) trap.keyTrapOn(10);
        // Stop after on gives a slot that is both on and stopped; stop alone gives one that is
        // stopped but not on. The difference shows in the expected on flag, although both hold
        // presses back.
        if (c.from == From::stopped || c.from == From::onStopped) trap.keyTrapStop(10);
        // In the naming rows the event itself brings the first handler. "on+press, name" therefore
        // starts with a press that has nobody to run it, and the naming alone must make the slot
        // due.
        if (c.event != Event::name) trap.setKeyHandler(10, routine.handler());
        if (c.occurred) {
            // The rows with an earlier press start from a state that traps, so F10 must be
            // swallowed here; otherwise the row would test a state it never reached.
            ASSERT_TRUE(rules.onStroke(keyStroke(Key::f10)));
            trap.takeRecords();
        }

        switch (c.event) {
            case Event::on:
                trap.keyTrapOn(10);
                break;
            case Event::off:
                trap.keyTrapOff(10);
                break;
            case Event::stop:
                trap.keyTrapStop(10);
                break;
            case Event::name:
                trap.setKeyHandler(10, routine.handler());
                break;
            case Event::press: {
                // A stopped slot swallows its key just as one that is on does, so that the press
                // can be remembered. From off, F10 goes to ordinary input and leaves no mark on
                // the slot.
                const bool trapping = c.from != From::off;
                EXPECT_EQ(rules.onStroke(keyStroke(Key::f10)), trapping);
                trap.takeRecords();
                break;
            }
        }

        const KeyTrap::SlotView s = trap.slot(10);
        EXPECT_EQ(s.on, c.expected.on);
        EXPECT_EQ(s.stopped, c.expected.stopped);
        EXPECT_EQ(s.occurred, c.expected.occurred);
        EXPECT_EQ(s.due, c.expected.due);
        // Being queued has to follow being due in both directions: "on+press, stop" must take the
        // slot out of the queue again, and "stopped+press, on" must put it in.
        EXPECT_EQ(s.queued, c.expected.due);
        // The listener decides by this flag alone whether to swallow a fixed key, so it must match
        // the slot's state after each event. If it lagged behind, keys would be lost or slip past
        // the trap.
        EXPECT_EQ(records.trapped[10].load(), c.expected.on || c.expected.stopped);

        // Shows that the flags mean what they say: a real check runs the handler once where the
        // slot was due and leaves it alone otherwise.
        trap.eventCheck();
        EXPECT_EQ(routine.calls, c.expected.due ? 1 : 0);
    }
}

// What the handler does to its own slot while it runs, and what that leaves.
struct ReturnCase {
    const char* name;
    // Runs inside the handler, after the slot has been looked at. It is given the base fixture, so
    // a case that needs pressAndCheck casts it back to the derived class.
    std::function<void(KeyTrapTest&)> meanwhile;
    Flags after;
    // How many further runs the first check after the return makes. The check after that must add
    // none, so a remembered press is used up by one run.
    int runsAtNextCheck;
};

// Follows one run of the handler for key 10 from the inside: how the slot looks while the handler
// runs, what the handler does to it, and what state the return leaves behind.
class KeyTrapHandlerReturn : public KeyTrapTest {
public:
    void runCase(const ReturnCase& c) {
        KeyTrap::SlotView inside{};
        // The body holds references to inside and c, which end with this call. It must not run
        // later than that, which is why the caller puts a new Routine in place before each case.
        routine.body = [&] {
            inside = trap.slot(10);
            c.meanwhile(*this);
        };
        trap.keyTrapOn(10);
        trap.setKeyHandler(10, routine.handler());
        ASSERT_TRUE(press());
        trap.eventCheck();
        ASSERT_EQ(routine.calls, 1);
        // While its handler runs the slot is still on but also stopped, and the press that started
        // it is already used up. So a new press is remembered, yet cannot start the handler inside
        // itself.
        EXPECT_TRUE(inside.on && inside.stopped && !inside.occurred && !inside.due);

        const KeyTrap::SlotView s = trap.slot(10);
        EXPECT_EQ(s.on, c.after.on);
        // The return lifts the stop, even one the handler asked for itself: "stopped, then
        // pressed" ends as on, not stopped and due. Switching off is the exception and lasts
        // beyond the return.
        EXPECT_EQ(s.stopped, c.after.stopped);
        EXPECT_EQ(s.occurred, c.after.occurred);
        EXPECT_EQ(s.queued, c.after.due);
        EXPECT_EQ(records.trapped[10].load(), c.after.on || c.after.stopped);

        trap.eventCheck();
        EXPECT_EQ(routine.calls, 1 + c.runsAtNextCheck);
        // A second check with no new press in between, to show that the rerun did not leave the
        // slot due once more.
        trap.eventCheck();
        EXPECT_EQ(routine.calls, 1 + c.runsAtNextCheck);
    }
    void pressAndCheck() {
        // The slot is stopped at this point, so the press is recorded and the check below takes it
        // over, but it has to wait for the handler to return.
        press();
        trap.eventCheck();  // a check inside the handler never reruns it
        EXPECT_EQ(routine.calls, 1);
    }
};

TEST_F(KeyTrapHandlerReturn, LeavesTheSlotAsItsStateSays) {
    const ReturnCase cases[] = {
        {"returns", [](KeyTrapTest&) {}, {true, false, false, false}, 0},
        {"own key pressed meanwhile",
         [](KeyTrapTest& t) { static_cast<KeyTrapHandlerReturn&>(t).pressAndCheck(); },
         {true, false, true, true},
         1},
        {"switched off",
         [](KeyTrapTest& t) { t.trap.keyTrapOff(10); },
         {false, false, false, false},
         0},
        {"switched off, then pressed",
         [](KeyTrapTest& t) {
             t.trap.keyTrapOff(10);
             // With the slot off the listener no longer traps F10. The press goes to ordinary
             // input, so nothing is left to run after the return.
             EXPECT_FALSE(t.press());
         },
         {false, false, false, false},
         0},
        {"stopped, then pressed",
         [](KeyTrapTest& t) {
             t.trap.keyTrapStop(10);
             static_cast<KeyTrapHandlerReturn&>(t).pressAndCheck();
         },
         {true, false, true, true},
         1},
    };
    for (const ReturnCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the slot is reset before the routine is replaced; the
        // state and handler of the last case must not shape the next.
        trap.resetEventTraps();
        routine = Routine{};
        runCase(c);
    }
}

// --- the calls the wait loop makes ------------------------------------------

TEST_F(KeyTrapTest, PressBeforeTheNamingRunsAtTheCheckAheadOfTheSecondKeyTrapOn) {
    std::vector<std::string> log;
    routine.body = [&] {
        log.push_back("quit");
        // Leaves by throwing EndRequest through the handler, the check and statements(), so the
        // third statement is never reached and "on again" stays out of the log.
        endProgram();
    };
    EXPECT_THROW(statements(
                     trap,
                     [&] {
                         log.push_back("on");
                         trap.keyTrapOn(10);
                         // Shift does not matter for a fixed key: Shift+F10 is key 10 and is
                         // swallowed as such.
                         EXPECT_TRUE(press(Key::f10, mods::shift));
                     },
                     [&] {
                         // The check between the two statements has already taken the press. With
                         // no handler there is nothing to run, but the press is kept instead of
                         // being dropped.
                         EXPECT_TRUE(trap.slot(10).occurred);
                         EXPECT_FALSE(trap.slot(10).due);
                         log.push_back("name");
                         // Naming makes the slot due at once but runs nothing itself. The handler
                         // runs at the check ahead of the next statement, hence "quit" right after
                         // "name".
                         trap.setKeyHandler(10, routine.handler());
                     },
                     [&] {
                         log.push_back("on again");
                         trap.keyTrapOn(10);
                     }),
                 EndRequest);
    EXPECT_THAT(log, ElementsAre("on", "name", "quit"));
}

TEST_F(KeyTrapTest, LaterPassesNeitherLoseNorDelayNorDoubleAPress) {
    std::vector<std::string> log;
    // Counts every call, not just the first.
    Handler quitHandler{
        [](void* p) { static_cast<std::vector<std::string>*>(p)->push_back("quit"); }, &log};
    // F10 is pressed, and held, right after statement `pressAfter`.
    auto pass = [&](int pressAfter) {
        // Wraps an action so that it logs its index and presses F10 if its turn has come. index
        // and act are copied because the inner lambda outlives this call; the rest is taken by
        // reference, as it lives until the pass is over.
        auto statement = [&](int index, std::function<void()> act) {
            return [&, index, act] {
                log.push_back(std::to_string(index));
                act();
                if (index == pressAfter) {
                    press();
                    press();  // held: it repeats
                }
            };
        };
        statements(trap, statement(0, [&] { trap.keyTrapOn(10); }),
                   statement(1, [&] { trap.setKeyHandler(10, quitHandler); }),
                   statement(2, [&] { trap.keyTrapOn(10); }));
    };
    // Two passes without a press come first: switching on and naming again and again must not run
    // a handler by themselves. They also leave the slot on and named for the passes that follow.
    pass(-1);
    pass(-1);
    EXPECT_THAT(log, ElementsAre("0", "1", "2", "0", "1", "2"));
    log.clear();
    // A press after statement 0 runs before 1, and one after statement 1 runs before 2. One after
    // statement 2 has no statement left in its pass and runs before statement 0 of the next. The
    // held key's second press adds no second "quit".
    pass(0);
    pass(1);
    pass(2);
    pass(-1);
    EXPECT_THAT(log, ElementsAre("0", "quit", "1", "2", "0", "1", "quit", "2", "0", "1", "2",
                                 "quit", "0", "1", "2"));
}

TEST_F(KeyTrapTest, SeveralPressesBeforeOneCheckRunTheHandlerOnce) {
    trap.keyTrapOn(10);
    trap.setKeyHandler(10, routine.handler());
    // Plain, with modifier values 1, 2 and 4, and plain again: five presses, each of them
    // swallowed, that end up in one flag for key 10. The flag does not count, so one run answers
    // them all.
    for (auto mods : {0, 1, 2, 4, 0}) EXPECT_TRUE(press(Key::f10, static_cast<std::uint8_t>(mods)));
    trap.eventCheck();
    // Would run the handler again if a press had been left over from the first check.
    trap.eventCheck();
    EXPECT_EQ(routine.calls, 1);
}

TEST_F(KeyTrapTest, AnotherSlotNestsButNeverTheSameOne) {
    std::vector<std::string> log;
    Routine one, two;
    one.body = [&] {
        log.push_back("F1 in");
        press(Key::f2);
        press(Key::f1);
        // Both keys are recorded, but slot 1 is held while its own handler runs. This check can
        // therefore start F2 alone, which nests inside F1.
        trap.eventCheck();
        log.push_back("F1 out");
    };
    two.body = [&] {
        log.push_back("F2 in");
        press(Key::f1);
        // Both handlers are active here, so both slots are held and the check starts nothing; the
        // F1 press made just before stays remembered.
        trap.eventCheck();
        log.push_back("F2 out");
    };
    trap.keyTrapOn(1);
    trap.keyTrapOn(2);
    trap.setKeyHandler(1, one.handler());
    trap.setKeyHandler(2, two.handler());

    press(Key::f1);
    trap.eventCheck();
    EXPECT_THAT(log, ElementsAre("F1 in", "F2 in", "F2 out", "F1 out"));
    EXPECT_EQ(one.calls, 1);
    trap.eventCheck();  // the F1 presses made while it ran, once
    trap.eventCheck();
    // F1 was pressed once in each of the two bodies, and the two presses merge into one more run.
    // The body acts on the first run only, so this rerun presses nothing and the chain ends.
    EXPECT_EQ(one.calls, 2);
    EXPECT_EQ(two.calls, 1);
}

TEST_F(KeyTrapTest, DueSlotsRunLowestFirstWithinACheckAndInArrivalOrderAcross) {
    std::vector<int> ran;
    struct Logged {
        std::vector<int>* log;
        int number;
        void run() { log->push_back(number); }
    };
    std::vector<Logged> logged;
    // The handlers keep the addresses of these elements. Without the reserve a growing vector
    // would move them and leave the earlier handlers pointing at freed memory; four elements fit
    // well within twelve.
    logged.reserve(12);
    for (int n : {2, 5, 9, 11}) {
        logged.push_back({&ran, n});
        trap.keyTrapOn(n);
        trap.setKeyHandler(n, Handler::of<&Logged::run>(&logged.back()));
    }
    press(Key::up);  // key 11
    press(Key::f9);
    press(Key::f2);
    trap.eventCheck();
    // Three slots became due at this check, and it put them in line as 2, 9, 11 whatever the order
    // of the presses. One check runs one handler, so 9 and 11 are still waiting.
    EXPECT_THAT(ran, ElementsAre(2));
    press(Key::f5);
    trap.takeRecords();  // 5 joins behind 9 and 11
    press(Key::f2);
    // The first of these checks takes the new F2 press and puts 2 at the end, behind 9, 11 and 5.
    // Four checks empty the line, and the other two find nothing to run.
    for (int i = 0; i < 6; ++i) trap.eventCheck();
    EXPECT_THAT(ran, ElementsAre(2, 9, 11, 5, 2));

    // Presses taken across a pause still belong to one check.
    ran.clear();
    // F9 arrives in the first wait and F2 in the second. Both are trapped, so neither ends the
    // pause; it takes the untrapped x to do that.
    hooks.onWait = [&](int wait) {
        if (wait == 1) press(Key::f9);
        if (wait == 2) press(Key::f2), type('x');
    };
    type(0x13);
    // The first check contains the whole pause and only then lines up what it took. So 2 runs
    // before 9 although F9 was pressed and taken earlier. The third check is idle.
    for (int i = 0; i < 3; ++i) trap.eventCheck();
    EXPECT_THAT(ran, ElementsAre(2, 9));
}

TEST_F(KeyTrapTest, SuspendedDispatchTakesRecordsButRunsNothing) {
    trap.keyTrapOn(10);
    trap.setKeyHandler(10, routine.handler());
    press();
    trap.takeRecords();
    // The slot has to be in the queue already, so that the test covers both a handler that is
    // waiting and a press that comes in later.
    ASSERT_TRUE(trap.slot(10).queued);

    trap.suspendDispatch();
    press();
    press(Key::printScreen, mods::ctrl);
    trap.eventCheck();
    EXPECT_EQ(routine.calls, 0);
    // Only the handlers are held back: the echo request is still carried out, and the press and
    // news flags below are cleared as at an ordinary check.
    EXPECT_EQ(hooks.echoToggles, 1);
    EXPECT_FALSE(records.pressed[10].load());
    EXPECT_FALSE(records.eventNews.load());
    EXPECT_TRUE(trap.dispatchSuspended());
}

// --- pause, printer echo, console requests ----------------------------------

TEST_F(KeyTrapTest, PauseHoldsTheCheckUntilAResumeAndKeepsTakingPresses) {
    trap.keyTrapOn(10);
    trap.setKeyHandler(10, routine.handler());
    // The script for the pause: nothing at the first wait, strokes that must not end it at the
    // second, one that does at the third. The handler must not have run at any of them, although
    // F10 is pressed in between.
    hooks.onWait = [&](int wait) {
        EXPECT_TRUE(trap.paused());
        EXPECT_EQ(routine.calls, 0);
        if (wait == 2) {
            EXPECT_TRUE(press());
            EXPECT_TRUE(type(0x13));          // a second pause key changes nothing
            EXPECT_TRUE(press(Key::insert));  // nor does Insert
        }
        if (wait == 3) {
            // The press from the second wait is on the slot by now, so records are taken between
            // waits and not saved up until the pause ends.
            EXPECT_TRUE(trap.slot(10).occurred);
            EXPECT_TRUE(press(Key::printScreen, mods::ctrl));  // echo, and resume
        }
        // wait 1: woken with nothing to take
    };
    ASSERT_TRUE(type(0x13));
    trap.eventCheck();
    // Fewer than three waits would mean that the trapped F10, the second Ctrl-S or Insert had
    // ended the pause.
    EXPECT_EQ(hooks.waits, 3);
    EXPECT_FALSE(trap.paused());
    EXPECT_EQ(hooks.echoToggles, 1);
    EXPECT_EQ(routine.calls, 1);  // at the same check, once the pause ended
}

TEST_F(KeyTrapTest, AResumeLeftOverDoesNotEndTheNextPause) {
    trap.keyTrapOn(10);
    trap.setKeyHandler(10, routine.handler());
    records.resumeRequest = true;  // a key that raced past the end of an earlier pause
    hooks.onWait = [&](int wait) {
        // The trapped F10 is recorded without asking for a resume, so the pause goes on until the
        // c at the second wait.
        if (wait == 1) press();
        if (wait == 2) type('c');
    };
    type(0x13);
    trap.takeRecords();  // keyboard waits pause as well
    // If the old resume request were still honoured, the pause would end before the scripted waits
    // were through. Two waits show that it was dropped as the new pause began.
    EXPECT_EQ(hooks.waits, 2);
    EXPECT_FALSE(trap.paused());
    EXPECT_EQ(routine.calls, 0);  // no dispatch from a keyboard wait
    trap.eventCheck();
    EXPECT_EQ(routine.calls, 1);
}

TEST_F(KeyTrapTest, ConsoleRequestsReachTheHooksEvenDuringAPause) {
    trap.keyTrapOn(10);
    trap.setKeyHandler(10, routine.handler());
    // Only the bit is set here, without raising news. The F10 press that follows raises it, so one
    // check finds both the request and the press.
    records.consoleRequests |= consoleRequest::repaint;
    press();
    trap.eventCheck();
    EXPECT_THAT(hooks.requests, ElementsAre(consoleRequest::repaint));
    EXPECT_EQ(routine.calls, 1);

    hooks.onWait = [&](int) {
        records.consoleRequests |= consoleRequest::terminate;
        // No stroke comes in during this pause, so the news has to be raised by hand alongside the
        // bit.
        records.raiseNews();
    };
    type(0x13);
    EXPECT_THROW(trap.eventCheck(), EndRequest);
    EXPECT_THAT(hooks.requests, ElementsAre(consoleRequest::repaint, consoleRequest::terminate));
    // Unwound out of the pause: the listener must not swallow keys any more.
    EXPECT_FALSE(trap.paused());
    // An x is swallowed during a pause and passes outside one, so this stroke shows that the
    // listener too has seen the pause end, although an exception cut it short.
    EXPECT_FALSE(type('x'));
}

TEST_F(KeyTrapTest, PrinterEchoTogglesAtChecksAndKeyboardWaits) {
    // Outside a pause Ctrl+PrtSc is not swallowed, yet it leaves a request and raises news, which
    // is what makes the next check look.
    press(Key::printScreen, mods::ctrl);
    EXPECT_EQ(hooks.echoToggles, 0);  // only the program's thread acts
    trap.eventCheck();
    EXPECT_EQ(hooks.echoToggles, 1);
    // An added Shift does not matter, but Ctrl is needed: the bare PrtSc below leaves the count at
    // 2.
    press(Key::printScreen, mods::ctrl | mods::shift);
    trap.takeRecords();
    EXPECT_EQ(hooks.echoToggles, 2);
    press(Key::printScreen);
    trap.eventCheck();
    EXPECT_EQ(hooks.echoToggles, 2);
}

// --- key numbers ------------------------------------------------------------

enum class Op { on, off, stop, name };

struct NumberCase {
    Op op;
    int number;
    // Decides whether numbers 30 and 31 are accepted when named one by one.
    bool hasF11F12;
    bool valid;
};

TEST(KeyTrapNumbers, InvalidNumbersRaiseIllegalFunctionCallBeforeAnyChange) {
    std::vector<NumberCase> cases;
    for (Op op : {Op::on, Op::off, Op::stop, Op::name}) {
        // Numbers below zero, in the gap between 25 and 30, and above 31.
        for (int n : {-1, 26, 27, 29, 32, 0x7FFF}) cases.push_back({op, n, true, false});
        for (int n : {1, 10, 14, 15, 25, 30, 31}) cases.push_back({op, n, true, true});
        for (int n : {30, 31}) cases.push_back({op, n, false, false});
        // Zero stands for all slots when switching on, off or stopping. A handler cannot be named
        // for all of them at once, so for that operation it is an error.
        cases.push_back({op, 0, true, op != Op::name});
    }
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << ", key " << c.number
                                          << (c.hasF11F12 ? "" : ", no F11/F12"));
        ListenerRecords records;
        FakeHooks hooks;
        KeyTrap trap{records, hooks, c.hasF11F12};
        Routine routine;
        trap.resetEventTraps();
        auto act = [&] {
            switch (c.op) {
                case Op::on:
                    trap.keyTrapOn(c.number);
                    break;
                case Op::off:
                    trap.keyTrapOff(c.number);
                    break;
                case Op::stop:
                    trap.keyTrapStop(c.number);
                    break;
                case Op::name:
                    trap.setKeyHandler(c.number, routine.handler());
                    break;
            }
        };
        if (c.valid) {
            EXPECT_NO_THROW(act());
            continue;
        }
        try {
            act();
            ADD_FAILURE() << "no error raised";
        } catch (const RaisedError& e) {
            EXPECT_EQ(e.number, errors::illegalFunctionCall);
        }
        // The check of the number must come before the first change, so after the error no slot
        // may hold a state or a handler, nor may the listener trap a key.
        for (int n = 1; n < keyNumberCount; ++n) {
            const KeyTrap::SlotView s = trap.slot(n);
            EXPECT_FALSE(s.on || s.stopped || s.hasHandler) << "slot " << n;
            EXPECT_FALSE(records.trapped[n].load()) << "slot " << n;
        }
    }
}

// Zero reaches slots that cannot be named singly: 26 to 29 in both rounds, and 30 and 31 also
// where there is no F11 or F12.
TEST(KeyTrapNumbers, ZeroSwitchesEveryOneOfThe31Slots) {
    for (bool hasF11F12 : {true, false}) {
        SCOPED_TRACE(hasF11F12 ? "with F11/F12" : "without F11/F12");
        ListenerRecords records;
        FakeHooks hooks;
        KeyTrap trap{records, hooks, hasF11F12};
        trap.resetEventTraps();
        auto expectAll = [&](bool on, bool stopped) {
            for (int n = 1; n < keyNumberCount; ++n) {
                EXPECT_EQ(trap.slot(n).on, on) << "slot " << n;
                EXPECT_EQ(trap.slot(n).stopped, stopped) << "slot " << n;
                EXPECT_EQ(records.trapped[n].load(), on || stopped) << "slot " << n;
            }
        };
        // The order of the four calls walks the slots through their states: stopped but not on, on
        // with the stop lifted, both at once when stopped again, and finally off, which clears
        // both flags.
        trap.keyTrapStop(0);
        expectAll(false, true);
        trap.keyTrapOn(0);
        expectAll(true, false);
        trap.keyTrapStop(0);
        expectAll(true, true);
        trap.keyTrapOff(0);
        expectAll(false, false);
    }
}

TEST_F(KeyTrapTest, HandlersNestedTooDeepRaiseOutOfStackSpace) {
    // A handler that switches its own slot back on can nest inside itself.
    int calls = 0;
    struct Recurse {
        KeyTrapTest* test;
        int* calls;
        void run() {
            ++*calls;
            // Switching on lifts the stop that holds a slot while its handler runs. The press and
            // the check after it can then start the same handler one level deeper.
            test->trap.keyTrapOn(10);
            test->press();
            test->trap.eventCheck();
        }
    } recurse{this, &calls};
    trap.setKeyHandler(10, Handler::of<&Recurse::run>(&recurse));

    for (int attempt = 0; attempt < 2; ++attempt) {  // the depth unwinds with the error
        calls = 0;
        // Sets the slot to a known state for the second attempt, whatever the unwound handlers
        // left behind. The handler was named before the loop and is still in place.
        trap.keyTrapOn(10);
        press();
        try {
            trap.eventCheck();
            ADD_FAILURE() << "no error raised";
        } catch (const RaisedError& e) {
            EXPECT_EQ(e.number, errors::outOfStackSpace);
        }
        // The limit is exact: that many handlers do start, and the one after them raises the error
        // before it is called. The same count at the second attempt shows that the depth went back
        // to zero.
        EXPECT_EQ(calls, KeyTrap::maxHandlerDepth);
    }
}

TEST_F(KeyTrapTest, ResetForgetsEverythingAndTrapsNothing) {
    trap.keyTrapOn(0);
    // Leaves slot 3 on and stopped, so that together with the strokes below the reset meets a
    // press held by a stopped slot as well as one still lying in the records.
    trap.keyTrapStop(3);
    trap.setKeyHandler(10, routine.handler());
    trap.setKeyHandler(3, routine.handler());
    press(Key::f3);
    trap.takeRecords();
    press(Key::f10);  // recorded, not yet taken
    // These two are switched off to show that the reset turns them on again and does not merely
    // leave them as they were.
    records.matchingOn = false;
    records.pauseKeysOn = false;

    trap.resetEventTraps();
    for (int n = 1; n < keyNumberCount; ++n) {
        const KeyTrap::SlotView s = trap.slot(n);
        EXPECT_FALSE(s.on || s.stopped || s.occurred || s.hasHandler || s.queued) << "slot " << n;
        EXPECT_FALSE(records.trapped[n].load()) << "slot " << n;
        // This covers the F10 press that no check had taken. If it survived the reset, it would
        // count as a press for a trap switched on later.
        EXPECT_FALSE(records.pressed[n].load()) << "slot " << n;
    }
    EXPECT_TRUE(records.matchingOn.load());
    EXPECT_TRUE(records.pauseKeysOn.load());

    // F10 before the trap goes to ordinary input and is not brought back.
    EXPECT_FALSE(press());
    trap.keyTrapOn(10);
    trap.setKeyHandler(10, routine.handler());
    trap.eventCheck();
    EXPECT_EQ(routine.calls, 0);
    EXPECT_FALSE(trap.slot(10).occurred);
}

// Makes a stroke with the given raw bytes for the queue tests. The parts of a braced list are
// evaluated from left to right, so raw[0] is read before raw is moved away; the order of the
// fields matters here.
Stroke typed(std::string raw) {
    return Stroke{Key::character, 0, static_cast<std::uint8_t>(raw[0]), std::move(raw)};
}

TEST(KeyTrapInputQueue, KeepsArrivalOrder) {
    InputQueue queue;
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.tryPop().has_value());
    for (const char* raw : {"a", "\x1b[20~", "c"}) EXPECT_TRUE(queue.push(typed(raw)));
    EXPECT_EQ(queue.tryPop(), typed("a"));
    // Joins the raw bytes of the strokes that are left, in the order of their arrival, and empties
    // the queue in doing so.
    EXPECT_EQ(queue.takeRawBytes(), "\x1b[20~c");
    EXPECT_TRUE(queue.empty());
    queue.push(keyStroke(Key::f9));
    queue.clear();
    EXPECT_TRUE(queue.empty());
}

// Full is a count of raw bytes: a stroke that does not fit whole is refused, a
// smaller one may still fit, and what is taken out makes room again.
TEST(KeyTrapInputQueue, HoldsAtMostATerminalQueueOfBytes) {
    InputQueue queue;
    ASSERT_EQ(InputQueue::capacityBytes, 4095u);
    const std::string f5 = "\x1b[15~";
    // Each of these keys is five bytes long, so 818 of them make 4090 and leave room for five.
    for (int i = 0; i < 818; ++i) ASSERT_TRUE(queue.push(typed(f5)));
    // 4090 bytes held: a key of seven bytes no longer fits, one of three does.
    EXPECT_FALSE(queue.push(typed("\x1b[15;2~")));
    // 4093 bytes are held after this. Another three would make 4096, one too many, so the next key
    // is refused, while the two bytes after it fill the queue to exactly 4095.
    EXPECT_TRUE(queue.push(typed("\x1bOP")));
    EXPECT_FALSE(queue.push(typed("\x1bOQ")));
    EXPECT_TRUE(queue.push(typed("\x1bx")));
    EXPECT_FALSE(queue.push(typed("w")));

    // Takes out the oldest key and frees five bytes, just enough for the key pushed next. The
    // queue is full again after that, and a single byte is refused.
    ASSERT_TRUE(queue.tryPop().has_value());
    EXPECT_TRUE(queue.push(typed(f5)));
    EXPECT_FALSE(queue.push(typed("w")));
    std::string expected;
    // One less than the 818 pushed, because the first was popped. The refused keys must not show
    // up in the bytes, not even in part.
    for (int i = 0; i < 817; ++i) expected += f5;
    EXPECT_EQ(queue.takeRawBytes(), expected + "\x1bOP\x1bx" + f5);

    // Emptied, by taking or by clearing, it holds a whole queue again.
    EXPECT_TRUE(queue.push(typed(std::string(4095, 'k'))));
    queue.clear();
    EXPECT_TRUE(queue.push(typed(std::string(4095, 'k'))));
    EXPECT_FALSE(queue.push(typed("k")));
}

// Counted by the bytes each stroke goes back in: one that goes back as
// nothing takes no room, though no more of them are held than bytes.
TEST(KeyTrapInputQueue, CountsTheBytesStrokesGoBackIn) {
    InputQueue queue;
    // Replaces the count of raw bytes by a measure of the test's own: Shift weighs nothing and
    // other strokes weigh 1. The letter's raw form is five bytes long but now counts as one.
    queue.measureBy([](const Stroke& s) -> std::size_t { return s.key == Key::shift ? 0 : 1; });
    const Stroke letter = typed("\x1b[97u");
    // Pushes 4095 strokes of each kind in turn. The letters alone use up the bytes, and the
    // strokes of no size reach their own limit in number at the same moment.
    for (std::size_t i = 0; i < InputQueue::capacityBytes; ++i) {
        ASSERT_TRUE(queue.push(keyStroke(Key::shift)));
        ASSERT_TRUE(queue.push(letter));
    }
    EXPECT_FALSE(queue.push(letter));
    // This stroke weighs nothing, so the byte count cannot be what refuses it; without a limit on
    // their number such strokes could pile up without end.
    EXPECT_FALSE(queue.push(keyStroke(Key::shift)));
    ASSERT_EQ(queue.tryPop()->key, Key::shift);
    EXPECT_TRUE(queue.push(keyStroke(Key::shift)));
    // Popping a Shift made room for another Shift but freed no byte, so the letter is still
    // refused. It fits once a letter has been taken out.
    EXPECT_FALSE(queue.push(letter));
    ASSERT_EQ(queue.tryPop(), letter);
    EXPECT_TRUE(queue.push(letter));
    queue.clear();
    // Clearing must also reset the number of strokes without size, or this one would be refused.
    EXPECT_TRUE(queue.push(keyStroke(Key::shift)));
}

// --- the listener's rules ---------------------------------------------------

struct StrokeCase {
    // One stroke, the listener state it meets and the records it should leave. The defaults let a
    // row name just what differs from an unpaused listener with nothing trapped; the names in a
    // row must follow the order of the members here.
    const char* name;
    Stroke stroke;
    std::vector<int> trapped = {};
    bool paused = false;
    bool matchingOn = true;
    bool pauseKeysOn = true;
    // Expected:
    bool swallowed = false;
    // The number of the slot that should record the press, or 0 for none.
    int pressed = 0;
    bool echo = false;
    bool pause = false;
    bool resume = false;
};

TEST(ListenerRulesStrokes, SwallowAndRecordAsTheRulesSay) {
    constexpr auto shift = mods::shift, ctrl = mods::ctrl, alt = mods::alt;
    // A stroke can be swallowed without asking for anything: Ctrl+Alt+S starts no pause, and
    // Insert during a pause does not end it. A trapped F10 during a pause is recorded and keeps
    // the pause, while an untrapped F9 ends it.
    const StrokeCase cases[] = {
        {.name = "trapped F10",
         .stroke = keyStroke(Key::f10),
         .trapped = {10},
         .swallowed = true,
         .pressed = 10},
        {.name = "untrapped F10", .stroke = keyStroke(Key::f10), .trapped = {9, 11}},
        {.name = "Shift+F10",
         .stroke = keyStroke(Key::f10, shift),
         .trapped = {10},
         .swallowed = true,
         .pressed = 10},
        {.name = "Ctrl+F10",
         .stroke = keyStroke(Key::f10, ctrl),
         .trapped = {10},
         .swallowed = true,
         .pressed = 10},
        {.name = "Alt+F10",
         .stroke = keyStroke(Key::f10, alt),
         .trapped = {10},
         .swallowed = true,
         .pressed = 10},
        {.name = "F9 beside a trapped F10", .stroke = keyStroke(Key::f9), .trapped = {10}},
        {.name = "untrapped F11", .stroke = keyStroke(Key::f11), .trapped = {10, 11}},
        {.name = "trapped F11",
         .stroke = keyStroke(Key::f11),
         .trapped = {30},
         .swallowed = true,
         .pressed = 30},
        {.name = "trapped F12",
         .stroke = keyStroke(Key::f12, ctrl),
         .trapped = {31},
         .swallowed = true,
         .pressed = 31},
        {.name = "trapped Down",
         .stroke = keyStroke(Key::down),
         .trapped = {14},
         .swallowed = true,
         .pressed = 14},
        {.name = "Home is no fixed key",
         .stroke = keyStroke(Key::home),
         .trapped = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 30, 31}},
        {.name = "matching off",
         .stroke = keyStroke(Key::f10),
         .trapped = {10},
         .matchingOn = false},
        {.name = "ordinary character", .stroke = charStroke('a'), .trapped = {10}},
        {.name = "Ctrl-S", .stroke = charStroke(0x13), .swallowed = true, .pause = true},
        {.name = "Ctrl+s", .stroke = charStroke('s', ctrl), .swallowed = true, .pause = true},
        {.name = "Ctrl+Alt+S", .stroke = charStroke(0x13, alt), .swallowed = true},
        {.name = "Ctrl-S, pause keys off", .stroke = charStroke(0x13), .pauseKeysOn = false},
        {.name = "Ctrl-S while paused",
         .stroke = charStroke(0x13),
         .paused = true,
         .swallowed = true},
        {.name = "a key while paused",
         .stroke = charStroke('x'),
         .paused = true,
         .swallowed = true,
         .resume = true},
        {.name = "Ctrl-Q while paused",
         .stroke = charStroke(0x11),
         .paused = true,
         .swallowed = true,
         .resume = true},
        {.name = "Insert while paused",
         .stroke = keyStroke(Key::insert),
         .paused = true,
         .swallowed = true},
        {.name = "Shift+Insert while paused",
         .stroke = keyStroke(Key::insert, shift),
         .paused = true,
         .swallowed = true},
        {.name = "Ctrl+Alt+Insert while paused",
         .stroke = keyStroke(Key::insert, ctrl | alt),
         .paused = true,
         .swallowed = true},
        {.name = "Insert", .stroke = keyStroke(Key::insert)},
        {.name = "Delete while paused",
         .stroke = keyStroke(Key::del),
         .paused = true,
         .swallowed = true,
         .resume = true},
        {.name = "untrapped F9 while paused",
         .stroke = keyStroke(Key::f9),
         .trapped = {10},
         .paused = true,
         .swallowed = true,
         .resume = true},
        {.name = "trapped F10 while paused",
         .stroke = keyStroke(Key::f10),
         .trapped = {10},
         .paused = true,
         .swallowed = true,
         .pressed = 10},
        {.name = "Ctrl-C", .stroke = charStroke(0x03)},
        {.name = "Ctrl-C while paused",
         .stroke = charStroke(0x03),
         .paused = true,
         .swallowed = true,
         .resume = true},
        {.name = "Ctrl+c reported while paused",
         .stroke = charStroke('c', ctrl),
         .paused = true,
         .swallowed = true,
         .resume = true},
        {.name = "Ctrl+PrtSc", .stroke = keyStroke(Key::printScreen, ctrl), .echo = true},
        {.name = "PrtSc", .stroke = keyStroke(Key::printScreen)},
        {.name = "Ctrl+PrtSc, pause keys off",
         .stroke = keyStroke(Key::printScreen, ctrl),
         .pauseKeysOn = false},
        // The pause key, where a terminal reports Num Lock (or Pause) at all.
        {.name = "Ctrl+Num Lock",
         .stroke = keyStroke(Key::numLock, ctrl),
         .swallowed = true,
         .pause = true},
        {.name = "Ctrl+Shift+Num Lock",
         .stroke = keyStroke(Key::numLock, ctrl | shift),
         .swallowed = true,
         .pause = true},
        {.name = "Ctrl+Alt+Num Lock",
         .stroke = keyStroke(Key::numLock, ctrl | alt),
         .swallowed = true},
        {.name = "Ctrl+Num Lock while paused",
         .stroke = keyStroke(Key::numLock, ctrl),
         .paused = true,
         .swallowed = true},
        {.name = "Ctrl+Num Lock, pause keys off",
         .stroke = keyStroke(Key::numLock, ctrl),
         .pauseKeysOn = false},
        {.name = "Ctrl+Num Lock with F10 trapped",
         .stroke = keyStroke(Key::numLock, ctrl),
         .trapped = {10},
         .swallowed = true,
         .pause = true},
        {.name = "Pause", .stroke = keyStroke(Key::pause), .swallowed = true, .pause = true},
        {.name = "Ctrl+Pause is Break", .stroke = keyStroke(Key::pause, ctrl)},
        {.name = "Ctrl+Alt+Scroll Lock",
         .stroke = keyStroke(Key::scrollLock, ctrl | alt),
         .swallowed = true},
        {.name = "Ctrl+Scroll Lock is Break", .stroke = keyStroke(Key::scrollLock, ctrl)},
        // Outside a pause the lock keys and the modifiers alone are ordinary input.
        {.name = "Num Lock", .stroke = keyStroke(Key::numLock)},
        {.name = "Shift+Num Lock", .stroke = keyStroke(Key::numLock, shift)},
        {.name = "Caps Lock", .stroke = keyStroke(Key::capsLock)},
        {.name = "Scroll Lock", .stroke = keyStroke(Key::scrollLock)},
        {.name = "Shift alone", .stroke = keyStroke(Key::shift, shift)},
        {.name = "Ctrl alone", .stroke = keyStroke(Key::ctrl, ctrl), .trapped = {10}},
        {.name = "Alt alone", .stroke = keyStroke(Key::alt)},
        // During the pause: Shift and Ctrl go on; Alt, Insert and the lock
        // keys are swallowed and keep it; anything else ends it.
        {.name = "Shift while paused", .stroke = keyStroke(Key::shift, shift), .paused = true},
        {.name = "Ctrl while paused", .stroke = keyStroke(Key::ctrl, ctrl), .paused = true},
        {.name = "Alt while paused",
         .stroke = keyStroke(Key::alt, alt),
         .paused = true,
         .swallowed = true},
        {.name = "AltGr while paused",
         .stroke = keyStroke(Key::alt),
         .paused = true,
         .swallowed = true},
        {.name = "Super while paused",
         .stroke = keyStroke(Key::super),
         .paused = true,
         .swallowed = true},
        {.name = "Meta while paused",
         .stroke = keyStroke(Key::meta),
         .paused = true,
         .swallowed = true},
        {.name = "Caps Lock while paused",
         .stroke = keyStroke(Key::capsLock),
         .paused = true,
         .swallowed = true},
        {.name = "Num Lock while paused",
         .stroke = keyStroke(Key::numLock),
         .paused = true,
         .swallowed = true},
        {.name = "Scroll Lock while paused",
         .stroke = keyStroke(Key::scrollLock, shift),
         .paused = true,
         .swallowed = true},
        {.name = "Shift+a while paused",
         .stroke = charStroke('A'),
         .paused = true,
         .swallowed = true,
         .resume = true},
        {.name = "a character without a glyph while paused",
         .stroke = keyStroke(Key::otherCharacter),
         .paused = true,
         .swallowed = true,
         .resume = true},
        {.name = "Enter while paused",
         .stroke = charStroke('\r'),
         .paused = true,
         .swallowed = true,
         .resume = true},
        {.name = "Pause while paused",
         .stroke = keyStroke(Key::pause),
         .paused = true,
         .swallowed = true},
        {.name = "Ctrl+PrtSc while paused",
         .stroke = keyStroke(Key::printScreen, ctrl),
         .paused = true,
         .swallowed = true,
         .echo = true,
         .resume = true},
    };
    for (const StrokeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ListenerRecords records;
        ListenerRules rules{records};
        // The flags are set straight in the records with no KeyTrap present, so the rows test the
        // listener's decision alone.
        for (int n : c.trapped) records.trapped[n] = true;
        records.paused = c.paused;
        records.matchingOn = c.matchingOn;
        records.pauseKeysOn = c.pauseKeysOn;

        EXPECT_EQ(rules.onStroke(c.stroke), c.swallowed);
        for (int n = 1; n < keyNumberCount; ++n) {
            // Looks at the whole range, so a press recorded under a wrong number fails as well as
            // a missing one.
            EXPECT_EQ(records.pressed[n].load(), n == c.pressed) << "key " << n;
        }
        EXPECT_EQ(records.printerEchoRequest.load(), c.echo);
        EXPECT_EQ(records.pauseRequest.load(), c.pause);
        EXPECT_EQ(records.resumeRequest.load(), c.resume);
        // News is raised when a stroke is swallowed, even if it asks for nothing, and also for the
        // printer echo, which outside a pause is recorded but not swallowed.
        EXPECT_EQ(records.eventNews.load(), c.swallowed || c.echo);
    }
}

TEST(ListenerRulesStrokes, DefinedKeysMatchKeyModifiersAndCharacter) {
    struct Case {
        const char* name;
        Stroke stroke;
        int pressed;
    };
    const Case cases[] = {
        {"Ctrl+Home", keyStroke(Key::home, mods::ctrl), 15},
        {"Home", keyStroke(Key::home), 0},
        {"Ctrl+Shift+Home", keyStroke(Key::home, mods::ctrl | mods::shift), 0},
        {"Alt+x", charStroke('x', mods::alt), 16},
        {"Alt+y", charStroke('y', mods::alt), 0},
        {"x", charStroke('x'), 0},
        {"Ctrl+F10, F10 untrapped", keyStroke(Key::f10, mods::ctrl), 18},
        {"Ctrl-C", charStroke(0x03), 0},
        {"untrapped definition", keyStroke(Key::pageUp), 0},
    };
    ListenerRecords records;
    ListenerRules rules{records};
    // Set by hand, since no KeyTrap is here whose reset would turn matching on.
    records.matchingOn = true;
    // Defined keys compare modifiers exactly, unlike the fixed ones: Ctrl+Home is key 15, while
    // Home and Ctrl+Shift+Home match nothing.
    rules.defineKey(15, Key::home, mods::ctrl);
    rules.defineKey(17, Key::home, mods::ctrl);  // the lower one wins
    rules.defineKey(16, Key::character, mods::alt, 'x');
    rules.defineKey(18, Key::f10, mods::ctrl);
    // A definition for Ctrl-C is accepted and its slot is trapped, yet the stroke must still pass
    // as ordinary input, as the Ctrl-C case expects.
    rules.defineKey(19, Key::character, 0, 0x03);
    rules.defineKey(20, Key::pageUp, 0);
    // Key 20 is left out on purpose of the trapped ones: a definition without a trap must not
    // swallow Page Up.
    for (int n : {15, 16, 17, 18, 19}) records.trapped[n] = true;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The records are shared by all cases and nothing here takes the presses out, so they are
        // cleared before each stroke.
        for (auto& p : records.pressed) p = false;
        EXPECT_EQ(rules.onStroke(c.stroke), c.pressed != 0);
        for (int n = 1; n < keyNumberCount; ++n) {
            EXPECT_EQ(records.pressed[n].load(), n == c.pressed) << "key " << n;
        }
    }

    records.trapped[10] = true;  // a trapped fixed key comes first
    // The same stroke gave 18 in the table while key 10 was untrapped. Now the fixed number wins
    // over the definition.
    EXPECT_TRUE(rules.onStroke(keyStroke(Key::f10, mods::ctrl)));
    EXPECT_TRUE(records.pressed[10].load());

    // Definable numbers run from 15 to 25, so 14 and 26 lie just outside; 0 does not stand for all
    // slots here.
    for (int n : {0, 14, 26}) {
        SCOPED_TRACE(n);
        try {
            rules.defineKey(n, Key::home, 0);
            ADD_FAILURE() << "no error raised";
        } catch (const RaisedError& e) {
            EXPECT_EQ(e.number, errors::illegalFunctionCall);
        }
    }
}

TEST(ListenerRulesStrokes, FixedKeyNumbersIgnoreModifiers) {
    const std::pair<Key, int> fixed[] = {
        {Key::f1, 1},     {Key::f2, 2},    {Key::f3, 3},   {Key::f4, 4},
        {Key::f5, 5},     {Key::f6, 6},    {Key::f7, 7},   {Key::f8, 8},
        {Key::f9, 9},     {Key::f10, 10},  {Key::up, 11},  {Key::left, 12},
        {Key::right, 13}, {Key::down, 14}, {Key::f11, 30}, {Key::f12, 31},
    };
    // Goes through the key values up to Key::reply, so a key missing from the table above must
    // give 0. A newly added fixed key has to be entered there as well.
    for (int k = 0; k <= static_cast<int>(Key::reply); ++k) {
        const Key key = static_cast<Key>(k);
        int number = 0;
        for (const auto& [fixedKey, n] : fixed)
            if (fixedKey == key) number = n;
        // The values 0 to 7 cover the combinations of the three lowest modifier bits, and none of
        // them may change the number.
        for (std::uint8_t m = 0; m < 8; ++m) {
            EXPECT_EQ(fixedKeyNumber(keyStroke(key, m)), number)
                << keyName(key) << ", modifiers " << int{m};
        }
    }
}

}  // namespace
}  // namespace torvanel
