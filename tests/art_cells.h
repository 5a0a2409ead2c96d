// Reading the cells of a compiled screen image in tests. Rows and columns count from 1,
// as on the screen.
#pragma once

#include <cstdint>
#include <string>

#include "console/screen_image.h"

struct ArtCells {
    const ScreenImage& image;

    std::uint8_t character(int row, int column) const {
        return image.cells[(row - 1) * image_row_bytes + (column - 1) * 2];
    }
    std::uint8_t attribute(int row, int column) const {
        return image.cells[(row - 1) * image_row_bytes + (column - 1) * 2 + 1];
    }
    // A cell that shows nothing but black.
    bool blank(int row, int column) const {
        return (character(row, column) == ' ' || character(row, column) == 0) &&
               (attribute(row, column) & 0x70) == 0;
    }
    // The character codes of a row, 80 bytes.
    std::string text(int row) const {
        std::string text;
        for (int column = 1; column <= image_row_bytes / 2; ++column) {
            text += static_cast<char>(character(row, column));
        }
        return text;
    }
};

inline bool is_block_or_shade(std::uint8_t c) {
    return (c >= 0xB0 && c <= 0xB2) || (c >= 0xDB && c <= 0xDF);
}
