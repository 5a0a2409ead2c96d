#include "console/field_input.h"

#include <cstdint>

#include "console/console.h"

namespace {

constexpr unsigned beep_hz = 400;
constexpr unsigned empty_backspace_beep_ms = 40;
constexpr unsigned full_field_beep_ms = 30;
// Kept out of answers, which go into the application file byte for byte: Ctrl-Z ends a
// text file for DOS readers (TYPE, EDIT), so the rest of the application would be lost
// to them, and Ctrl-J would split one line of the file into two. Other control codes are
// taken as the PC took them.
constexpr std::uint8_t key_ctrl_j = 10;
constexpr std::uint8_t key_ctrl_z = 26;

void beep(unsigned ms) {
    tone_on(beep_hz);
    wait_ms(ms);
    tone_off();
}

}  // namespace

void read_field(int limit, int column, int row, Text& answer) {
    // The field holds limit + 1 characters, and so does an answer: no more than 255.
    if (limit > text_capacity - 1) limit = text_capacity - 1;
    move_cursor(column, row);
    text_clear(answer);
    int n = 0;
    for (;;) {
        const std::uint8_t key = get_key();
        if (key == key_extended) {
            // Its scan code follows; an arrow or F1 must not type a letter.
            get_key();
        } else if (key == key_backspace) {
            if (n == 0) {
                beep(empty_backspace_beep_ms);
                set_text_colour(8);
                move_cursor(column, row);
                put_char('.');
                move_cursor(column, row);
                set_text_colour(7);
            } else {
                set_text_colour(8);
                put_text("\b.\b");
                set_text_colour(7);
                --n;
                answer.length = static_cast<std::uint8_t>(n);
            }
        } else if (key == key_escape) {
            text_clear(answer);
            return;
        } else if (key == key_enter) {
            break;
        } else if (n > limit || key == key_ctrl_j || key == key_ctrl_z) {
            beep(full_field_beep_ms);
        } else {
            put_char(key);
            answer.chars[answer.length++] = static_cast<char>(key);
            ++n;
        }
    }
    move_cursor(column + n, row);
    for (; n < limit + 1; ++n) put_char(' ');
}
