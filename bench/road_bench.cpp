// Real-time cost of a whole road in the headless machine (the Escape road): the tests run
// many of these.
#include <benchmark/benchmark.h>

#include "flow/entry.h"
#include "platform/headless/headless_machine.h"

namespace {

void IntroRoadHeadless(benchmark::State& state) {
    for (auto _ : state) {
        platform::HeadlessMachine machine;
        // Escape once the menu is up: the intro, the menu and the exit screen.
        machine.press_at(7000, 27);
        benchmark::DoNotOptimize(platform::run_headless(machine, program_entry));
        state.counters["frames"] = machine.count<platform::FrameShown>();
        state.counters["virtual_ms"] = static_cast<double>(machine.now_ms());
    }
}
BENCHMARK(IntroRoadHeadless)->Unit(benchmark::kMillisecond);

}  // namespace
