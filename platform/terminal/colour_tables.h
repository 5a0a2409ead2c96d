// The colour matches of every colour the DAC can show, worked out when the program is
// built (tools/colour_tables.cpp): a fade in 256 or 16 colours looks each register's
// colour up at every frame.
#pragma once

#include <cstdint>

#include "platform/machine/adapter.h"

namespace platform {

inline constexpr int dac_colours = 64 * 64 * 64;
constexpr int dac_colour_index(Rgb6 c) {
    return (c.red & 63) << 12 | (c.green & 63) << 6 | (c.blue & 63);
}

// nearest_xterm_colour of each DAC colour as shown (to_rgb8), by dac_colour_index.
extern const std::uint8_t xterm_colour_of_dac[dac_colours];
// nearest_ansi_colour of each: of all 16 in the low four bits, of the first eight above.
extern const std::uint8_t ansi_colours_of_dac[dac_colours];

}  // namespace platform
