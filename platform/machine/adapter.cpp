#include "platform/machine/adapter.h"

#include <cstdio>
#include <cstdlib>

#include "platform/machine/frame_path.h"

namespace platform {

namespace {

// The 64 colours of the EGA-compatible first DAC block: each of bits 0-2 adds two
// thirds of blue, green, red and bits 3-5 one third, as the BIOS loads them.
Rgb6 ega_colour(int index) {
    auto level = [&](int high_bit, int low_bit) {
        return static_cast<std::uint8_t>(((index >> high_bit) & 1) * 42 +
                                         ((index >> low_bit) & 1) * 21);
    };
    return {level(2, 5), level(1, 4), level(0, 3)};
}

}  // namespace

Adapter::Adapter() { reset(); }

void Adapter::reset() {
    for (int i = 0; i < text_memory_bytes; i += 2) {
        text[i] = ' ';
        text[i + 1] = 7;
    }
    // Registers 0-5 and 7 name their own DAC entries; 6 names brown (20), 8-15 name 56-63.
    static constexpr std::array<std::uint8_t, 16> standard_registers = {
        0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};
    palette_registers = standard_registers;
    for (int i = 0; i < 64; ++i) dac[i] = ega_colour(i);
    // Entries 64-255 are unused in colour text mode; keep them black.
    for (int i = 64; i < 256; ++i) dac[i] = {};
    cursor_start = 6;
    cursor_end = 7;
    cursor_column = 1;
    cursor_row = 1;
}

std::uint8_t* Adapter::cell(int column, int row) {
    if (column < 1 || column > screen_columns || row < 1 || row > screen_rows) {
        std::fprintf(stderr, "text memory: cell %d,%d is outside the screen\n", column, row);
        std::abort();
    }
    return &text[(row - 1) * bytes_per_row + (column - 1) * 2];
}

ShownCell Adapter::shown_cell(int column, int row) const {
    const int offset = (row - 1) * bytes_per_row + (column - 1) * 2;
    ShownCell cell;
    cell.character = text[offset];
    cell.attribute = text[offset + 1];
    cell.foreground = to_rgb8(colour_of_register(cell.attribute & 0x0F));
    cell.background = to_rgb8(colour_of_register((cell.attribute >> 4) & 0x07));
    cell.blink = (cell.attribute & 0x80) != 0;
    return cell;
}

KAVRO_FRAME_PATH CursorLook Adapter::cursor_look() const {
    if ((cursor_start & cursor_hide_bit) || cursor_start > cursor_end) return CursorLook::hidden;
    // The colour cell has scan lines 0-7 (16 in real VGA, scaled by the BIOS): a cursor
    // that starts in the upper half covers enough of the cell to read as a block.
    return cursor_start <= 3 ? CursorLook::block : CursorLook::underline;
}

}  // namespace platform
