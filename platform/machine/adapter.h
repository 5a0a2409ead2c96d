// The colour VGA adapter in 80x25 text mode, as state: text memory, the attribute
// controller's 16 palette registers, the 256-entry DAC and the CRTC cursor registers.
// Front ends own one and show it; nothing here knows about time or terminals.
#pragma once

#include <array>
#include <cstdint>

namespace platform {

inline constexpr int screen_columns = 80;
inline constexpr int screen_rows = 25;
inline constexpr int bytes_per_row = screen_columns * 2;
inline constexpr int text_memory_bytes = screen_rows * bytes_per_row;

// A DAC entry: three 6-bit intensities, 0 to 63.
struct Rgb6 {
    std::uint8_t red = 0, green = 0, blue = 0;
    friend bool operator==(const Rgb6&, const Rgb6&) = default;
};

struct Rgb8 {
    std::uint8_t red = 0, green = 0, blue = 0;
    friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

// The DAC drives 6-bit values; scale to 8 bits rounding to nearest (21 -> 85, 63 -> 255).
constexpr std::uint8_t dac6_to_8(std::uint8_t c) {
    return static_cast<std::uint8_t>((c * 255 + 31) / 63);
}

constexpr Rgb8 to_rgb8(Rgb6 c) { return {dac6_to_8(c.red), dac6_to_8(c.green), dac6_to_8(c.blue)}; }

// Bit 5 of the cursor start register turns the cursor off.
inline constexpr std::uint8_t cursor_hide_bit = 0x20;

// One text cell as it reaches the eye: its glyph code and the colours its attribute
// resolves to through palette register and DAC.
struct ShownCell {
    std::uint8_t character = ' ';
    std::uint8_t attribute = 7;
    Rgb8 foreground, background;
    bool blink = false;
    friend bool operator==(const ShownCell&, const ShownCell&) = default;
};

enum class CursorLook { hidden, block, underline };

class Adapter {
public:
    Adapter();

    // Character then attribute for each cell, row after row (segment B800h).
    std::array<std::uint8_t, text_memory_bytes> text{};
    std::array<std::uint8_t, 16> palette_registers{};
    std::array<Rgb6, 256> dac{};

    std::uint8_t cursor_start = 6, cursor_end = 7;
    // Hardware cursor position, 1-based screen column and row.
    int cursor_column = 1, cursor_row = 1;

    // Colour text mode as the BIOS leaves it: blanks in light grey on black, the standard
    // palette register mapping and the standard VGA colours in the DAC.
    void reset();

    // The character byte of a cell, its attribute after it; 1-based. A cell outside 80x25
    // stops the process: text memory lies beside the palette and the DAC.
    std::uint8_t* cell(int column, int row);

    Rgb6 colour_of_register(int reg) const { return dac[palette_registers[reg & 15]]; }
    // Attribute bit 7 is blink, as with the BIOS default, so the background has 8 colours.
    ShownCell shown_cell(int column, int row) const;
    CursorLook cursor_look() const;
};

}  // namespace platform
