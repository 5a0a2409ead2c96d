// Colours matched to what a terminal can show: the nearest of xterm's 256 or of the 16
// ANSI colours, chosen in OKLab and keeping the colour's hue.
#pragma once

#include <cstdint>

#include "platform/machine/adapter.h"

namespace platform {

// A colour in OKLab, the perceptual space the 256-colour choice is made in.
struct Oklab {
    double L, a, b;
};
Oklab to_oklab(Rgb8 colour);
// Whether a colour reads as a hue rather than a grey, and how far apart two hues are.
bool has_hue(const Oklab& c);
double hue_difference_degrees(const Oklab& x, const Oklab& y);

// The nearest of xterm colours 16-255 (the 6x6x6 cube and the grey ramp, whose values are
// fixed; 0-15 follow the terminal's theme) in OKLab, keeping the colour's hue: a coloured
// cell gets black or a colour of its own hue, never a grey.
std::uint8_t nearest_xterm_colour(Rgb8 colour);

// The 16 ANSI colours as the standard VGA palette has them (0 black, 1 red, ... 15 white),
// and the nearest of the first count of them, keeping the hue as above.
Rgb8 ansi_colour(int index);
std::uint8_t nearest_ansi_colour(Rgb8 colour, int count);
// The RGB of xterm colour index, 16-255.
Rgb8 xterm_colour(int index);

}  // namespace platform
