/*
 * Reads the sixteen text colours through the palette registers into the DAC, fades them, and sets
 * the cursor shape. A caller captures the colours before fading to black, so that a later fade can
 * bring them back. Each fade starts from whatever the DAC holds at that moment, so fades can
 * follow one another without a jump.
 */
#include "console/palette.h"

#include "console/dos.h"
#include "platform/machine/machine.h"

Palette16 saved_palette;
Palette16 black_palette;

void capture_palette(Palette16& palette) {
    platform::Machine& m = platform::machine();
    for (int r = 0; r < 16; ++r) {
        const platform::Rgb6 colour = m.read_dac(m.read_palette_register(r));
        palette.rgb[r][0] = colour.red;
        palette.rgb[r][1] = colour.green;
        palette.rgb[r][2] = colour.blue;
    }
}

void fade_palette(const Palette16& target, int steps) {
    // A step count outside a byte's 1 to 127 would divide by zero or overflow the steps.
    if (steps < 1) steps = 1;
    if (steps > 127) steps = 127;
    platform::Machine& m = platform::machine();
    // A copy, so the goal stays fixed for the whole fade even if target changes meanwhile.
    const Palette16 goal = target;
    std::uint8_t dac_index[16];
    std::uint8_t start[16][3];
    std::int8_t difference[16][3];
    std::uint8_t step_colour[16][3];

    for (int r = 0; r < 16; ++r) {
        dac_index[r] = m.read_palette_register(r);
        const platform::Rgb6 shown = m.read_dac(dac_index[r]);
        start[r][0] = shown.red;
        start[r][1] = shown.green;
        start[r][2] = shown.blue;
        for (int c = 0; c < 3; ++c) {
            difference[r][c] = static_cast<std::int8_t>(goal.rgb[r][c] - start[r][c]);
        }
    }
    for (int k = 1; k <= steps; ++k) {
        // Worked out before the retrace, so the retrace is spent on the DAC writes alone.
        for (int r = 0; r < 16; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Multiplying before dividing keeps the rounding from adding up: from 0 to 63 in
                // 87 steps, k = 1 gives 0, k = 2 gives 126 / 87 = 1, and k = 87 gives exactly 63.
                const std::int16_t product = static_cast<std::int16_t>(k * difference[r][c]);
                step_colour[r][c] = static_cast<std::uint8_t>(start[r][c] + product / steps);
            }
        }
        m.wait_for_retrace();
        check_break();
        for (int r = 0; r < 16; ++r) {
            m.write_dac(dac_index[r], {step_colour[r][0], step_colour[r][1], step_colour[r][2]});
        }
    }
}

void set_cursor_shape(char adapter, char shape) {
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    const std::uint8_t base = upper(adapter) == 'M' ? 6 : 0;
    switch (upper(shape)) {
        // Bit 5 of the start line turns the cursor off.
        case 'O': platform::machine().set_cursor_lines(0x20, 0x20); break;
        case 'B': platform::machine().set_cursor_lines(0, base + 7); break;
        case 'S': platform::machine().set_cursor_lines(base + 6, base + 7); break;
        default: break;
    }
}
