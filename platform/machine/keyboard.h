// The PC keyboard's codes as the BIOS keyboard buffer gives them: a character code, or 0
// then the scan code of an extended key.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::uint8_t extended_key_code = 0;

// Character codes of the keys the program acts on.
namespace key {
inline constexpr std::uint8_t backspace = 8;
inline constexpr std::uint8_t enter = 13;
inline constexpr std::uint8_t escape = 27;
}  // namespace key

// PC scan codes of the extended keys a terminal can send.
namespace scan {
inline constexpr std::uint8_t ctrl_at = 3;  // Ctrl-@ (Ctrl-Space)
inline constexpr std::uint8_t shift_tab = 15;
inline constexpr std::uint8_t f1 = 59;  // F1 to F10 are 59 to 68
inline constexpr std::uint8_t home = 71;
inline constexpr std::uint8_t up = 72;
inline constexpr std::uint8_t page_up = 73;
inline constexpr std::uint8_t left = 75;
inline constexpr std::uint8_t right = 77;
inline constexpr std::uint8_t end = 79;
inline constexpr std::uint8_t down = 80;
inline constexpr std::uint8_t page_down = 81;
inline constexpr std::uint8_t insert = 82;
inline constexpr std::uint8_t del = 83;
inline constexpr std::uint8_t f11 = 133;
inline constexpr std::uint8_t f12 = 134;
}  // namespace scan

}  // namespace platform
