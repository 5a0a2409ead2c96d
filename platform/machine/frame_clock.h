// The refresh of 80x25 colour text mode: a 28.322 MHz dot clock, 900 dots by 449 lines a
// frame, 70.087 Hz. Both front ends put frame k at the same instant after start.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::int64_t dot_clock_hz = 28'322'000;
inline constexpr std::int64_t dots_per_frame = 900 * 449;

// One frame is dots_per_frame / dot_clock_hz seconds: 202050000000 / 14161 ns in lowest
// terms. A whole number of denominators' frames is a whole number of nanoseconds, so the
// products are taken of the remainders alone: exact for any run length (a plain 64-bit
// product would overflow after about a week idle at a menu), in 64-bit arithmetic that
// the compiler turns into multiplications, not a 128-bit division at every frame.
inline constexpr std::int64_t frame_ns_numerator = 202'050'000'000;
inline constexpr std::int64_t frame_ns_denominator = 14'161;
static_assert(frame_ns_numerator * dot_clock_hz ==
              dots_per_frame * 1'000'000'000 * frame_ns_denominator);

// Start of frame k, in nanoseconds since the machine started.
constexpr std::int64_t frame_start_ns(std::int64_t k) {
    return k / frame_ns_denominator * frame_ns_numerator +
           k % frame_ns_denominator * frame_ns_numerator / frame_ns_denominator;
}

// The frame under way at time t.
constexpr std::int64_t frame_at_ns(std::int64_t t_ns) {
    std::int64_t k = t_ns / frame_ns_numerator * frame_ns_denominator +
                     t_ns % frame_ns_numerator * frame_ns_denominator / frame_ns_numerator;
    while (frame_start_ns(k + 1) <= t_ns) ++k;
    while (k > 0 && frame_start_ns(k) > t_ns) --k;
    return k;
}

// The first frame that starts strictly after t: where a retrace wait ends.
constexpr std::int64_t next_frame_after_ns(std::int64_t t_ns) { return frame_at_ns(t_ns) + 1; }

}  // namespace platform
