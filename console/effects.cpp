#include "console/effects.h"

#include <cstdint>

#include "art/texts.h"
#include "console/console.h"
#include "console/palette.h"

namespace {

constexpr unsigned flash_step_ms = 100;
constexpr unsigned marquee_character_ms = 4;
constexpr int rise_start_row = 20;
constexpr int credit_max_letters = 100;

}  // namespace

void write_flash(std::string_view text) {
    const int column = cursor_column(), row = cursor_row();
    set_text_colour(8);
    put_text(text);
    move_cursor(column, row);
    set_text_colour(7);
    wait_ms(flash_step_ms);
    put_text(text);
    move_cursor(column, row);
    set_text_colour(15);
    wait_ms(flash_step_ms);
    put_text(text);
}

void wait_key_marquee(int column, int row) {
    set_cursor_shape('c', 'o');
    move_cursor(column, row);
    std::size_t i = 0;
    // Only whether the counter is odd matters; it runs on from pass to pass, so with the
    // banner's odd length the colours swap on every pass.
    bool odd = true;
    for (;;) {
        set_text_colour(odd ? 15 : 7);
        put_char(static_cast<std::uint8_t>(any_key_banner[i]));
        wait_ms(marquee_character_ms);
        odd = !odd;
        if (++i == any_key_banner.size()) {
            i = 0;
            move_cursor(column, row);
        }
        if (key_ready()) break;
    }
    if (get_key() == key_extended) get_key();
}

void rise_credit(std::string_view text, unsigned delay_ms, int target_row) {
    // What no caller passes is made safe: a text cut to what fits, a target the letters
    // can reach.
    const WindowBounds window = current_window();
    const int width = window.right - window.left + 1;
    const int height = window.bottom - window.top + 1;
    int n = static_cast<int>(text.size());
    if (n > credit_max_letters) n = credit_max_letters;
    if (n > width - 1) n = width - 1;
    if (height < rise_start_row) return;
    if (target_row < 1) target_row = 1;
    if (target_row >= rise_start_row) target_row = rise_start_row - 1;

    // White between the ends; later ranges win where they overlap (texts of 4 to 7
    // letters), so from 9 letters on letters 5 to n - 4 stay white.
    std::uint8_t colour[credit_max_letters + 1];
    auto assign = [&](int first, int last, std::uint8_t c) {
        for (int i = first; i <= last; ++i) {
            if (i >= 1 && i <= n) colour[i] = c;
        }
    };
    assign(1, n, 15);
    assign(1, 2, 4);
    assign(3, 4, 12);
    assign(n - 3, n - 2, 12);
    assign(n - 1, n, 4);

    for (int i = 1; i <= n; ++i) {
        const auto letter = static_cast<std::uint8_t>(text[i - 1]);
        move_cursor(i, rise_start_row);
        do {
            const int row = cursor_row();
            set_text_colour(colour[i]);
            put_char(letter);
            move_cursor(i, row - 1);
            put_char(letter);
            move_cursor(i, row);
            put_char(' ');
            move_cursor(i, row - 1);
            wait_ms(delay_ms);
        } while (cursor_row() != target_row);
    }
}
