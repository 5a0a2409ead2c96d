#include "platform/terminal/colour_match.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace platform {

namespace {

constexpr std::uint8_t cube_levels[6] = {0, 95, 135, 175, 215, 255};

}  // namespace

Rgb8 xterm_colour(int index) {
    if (index >= 232) {
        const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
        return {grey, grey, grey};
    }
    const int cube = index - 16;
    return {cube_levels[cube / 36], cube_levels[cube / 6 % 6], cube_levels[cube % 6]};
}

Oklab to_oklab(Rgb8 colour) {
    // sRGB to linear light, worked out once for each of the 256 levels.
    static const auto linear = [] {
        std::array<double, 256> table{};
        for (int c = 0; c < 256; ++c) {
            const double v = c / 255.0;
            table[c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        }
        return table;
    }();
    const double r = linear[colour.red], g = linear[colour.green], b = linear[colour.blue];
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
            1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

bool has_hue(const Oklab& c) {
    const double chroma = std::hypot(c.a, c.b);
    return chroma > 0.01 && chroma > 0.1 * std::max(c.L, 0.05);
}

double hue_difference_degrees(const Oklab& x, const Oklab& y) {
    constexpr double degrees = 180.0 / 3.14159265358979323846;
    const double d = std::fabs(std::atan2(x.b, x.a) - std::atan2(y.b, y.a)) * degrees;
    return d > 180 ? 360 - d : d;
}

namespace {

// A fixed colour to choose from, in OKLab with its hue, worked out once: a fade asks for
// sixteen new colours a frame.
struct Candidate {
    Oklab lab;
    bool coloured;
    double hue_degrees;
    int index;
};

double hue_degrees(const Oklab& c) {
    constexpr double degrees = 180.0 / 3.14159265358979323846;
    return std::atan2(c.b, c.a) * degrees;
}

Candidate candidate(Rgb8 colour, int index) {
    const Oklab lab = to_oklab(colour);
    return {lab, has_hue(lab), hue_degrees(lab), index};
}

// The candidates in order of lightness, so that a search can stop where lightness alone
// puts the rest farther than the best found.
template <std::size_t n>
std::array<Candidate, n> by_lightness(std::array<Candidate, n> table) {
    std::sort(table.begin(), table.end(),
              [](const Candidate& x, const Candidate& y) { return x.lab.L < y.lab.L; });
    return table;
}

// The index of the candidate nearest colour, keeping its hue: a colour keeps its hue, so
// a dark green fades through darker greens to black, never through the grey ramp, which
// is nearer in lightness. Candidate 0 is black, allowed for every colour. Candidates come
// in order of lightness; of two as near, the lower index.
int nearest_keeping_hue(Rgb8 colour, std::span<const Candidate> candidates, int count) {
    constexpr double hue_tolerance_degrees = 25;
    const Oklab want = to_oklab(colour);
    const bool coloured = has_hue(want);
    const double want_hue = hue_degrees(want);
    int best = 0;
    double best_distance = 1e9;
    auto consider = [&](const Candidate& have) {
        if (have.index >= count) return;
        if (coloured && have.index != 0) {
            if (!have.coloured) return;
            double d = std::fabs(want_hue - have.hue_degrees);
            if (d > 180) d = 360 - d;
            if (d > hue_tolerance_degrees) return;
        }
        const double dl = want.L - have.lab.L, da = want.a - have.lab.a, db = want.b - have.lab.b;
        const double distance = dl * dl + da * da + db * db;
        if (distance < best_distance || (distance == best_distance && have.index < best)) {
            best_distance = distance;
            best = have.index;
        }
    };
    // Outwards from the wanted lightness, each way until the lightness difference alone is
    // more than the best distance.
    const auto above =
        std::lower_bound(candidates.begin(), candidates.end(), want.L,
                         [](const Candidate& c, double lightness) { return c.lab.L < lightness; });
    auto up = above;
    auto down = above;
    bool up_open = true, down_open = true;
    while (up_open || down_open) {
        if (up_open) {
            if (up == candidates.end()) {
                up_open = false;
            } else {
                const double dl = up->lab.L - want.L;
                if (dl * dl > best_distance) {
                    up_open = false;
                } else {
                    consider(*up++);
                }
            }
        }
        if (down_open) {
            if (down == candidates.begin()) {
                down_open = false;
            } else {
                const double dl = want.L - (down - 1)->lab.L;
                if (dl * dl > best_distance) {
                    down_open = false;
                } else {
                    consider(*--down);
                }
            }
        }
    }
    return best;
}

}  // namespace

std::uint8_t nearest_xterm_colour(Rgb8 colour) {
    // Colours 16-255; 16 is black.
    static const auto fixed = [] {
        std::array<Candidate, 240> table{};
        for (int i = 0; i < 240; ++i) table[i] = candidate(xterm_colour(16 + i), i);
        return by_lightness(table);
    }();
    return static_cast<std::uint8_t>(16 + nearest_keeping_hue(colour, fixed, 240));
}

Rgb8 ansi_colour(int index) {
    // ANSI order (red before blue), VGA levels: 0 and 170, or 85 and 255 for the bright
    // eight; brown as the VGA shows it.
    if (index == 3) return {170, 85, 0};
    const bool bright = index >= 8;
    const int i = index & 7;
    auto channel = [&](int bit) {
        return static_cast<std::uint8_t>((i & bit) ? (bright ? 255 : 170) : (bright ? 85 : 0));
    };
    return {channel(1), channel(2), channel(4)};
}

std::uint8_t nearest_ansi_colour(Rgb8 colour, int count) {
    static const auto fixed = [] {
        std::array<Candidate, 16> table{};
        for (int i = 0; i < 16; ++i) table[i] = candidate(ansi_colour(i), i);
        return by_lightness(table);
    }();
    const int n = count < 1 ? 1 : (count > 16 ? 16 : count);
    return static_cast<std::uint8_t>(nearest_keeping_hue(colour, fixed, n));
}

}  // namespace platform
