// What the terminal front end sends and how long composing takes: a full paint of the
// intro art, one frame of its fade (every visible cell changes colour) and a frame in
// which nothing changed.
#include <benchmark/benchmark.h>

#include <cstring>

#include "art/screens.h"
#include "platform/terminal_presenter.h"

namespace {

platform::Adapter intro_adapter() {
    platform::Adapter adapter;
    std::memcpy(adapter.text.data(), intro_screen.cells, 21 * 160);
    adapter.cursor_start = 0x20;
    return adapter;
}

// The DAC as an 87-step fade from black leaves it at step k.
void fade_step(platform::Adapter& adapter, const platform::Adapter& full, int k) {
    for (int r = 0; r < 16; ++r) {
        const int d = adapter.palette_registers[r];
        const platform::Rgb6 c = full.dac[d];
        adapter.dac[d] = {static_cast<std::uint8_t>(c.red * k / 87),
                          static_cast<std::uint8_t>(c.green * k / 87),
                          static_cast<std::uint8_t>(c.blue * k / 87)};
    }
}

void FullPaint(benchmark::State& state) {
    const auto mode = static_cast<platform::ColourMode>(state.range(0));
    const platform::Adapter adapter = intro_adapter();
    std::size_t bytes = 0;
    for (auto _ : state) {
        platform::TerminalPresenter presenter(mode);
        bytes = presenter.compose(adapter).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes_per_frame"] = static_cast<double>(bytes);
}

void FadeFrame(benchmark::State& state) {
    const auto mode = static_cast<platform::ColourMode>(state.range(0));
    const platform::Adapter full = intro_adapter();
    platform::Adapter adapter = full;
    platform::TerminalPresenter presenter(mode);
    presenter.compose(adapter);
    std::size_t bytes = 0, frames = 0;
    int k = 0;
    for (auto _ : state) {
        k = k % 87 + 1;
        fade_step(adapter, full, k);
        bytes += presenter.compose(adapter).size();
        ++frames;
    }
    state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}

void UnchangedFrame(benchmark::State& state) {
    const platform::Adapter adapter = intro_adapter();
    platform::TerminalPresenter presenter(platform::ColourMode::true_colour);
    presenter.compose(adapter);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = presenter.compose(adapter).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes_per_frame"] = static_cast<double>(bytes);
}

// Argument 0 is 24-bit colour, 1 the 256 xterm colours.
BENCHMARK(FullPaint)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(FadeFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(UnchangedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
