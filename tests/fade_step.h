// One step of a fade from the standard palette to black, as the palette code makes it:
// the presenter's tests and the libvterm test fade a screen with it.
#pragma once

#include <cstdint>

#include "platform/machine/adapter.h"

inline void fade_step(platform::Adapter& a, int step, int steps) {
    const platform::Adapter standard;
    for (int reg = 0; reg < 16; ++reg) {
        const platform::Rgb6 from = standard.colour_of_register(reg);
        auto scale = [&](std::uint8_t c) {
            return static_cast<std::uint8_t>(c * (steps - step) / steps);
        };
        a.dac[a.palette_registers[reg]] = {scale(from.red), scale(from.green), scale(from.blue)};
    }
}
