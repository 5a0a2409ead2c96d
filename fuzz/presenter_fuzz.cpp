// The terminal presenter on arbitrary adapter states: each frame it composes is read by a
// strict terminal model, which must then show what the adapter shows, having been sent
// exactly the cells whose look changed.
//
// Input: a mode byte (bit 0: 256 colours), then operations on the adapter, each an
// opcode byte and its operands; a frame after every "frame" operation and at the end.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/check.h"
#include "platform/adapter.h"
#include "platform/terminal_presenter.h"
#include "tests/terminal_model.h"

// What the model refuses is a crash for libFuzzer to keep.
[[noreturn]] void terminal_model::refused(const char* what, const char* condition, const char* file,
                                          int line) {
    std::fprintf(stderr, "%s:%d: %s (%s)\n", file, line, what, condition);
    std::abort();
}

namespace {

using platform::Adapter;
using platform::ColourMode;
using platform::screen_columns;
using platform::screen_rows;
using Cell = terminal_model::TerminalModel::Cell;

constexpr int max_frames = 12;

struct Reader {
    const std::uint8_t* data;
    std::size_t size, at = 0;
    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

using Screen = std::array<Cell, screen_columns * screen_rows>;

Screen expected_screen(const Adapter& a, ColourMode mode) {
    Screen s;
    for (int r = 1; r <= screen_rows; ++r) {
        for (int c = 1; c <= screen_columns; ++c) {
            s[(r - 1) * screen_columns + (c - 1)] =
                terminal_model::TerminalModel::expected(a, c, r, mode);
        }
    }
    return s;
}

int clamp(int v, int high) { return v < 1 ? 1 : (v > high ? high : v); }

struct Run {
    ColourMode mode;
    platform::TerminalPresenter presenter{mode};
    terminal_model::TerminalModel terminal;
    Screen shown{};
    bool repaint = true;

    explicit Run(ColourMode m) : mode(m) {
        // What the terminal showed before: anything.
        for (Cell& c : terminal.cells) c = {U'#', 0x123456, 0x654321, true};
    }

    void frame(const Adapter& a) {
        const Screen want = expected_screen(a, mode);
        const std::string_view bytes = presenter.compose(a);
        FUZZ_REQUIRE(bytes.empty() || bytes.substr(0, 8) == "\x1b[?2026h",
                     "a frame that does not begin synchronized output");
        terminal.feed(bytes);

        int changed = 0;
        for (int r = 1; r <= screen_rows; ++r) {
            for (int c = 1; c <= screen_columns; ++c) {
                const Cell& w = want[(r - 1) * screen_columns + (c - 1)];
                FUZZ_REQUIRE(terminal_model::TerminalModel::look_alike(terminal.at(c, r), w),
                             "the terminal does not show the adapter's cell");
                if (!terminal_model::TerminalModel::look_alike(
                        shown[(r - 1) * screen_columns + (c - 1)], w)) {
                    ++changed;
                }
            }
        }
        FUZZ_REQUIRE(terminal.cells_written == (repaint ? screen_columns * screen_rows : changed),
                     "cells sent other than those whose look changed");
        FUZZ_REQUIRE(terminal.column == clamp(a.cursor_column, screen_columns) &&
                         terminal.row == clamp(a.cursor_row, screen_rows),
                     "the cursor is not where the adapter has it");
        const platform::CursorLook look = a.cursor_look();
        FUZZ_REQUIRE(terminal.cursor_visible == (look != platform::CursorLook::hidden),
                     "cursor visibility differs");
        if (look != platform::CursorLook::hidden) {
            FUZZ_REQUIRE(terminal.cursor_style == (look == platform::CursorLook::block ? 1 : 3),
                         "cursor shape differs");
        }
        FUZZ_REQUIRE(presenter.compose(a).empty(), "an unchanged screen sent bytes");
        shown = want;
        repaint = false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    Run run((in.byte() & 1) ? ColourMode::xterm_256 : ColourMode::true_colour);
    Adapter a;
    int frames = 0;
    while (in.more() && frames < max_frames) {
        switch (in.byte() % 8) {
            case 0: {  // a run of text memory
                const int offset = (in.byte() << 8 | in.byte()) % platform::text_memory_bytes;
                const int length = in.byte();
                for (int i = 0; i < length && in.more(); ++i) {
                    a.text[(offset + i) % platform::text_memory_bytes] = in.byte();
                }
                break;
            }
            case 1: {  // the whole text memory in a pattern
                const std::uint8_t character = in.byte(), attribute = in.byte();
                const std::uint8_t step = in.byte(), attribute_step = in.byte();
                for (int i = 0; i < platform::text_memory_bytes / 2; ++i) {
                    a.text[2 * i] = static_cast<std::uint8_t>(character + i * step);
                    a.text[2 * i + 1] = static_cast<std::uint8_t>(attribute + i * attribute_step);
                }
                break;
            }
            case 2: {
                const int r = in.byte() & 15;
                a.palette_registers[r] = in.byte();
                break;
            }
            case 3: {  // the DAC holds six bits a channel
                const int d = in.byte();
                const std::uint8_t red = in.byte() & 63, green = in.byte() & 63;
                a.dac[d] = {red, green, static_cast<std::uint8_t>(in.byte() & 63)};
                break;
            }
            case 4:  // off the screen too: the presenter keeps the cursor on it
                a.cursor_column = static_cast<std::int8_t>(in.byte());
                a.cursor_row = static_cast<std::int8_t>(in.byte());
                break;
            case 5:
                a.cursor_start = in.byte();
                a.cursor_end = in.byte();
                break;
            case 6:
                run.presenter.repaint_all();
                run.repaint = true;
                break;
            default:
                run.frame(a);
                ++frames;
                break;
        }
    }
    run.frame(a);
    return 0;
}
