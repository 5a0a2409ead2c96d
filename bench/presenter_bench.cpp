// What the terminal front end sends and how long composing takes, in each output form: a
// full paint of the intro art, one frame of its fade (every visible cell changes colour;
// in palette mode the palette entries alone), against a naive repaint of that frame, and
// a frame in which nothing changed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "art/screens.h"
#include "platform/machine/cp437.h"
#include "platform/terminal/terminal_presenter.h"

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

// The output forms, by benchmark argument.
struct Form {
    platform::ColourMode colours;
    platform::PaletteMode palette;
    bool cp437;
};
constexpr Form forms[] = {
    {platform::ColourMode::true_colour, platform::PaletteMode::off, false},
    {platform::ColourMode::xterm_256, platform::PaletteMode::off, false},
    {platform::ColourMode::ansi_16, platform::PaletteMode::off, false},
    {platform::ColourMode::ansi_16, platform::PaletteMode::off, true},
    {platform::ColourMode::true_colour, platform::PaletteMode::osc4, false},
    {platform::ColourMode::ansi_16, platform::PaletteMode::linux_console, false},
};
constexpr const char* form_names[] = {"24-bit",    "256 colours",   "16 colours",
                                      "16, CP437", "palette OSC 4", "palette Linux"};

platform::TerminalPresenter presenter_for(const benchmark::State& state) {
    const Form& form = forms[state.range(0)];
    return platform::TerminalPresenter(form.colours, form.palette, form.cp437);
}

// Every non-blank cell sent on its own: a cursor move, both colours in 24-bit SGR, the
// glyph in UTF-8; what a program that knows nothing of what the terminal shows would send.
std::size_t naive_repaint_bytes(const platform::Adapter& adapter) {
    std::size_t bytes = 0;
    for (int row = 1; row <= platform::screen_rows; ++row) {
        for (int column = 1; column <= platform::screen_columns; ++column) {
            const platform::ShownCell cell = adapter.shown_cell(column, row);
            const char32_t glyph = platform::cp437_glyphs[cell.character];
            if (glyph == U' ' || glyph == 0xA0) continue;
            char text[96];
            const int n = std::snprintf(
                text, sizeof text, "\x1b[%d;%dH\x1b[38;2;%d;%d;%d;48;2;%d;%d;%dm", row, column,
                cell.foreground.red, cell.foreground.green, cell.foreground.blue,
                cell.background.red, cell.background.green, cell.background.blue);
            char utf8[4];
            bytes += static_cast<std::size_t>(n) + platform::encode_utf8(glyph, utf8);
        }
    }
    return bytes;
}

void FullPaint(benchmark::State& state) {
    state.SetLabel(form_names[state.range(0)]);
    const platform::Adapter adapter = intro_adapter();
    std::size_t bytes = 0;
    for (auto _ : state) {
        platform::TerminalPresenter presenter = presenter_for(state);
        bytes = presenter.compose(adapter).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes_per_frame"] = static_cast<double>(bytes);
}

void FadeFrame(benchmark::State& state) {
    state.SetLabel(form_names[state.range(0)]);
    const platform::Adapter full = intro_adapter();
    platform::Adapter adapter = full;
    platform::TerminalPresenter presenter = presenter_for(state);
    presenter.compose(adapter);
    // The naive repaint of each step, worked out once: it takes far longer than a frame,
    // and would make the run as long.
    std::size_t naive_of_step[88] = {};
    for (int step = 1; step <= 87; ++step) {
        platform::Adapter stepped = full;
        fade_step(stepped, full, step);
        naive_of_step[step] = naive_repaint_bytes(stepped);
    }
    std::size_t bytes = 0, naive = 0, frames = 0, largest = 0;
    int k = 0;
    for (auto _ : state) {
        k = k % 87 + 1;
        fade_step(adapter, full, k);
        const std::size_t frame = presenter.compose(adapter).size();
        bytes += frame;
        largest = std::max(largest, frame);
        naive += naive_of_step[k];
        ++frames;
    }
    const double count = static_cast<double>(frames);
    state.counters["bytes_per_frame"] = static_cast<double>(bytes) / count;
    state.counters["largest_frame"] = static_cast<double>(largest);
    state.counters["naive_repaint"] = static_cast<double>(naive) / count;
    state.counters["share_of_naive"] = static_cast<double>(bytes) / static_cast<double>(naive);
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

// The argument is the output form, an index into forms.
BENCHMARK(FullPaint)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(FadeFrame)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(UnchangedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
