// The terminal presenter on arbitrary adapter states: each frame it composes is read by a
// strict terminal model, which must then show what the adapter shows, having been sent
// exactly the cells whose look changed.
//
// Input: a mode byte (bit 0: 256 colours, bit 1: 16 colours, bits 2-3: palette mode
// off, OSC 4 or the Linux console's, bit 4: code page 437 bytes), then operations on the
// adapter, each an opcode byte and its operands; a frame after every "frame" operation
// and at the end.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/check.h"
#include "platform/machine/adapter.h"
#include "platform/terminal/terminal_presenter.h"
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
using platform::PaletteMode;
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

Screen expected_screen(const Adapter& a, ColourMode mode, PaletteMode palette, bool cp437) {
    Screen s;
    for (int r = 1; r <= screen_rows; ++r) {
        for (int c = 1; c <= screen_columns; ++c) {
            s[(r - 1) * screen_columns + (c - 1)] =
                terminal_model::TerminalModel::expected(a, c, r, mode, palette, cp437);
        }
    }
    return s;
}

// In palette mode what a cell must be sent again for: its glyph, blink and palette entries.
Screen entries_screen(const Adapter& a, const Screen& shown) {
    Screen s = shown;
    for (int r = 1; r <= screen_rows; ++r) {
        for (int c = 1; c <= screen_columns; ++c) {
            Cell& cell = s[(r - 1) * screen_columns + (c - 1)];
            const std::uint8_t attribute = a.shown_cell(c, r).attribute;
            cell.foreground = platform::ansi_index_of_attribute_colour(attribute & 15);
            cell.background = platform::ansi_index_of_attribute_colour((attribute >> 4) & 7);
        }
    }
    return s;
}

int clamp(int v, int high) { return v < 1 ? 1 : (v > high ? high : v); }

struct Run {
    ColourMode mode;
    PaletteMode palette;
    bool cp437;
    // In the Linux console's palette mode, as the console: its SGR, cursor sizes and maps.
    const bool console = palette == PaletteMode::linux_console;
    platform::TerminalPresenter presenter{mode, palette, cp437, console};
    terminal_model::TerminalModel terminal;
    // What the screen showed, as colours, and as palette entries in palette mode.
    Screen shown{}, shown_entries{};
    bool repaint = true;

    Run(ColourMode m, PaletteMode p, bool c) : mode(m), palette(p), cp437(c) {
        // What the terminal showed before: anything.
        for (Cell& cell : terminal.cells) cell = {U'#', 0x123456, 0x654321, true};
        terminal.cp437 = cp437;
        terminal.linux_console = console;
    }

    void frame(const Adapter& a) {
        const Screen want = expected_screen(a, mode, palette, cp437);
        const Screen want_entries = entries_screen(a, want);
        const std::string_view bytes = presenter.compose(a);
        terminal.feed(bytes);
        const bool palette_alone = terminal.palette_sets > 0 && terminal.cells_written == 0 &&
                                   terminal.cursor_moves == 0 && terminal.pen_changes == 0;
        FUZZ_REQUIRE(bytes.empty() || bytes.substr(0, 8) == "\x1b[?2026h" ||
                         (palette_alone && palette != PaletteMode::off),
                     "a frame that does not begin synchronized output");
        FUZZ_REQUIRE(palette != PaletteMode::off || terminal.palette_sets == 0,
                     "palette sequences outside palette mode");

        const bool by_entries = palette != PaletteMode::off;
        int changed = 0;
        for (int r = 1; r <= screen_rows; ++r) {
            for (int c = 1; c <= screen_columns; ++c) {
                const std::size_t i = (r - 1) * screen_columns + (c - 1);
                const Cell& w = want[i];
                FUZZ_REQUIRE(terminal_model::TerminalModel::look_alike(terminal.shown(c, r), w),
                             "the terminal does not show the adapter's cell");
                // The console's blanks keep their foreground and blink, which are sent.
                const bool same = console ? shown_entries[i] == want_entries[i]
                                  : by_entries
                                      ? terminal_model::TerminalModel::look_alike(shown_entries[i],
                                                                                  want_entries[i])
                                      : terminal_model::TerminalModel::look_alike(shown[i], w);
                if (!same) ++changed;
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
        if (look != platform::CursorLook::hidden && console) {
            FUZZ_REQUIRE(terminal.cursor_size == (look == platform::CursorLook::block ? 6 : 2),
                         "the console's cursor size differs");
        } else if (look != platform::CursorLook::hidden) {
            FUZZ_REQUIRE(terminal.cursor_style == (look == platform::CursorLook::block ? 1 : 3),
                         "cursor shape differs");
        }
        FUZZ_REQUIRE(presenter.compose(a).empty(), "an unchanged screen sent bytes");
        shown = want;
        shown_entries = want_entries;
        repaint = false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t mode = in.byte();
    const PaletteMode palettes[] = {PaletteMode::off, PaletteMode::osc4, PaletteMode::linux_console,
                                    PaletteMode::off};
    Run run((mode & 1)   ? ColourMode::xterm_256
            : (mode & 2) ? ColourMode::ansi_16
                         : ColourMode::true_colour,
            palettes[(mode >> 2) & 3], (mode & 16) != 0);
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
