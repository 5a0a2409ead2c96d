// Palette and cursor control: reading the 16 colours on screen, fading them to a target
// one step per vertical retrace, and the three cursor shapes.
#pragma once

#include <cstdint>

// 16 colours in palette-register order, each red, green, blue as 6-bit DAC values.
struct Palette16 {
    std::uint8_t rgb[16][3];
};

// The colours to fade back to, and all zeros, the fade-out target.
extern Palette16 saved_palette;
extern Palette16 black_palette;

void capture_palette(Palette16& palette);
// From the colours shown now to target in steps retrace-timed steps (1 to 127).
void fade_palette(const Palette16& target, int steps);
// Adapter letter "M" (monochrome) or any other (colour); shape "O" off, "B" block,
// "S" small. Both case-blind; another shape letter leaves the cursor as it is.
void set_cursor_shape(char adapter, char shape);
