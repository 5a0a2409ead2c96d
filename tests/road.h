// Timing and screen helpers for road tests in the headless machine.
#pragma once

#include <cstdint>
#include <string>

#include "platform/headless/headless_machine.h"
#include "platform/machine/frame_clock.h"

namespace road {

constexpr std::int64_t ns_per_ms = 1'000'000;

// When a fade of steps frames that starts at t_ns ends: one retrace a step, the first
// strictly after t.
inline std::int64_t fade_end_ns(std::int64_t t_ns, int steps) {
    return platform::frame_start_ns(platform::next_frame_after_ns(t_ns) + steps - 1);
}

// The intro: fade out, 500 ms blank, fade in, 1000 ms shown, fade out.
inline std::int64_t intro_end_ns() {
    std::int64_t t = fade_end_ns(0, 87);
    t = fade_end_ns(t + 500 * ns_per_ms, 87);
    return fade_end_ns(t + 1000 * ns_per_ms, 87);
}

// The menu waits for its first key: 500 ms blank, then the fade in.
inline std::int64_t menu_ready_ns() { return fade_end_ns(intro_end_ns() + 500 * ns_per_ms, 87); }

inline std::uint8_t character_at(const platform::Adapter& a, int column, int row) {
    return a.text[(row - 1) * 160 + (column - 1) * 2];
}
inline std::uint8_t attribute_at(const platform::Adapter& a, int column, int row) {
    return a.text[(row - 1) * 160 + (column - 1) * 2 + 1];
}

// Row of info_window (69 columns from screen column 6, rows from screen row 12).
inline std::string window_row(const platform::Snapshot& s, int row) {
    return s.row_text(11 + row).substr(5, 69);
}

}  // namespace road
