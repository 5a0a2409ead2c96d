/*
 * Turns window-relative positions and character codes into two-byte cells, glyph then attribute,
 * written straight into the machine's text memory. The window, cursor and attribute are shared
 * state; the first two are held in screen coordinates, so positions are converted on the way in
 * and out. put_char works on that state first and hands the machine the final cursor position once
 * per character. It, the key calls and wait_ms also check for Ctrl-Break, so they may end the
 * process instead of returning.
 */
#include "console/console.h"

#include <cstring>

#include "console/dos.h"
#include "platform/machine/machine.h"

namespace {

constexpr int columns = platform::screen_columns;
constexpr int rows = platform::screen_rows;

// Console state: the window and the cursor in screen coordinates, the text attribute.
int window_left = 1, window_top = 1, window_right = columns, window_bottom = rows;
int cursor_x = 1, cursor_y = 1;
std::uint8_t text_attribute = 7;

std::uint8_t* cell_at(int x, int y) { return platform::machine().adapter().cell(x, y); }

void show_cursor_position() { platform::machine().set_cursor_position(cursor_x, cursor_y); }

// Takes the current attribute, so clearing and scrolling fill with the present background, not the
// one the row had.
void blank_row(int y) {
    for (int x = window_left; x <= window_right; ++x) {
        std::uint8_t* cell = cell_at(x, y);
        cell[0] = ' ';
        cell[1] = text_attribute;
    }
}

void scroll_window_up() {
    const int width_bytes = (window_right - window_left + 1) * 2;
    // Rows move from the top down, so each is copied before the next step overwrites it. A one-row
    // window skips the loop and is only blanked.
    for (int y = window_top; y < window_bottom; ++y) {
        std::memmove(cell_at(window_left, y), cell_at(window_left, y + 1), width_bytes);
    }
    blank_row(window_bottom);
}

void line_feed() {
    if (cursor_y == window_bottom) {
        scroll_window_up();
    } else {
        ++cursor_y;
    }
}

void write_glyph(std::uint8_t code) {
    std::uint8_t* cell = cell_at(cursor_x, cursor_y);
    cell[0] = code;
    cell[1] = text_attribute;
    // The wrap comes as soon as the last column is filled, so a glyph in the window's bottom right
    // corner scrolls at once and the cursor stays inside the window.
    if (cursor_x == window_right) {
        cursor_x = window_left;
        line_feed();
    } else {
        ++cursor_x;
    }
}

}  // namespace

void start_console() {
    window_left = 1;
    window_top = 1;
    window_right = columns;
    window_bottom = rows;
    cursor_x = 1;
    cursor_y = 1;
    text_attribute = 7;
    show_cursor_position();
}

void set_window(int left, int top, int right, int bottom) {
    if (left < 1 || top < 1 || right > columns || bottom > rows || left > right || top > bottom) {
        return;
    }
    window_left = left;
    window_top = top;
    window_right = right;
    window_bottom = bottom;
    cursor_x = left;
    cursor_y = top;
    show_cursor_position();
}

void clear_window() {
    for (int y = window_top; y <= window_bottom; ++y) blank_row(y);
    cursor_x = window_left;
    cursor_y = window_top;
    show_cursor_position();
}

void move_cursor(int column, int row) {
    // With the window's left edge at 10, column 5 is screen column 14; cursor_column turns 14 back
    // into 5.
    const int x = window_left + column - 1, y = window_top + row - 1;
    if (column < 1 || row < 1 || x > window_right || y > window_bottom) return;
    cursor_x = x;
    cursor_y = y;
    show_cursor_position();
}

int cursor_column() { return cursor_x - window_left + 1; }
int cursor_row() { return cursor_y - window_top + 1; }

void set_text_colour(int colour) {
    // Bits 4-6, the background, stay and bit 7 is cleared: 0x1F with colour 4 becomes 0x14.
    text_attribute = static_cast<std::uint8_t>((text_attribute & 0x70) | (colour & 0x0F));
}

void set_background(int colour) {
    text_attribute = static_cast<std::uint8_t>((text_attribute & 0x0F) | ((colour & 0x07) << 4));
}

void put_char(std::uint8_t code) {
    check_break();
    switch (code) {
        case 7:
            platform::machine().tone_on(800);
            platform::machine().tone_off();
            break;
        case 8:
            // Only the cursor moves: the cell keeps its glyph, and at the window's left edge
            // nothing happens.
            if (cursor_x > window_left) --cursor_x;
            break;
        case 10: line_feed(); break;
        case 13: cursor_x = window_left; break;
        default: write_glyph(code); break;
    }
    show_cursor_position();
}

void put_text(std::string_view text) {
    for (char c : text) put_char(static_cast<std::uint8_t>(c));
}

void put_line_end() {
    put_char(13);
    put_char(10);
}

void wait_ms(unsigned ms) {
    platform::machine().wait_ms(ms);
    check_break();
}

void tone_on(unsigned hz) { platform::machine().tone_on(hz); }

void tone_off() { platform::machine().tone_off(); }

std::uint8_t get_key() {
    check_break();
    const std::uint8_t code = platform::machine().read_key();
    // A Ctrl-Break that came during the wait ends the program here, before the caller can act on
    // the code.
    check_break();
    return code;
}

bool key_ready() {
    check_break();
    return platform::machine().key_ready();
}

void copy_image_rows(const ScreenImage& image, int rows_to_copy) {
    // Never more rows than the image holds or the screen has: past them lie the palette
    // and the DAC.
    if (rows_to_copy > image.rows) rows_to_copy = image.rows;
    if (rows_to_copy > image_max_rows) rows_to_copy = image_max_rows;
    if (rows_to_copy > rows) rows_to_copy = rows;
    if (rows_to_copy <= 0) return;
    // Bypasses the window, and leaves the cursor and attribute as they were.
    std::memcpy(platform::machine().text_memory(), image.cells,
                static_cast<std::size_t>(rows_to_copy) * image_row_bytes);
}

WindowBounds current_window() { return {window_left, window_top, window_right, window_bottom}; }

std::uint8_t current_attribute() { return text_attribute; }
