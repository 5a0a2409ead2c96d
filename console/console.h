// The text console: a window on the 80x25 screen, a cursor, colours, writing with wrap
// and scroll, the keyboard, millisecond waits and the speaker. Positions are 1-based and
// relative to the window; the console writes straight into text memory.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/screen_image.h"
#include "platform/machine/keyboard.h"

// Whole-screen window, cursor at (1,1), light grey on black.
void start_console();

// Later positions, clearing, wrapping and scrolling stay inside the window, given in
// screen coordinates; the cursor goes to its (1,1). An impossible window is ignored.
void set_window(int left, int top, int right, int bottom);
void clear_window();
// Window-relative; a position outside the window is ignored.
void move_cursor(int column, int row);
int cursor_column();
int cursor_row();

void set_text_colour(int colour);
void set_background(int colour);

// Written at the cursor in the current colours, wrapping at the window's right edge and
// scrolling at its bottom. 7 rings, 8 steps back, 10 goes down, 13 goes to column 1;
// every other code shows its glyph.
void put_char(std::uint8_t code);
void put_text(std::string_view text);
void put_line_end();

void wait_ms(unsigned ms);
void tone_on(unsigned hz);
void tone_off();

// Key codes as get_key gives them. An extended key is key_extended, then its scan code.
inline constexpr std::uint8_t key_extended = platform::extended_key_code;
inline constexpr std::uint8_t key_backspace = 8;
inline constexpr std::uint8_t key_enter = 13;
inline constexpr std::uint8_t key_escape = 27;
inline constexpr std::uint8_t scan_up = platform::scan::up;
inline constexpr std::uint8_t scan_down = platform::scan::down;

// Waits for a key; an extended key gives 0 and its scan code at the next call.
std::uint8_t get_key();
// True when a key is waiting; the key stays waiting.
bool key_ready();

// Rows 1 to rows of the image go byte for byte into screen rows 1 to rows.
void copy_image_rows(const ScreenImage& image, int rows);

// Where the console's window stands, in screen coordinates.
struct WindowBounds {
    int left, top, right, bottom;
};
WindowBounds current_window();
std::uint8_t current_attribute();
