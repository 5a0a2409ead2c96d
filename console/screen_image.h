// Stored screen art: rows of 80 cells, a code page 437 character and an attribute each,
// 160 bytes a row, laid out as the colour text memory holds them.
#pragma once

#include <cstdint>

inline constexpr int image_row_bytes = 160;
inline constexpr int image_max_rows = 25;

struct ScreenImage {
    std::uint8_t rows;
    std::uint8_t cells[image_max_rows * image_row_bytes];
};
