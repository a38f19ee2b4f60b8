// The costs that the wait loop pays on every pass.
#include <benchmark/benchmark.h>

#include "app/program.h"
#include "app/text.h"
#include "console/frame.h"
#include "platform/renderer.h"
#include "tests/support/console_fakes.h"

namespace torvanel {
namespace {

using testing_support::CollectingSink;
using testing_support::DayClock;
using testing_support::NoHooks;
using testing_support::NoInput;
using testing_support::RecordingPrinter;
using testing_support::ScriptedKeys;

void eventCheckNothingPending(benchmark::State& state) {
    ListenerRecords records;
    NoHooks hooks;
    KeyTrap trap(records, hooks);
    trap.resetEventTraps();
    trap.keyTrapOn(keyF10);
    for (auto _ : state) {
        trap.eventCheck();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(eventCheckNothingPending);

// Each rest renders the screen for a fake terminal, as the real rest
// flushes, and moves the clock to the next turn of the clock text.
struct RenderingIdle : Idle {
    DayClock& clock;
    Screen& screen;
    Renderer renderer{Renderer::Options{true}};
    std::size_t bytes = 0;
    std::int64_t passes = 0;
    std::int64_t limit = 0;
    RenderingIdle(DayClock& c, Screen& s) : clock(c), screen(s) {}
    bool restUntil(Instant deadline) override {
        bytes += renderer.frame(screen).size();
        clock.advance(clock.until(deadline));
        if (++passes == limit) endProgram();
        return false;
    }
};

// One pass of the wait loop: eleven statements with their checks, two clock
// readings, the status line, two cursor moves, and the render of the changes.
void waitLoopPass(benchmark::State& state) {
    for (auto _ : state) {
        CollectingSink out;
        RecordingPrinter printer;
        Screen screen(Screen::Setup{80, 25, false, {1, 1}}, out, printer);
        ListenerRecords records;
        NoHooks hooks;
        KeyTrap trap(records, hooks);
        ScriptedKeys keys;
        NoInput input;
        LineInput line(screen, keys, input, false);
        DayClock clock;
        clock.set(10, 0, 0);
        RenderingIdle idle(clock, screen);
        idle.limit = 20000;
        Program program(Services{screen, trap, line, clock, idle}, " 25:00");
        trap.resetEventTraps();
        auto start = std::chrono::steady_clock::now();
        try {
            program.runProgram();
        } catch (const EndRequest&) {
        }
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed.count() / static_cast<double>(idle.limit));
        state.counters["bytes_per_pass"] =
            static_cast<double>(idle.bytes) / static_cast<double>(idle.limit);
    }
}
BENCHMARK(waitLoopPass)->UseManualTime()->Iterations(5)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace torvanel
