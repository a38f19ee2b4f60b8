// The listener's rules on their own thread against checks on the program's
// thread: what the two share must never lose a press. Also built under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>

#include "console/key_trap.h"

namespace torvanel {
namespace {

// Waits for the news flag itself; a real platform sleeps on its wake-up instead.
class BlockingHooks : public KeyTrapHooks {
public:
    explicit BlockingHooks(ListenerRecords& records) : records_(records) {}
    void togglePrinterEcho() override {}
    void waitForNews() override {
        while (!records_.eventNews.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    void consoleRequests(unsigned) override {}

private:
    ListenerRecords& records_;
};

struct Counter {
    std::atomic<int> calls{0};
    void run() { calls.fetch_add(1, std::memory_order_relaxed); }
};

class ListenerThreads : public ::testing::Test {
protected:
    void SetUp() override {
        trap.resetEventTraps();
        trap.keyTrapOn(keyF10);
        trap.setKeyHandler(keyF10, Handler::of<&Counter::run>(&quit));
    }

    ListenerRecords records;
    BlockingHooks hooks{records};
    ListenerRules rules{records};
    KeyTrap trap{records, hooks};
    Counter quit;
};

TEST_F(ListenerThreads, NoPressIsLostWhileChecksRunAlongside) {
    constexpr int rounds = 5000;
    auto pressesIn = [](int round) { return 1 + round % 6; };

    std::barrier sync(2);
    std::atomic<int> pressedRound{-1};
    std::atomic<bool> allSwallowed{true};
    std::atomic<int> gap{0};

    std::thread listener([&] {
        const Stroke f10{Key::f10, 0, 0, {}};
        for (int round = 0; round < rounds; ++round) {
            sync.arrive_and_wait();
            for (int i = 0; i < pressesIn(round); ++i) {
                // Uneven gaps, so that presses land at every point of a check.
                for (int spin = (round * 7 + i * 13) % 200; spin > 0; --spin) gap.fetch_add(1);
                if (!rules.onStroke(f10)) allSwallowed = false;
            }
            pressedRound.store(round, std::memory_order_release);
            sync.arrive_and_wait();
        }
    });

    // leftBehind: a press still recorded, or an occurrence still waiting, after
    // the check that follows the last press; with no news left it never runs.
    int lost = 0, doubled = 0, leftBehind = 0;
    for (int round = 0; round < rounds; ++round) {
        const int before = quit.calls.load();
        sync.arrive_and_wait();
        while (pressedRound.load(std::memory_order_acquire) != round) trap.eventCheck();
        sync.arrive_and_wait();
        trap.eventCheck();  // the first check after the last press has ended

        const int ran = quit.calls.load() - before;
        if (ran < 1) ++lost;
        if (ran > pressesIn(round)) ++doubled;
        if (records.pressed[keyF10].load() || records.eventNews.load() ||
            trap.slot(keyF10).occurred || trap.slot(keyF10).queued) {
            ++leftBehind;
        }
    }
    listener.join();

    EXPECT_TRUE(allSwallowed.load());
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(leftBehind, 0);
}

TEST_F(ListenerThreads, PauseHoldsTheProgramUntilAKeyFromTheListener) {
    std::atomic<bool> ranWhilePaused{false};
    std::thread listener([&] {
        rules.onStroke(Stroke{Key::character, 0, 0x13, {}});
        while (!records.paused.load(std::memory_order_acquire)) std::this_thread::yield();
        rules.onStroke(Stroke{Key::f10, 0, 0, {}});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (quit.calls.load() != 0) ranWhilePaused = true;
        rules.onStroke(Stroke{Key::character, 0, 'x', {}});
    });
    while (quit.calls.load() == 0) trap.eventCheck();
    listener.join();

    EXPECT_FALSE(ranWhilePaused.load());
    EXPECT_FALSE(trap.paused());
    EXPECT_EQ(quit.calls.load(), 1);
}

}  // namespace
}  // namespace torvanel
