/*
 * Draws the banded title, fades it in, lets the credit rise and ends the process. It expects a
 * screen already faded to black and saved_palette holding the colours to return to, as run_menu
 * and package_application leave them.
 */
#include "flow/exit_screen.h"

#include <string_view>

#include "console/console.h"
#include "console/dos.h"
#include "console/effects.h"
#include "console/palette.h"
#include "console/text.h"
#include "settings.h"

namespace {

constexpr std::string_view title_line_1 = "KAVRO APPLICATION GENERATER";
constexpr std::string_view title_line_2 = "COMPILED [12/28/93]";
constexpr std::string_view credit_prefix = "Coded By ";
constexpr int fade_steps = 87;
constexpr unsigned credit_step_ms = 5;
constexpr int credit_row = 5;

// Two red, two light red, white up to the last four, two light red, two red.
void put_banded(std::string_view text) {
    const int n = static_cast<int>(text.size());
    for (int i = 0; i < n; ++i) {
        int colour = 15;
        // The outer pair is tested first because the next test covers it too. For 27 characters,
        // 0, 1, 25 and 26 are red, 2, 3, 23 and 24 light red.
        if (i < 2 || i >= n - 2) {
            colour = 4;
        } else if (i < 4 || i >= n - 4) {
            colour = 12;
        }
        set_text_colour(colour);
        put_char(static_cast<std::uint8_t>(text[i]));
    }
}

}  // namespace

void show_exit_screen(int exit_code, std::string_view notice) {
    set_window(1, 1, 80, 25);
    clear_window();
    put_banded(title_line_1);
    put_line_end();
    put_banded(title_line_2);
    put_line_end();
    fade_palette(saved_palette, fade_steps);

    Text credit;
    text_assign(credit, credit_prefix);
    text_append(credit, author_credit);
    rise_credit(text_view(credit), credit_step_ms, credit_row);

    // The intro turned the cursor off.
    set_cursor_shape('C', 'S');
    put_line_end();
    end_process(exit_code, notice);
}
