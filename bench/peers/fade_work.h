// The work every peer of the road benchmark does, as the program does it in its intro:
// the intro's art shown in the VGA's colours, then faded to black over 87 frames of the
// 70.087 Hz clock, a step a frame, with the program's arithmetic (6-bit DAC values,
// start + k * difference / 87). A peer shows the art at frame 0, writes fade step k in
// frame first_frame + k - 1 (the program's frame of that step on the Escape road) and
// ends a few frames after the last step, so that its fade can be set beside the program's.
//
//     PEER [FIRST_FRAME]
#pragma once

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "art/screens.h"
#include "platform/machine/adapter.h"
#include "platform/machine/cp437.h"
#include "platform/machine/frame_clock.h"

namespace peer {

inline constexpr int steps = 87;
inline constexpr int columns = platform::screen_columns;
inline constexpr int art_rows = 21;

struct Cell {
    std::uint8_t code, attribute;
};

// The art on an 80x25 screen (the rows below it blank), and the 16 registers' colours
// at each step, 0 being the art as shown before the fade.
struct FadeWork {
    std::array<Cell, columns * platform::screen_rows> cells{};
    std::array<std::array<platform::Rgb8, 16>, steps + 1> colours{};
    std::int64_t first_frame = 280;

    FadeWork(int argc, char** argv) {
        if (argc > 1) first_frame = std::atoll(argv[1]);
        for (auto& cell : cells) cell = {' ', 7};
        for (int i = 0; i < art_rows * columns; ++i) {
            cells[i] = {intro_screen.cells[2 * i], intro_screen.cells[2 * i + 1]};
        }
        const platform::Adapter vga;
        for (int r = 0; r < 16; ++r) {
            const platform::Rgb6 start = vga.colour_of_register(r);
            for (int k = 0; k <= steps; ++k) {
                auto step = [&](std::uint8_t c) {
                    return static_cast<std::uint8_t>(c + k * (0 - c) / steps);
                };
                colours[k][r] =
                    platform::to_rgb8({step(start.red), step(start.green), step(start.blue)});
            }
        }
    }

    static char32_t glyph(const Cell& cell) { return platform::cp437_glyphs[cell.code]; }
    static bool blank(const Cell& cell) {
        const char32_t g = glyph(cell);
        return g == U' ' || g == 0x00A0;
    }
};

inline std::int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The frame clock from the peer's start: one ppoll on standard input until a frame's
// start, as the program and the frame floor sleep.
class Clock {
public:
    Clock() : start_(monotonic_ns()) {}
    void sleep_until_frame(std::int64_t k) const {
        for (;;) {
            const std::int64_t left = start_ + platform::frame_start_ns(k) - monotonic_ns();
            if (left <= 0) return;
            const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                                static_cast<long>(left % 1'000'000'000)};
            pollfd in{STDIN_FILENO, POLLIN, 0};
            if (ppoll(&in, 1, &wait, nullptr) > 0) {
                char key[256];
                if (read(STDIN_FILENO, key, sizeof key) <= 0) std::exit(0);
            }
        }
    }

private:
    std::int64_t start_;
};

// The nearest of xterm's colours 16-255 by distance in RGB, as a plain program finds it.
inline int nearest_xterm(platform::Rgb8 c) {
    static constexpr int levels[6] = {0, 95, 135, 175, 215, 255};
    int best = 16;
    long best_distance = -1;
    for (int i = 16; i < 256; ++i) {
        int r, g, b;
        if (i >= 232) {
            r = g = b = 8 + 10 * (i - 232);
        } else {
            r = levels[(i - 16) / 36];
            g = levels[(i - 16) / 6 % 6];
            b = levels[(i - 16) % 6];
        }
        const long d = long(r - c.red) * (r - c.red) + long(g - c.green) * (g - c.green) +
                       long(b - c.blue) * (b - c.blue);
        if (best_distance < 0 || d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}

// The ANSI palette entry of a VGA attribute colour: VGA has blue in bit 0, ANSI red.
inline int ansi_index(int colour) {
    return (colour & 8) | ((colour & 1) << 2) | (colour & 2) | ((colour & 4) >> 2);
}

}  // namespace peer
