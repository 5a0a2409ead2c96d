/*
 * Prepares the console and answers, plays the intro, then runs the menu. The intro ends faded to
 * black, and the menu draws in that dark before fading back to saved_palette.
 */
#include "flow/entry.h"

#include "applications/answers.h"
#include "art/screens.h"
#include "console/console.h"
#include "console/dos.h"
#include "console/palette.h"
#include "flow/menu.h"

namespace {

constexpr int intro_fade_steps = 87;
constexpr unsigned intro_blank_ms = 500;
constexpr unsigned intro_hold_ms = 1000;

}  // namespace

void program_entry() {
    start_program();
    run_intro();
    run_menu();
}

void start_program() {
    start_console();
    for (int slot = 1; slot <= answer_slots; ++slot) text_clear(answers.slot(slot));
    set_text_colour(7);
    set_background(0);
}

void run_intro() {
    set_cursor_shape('C', 'O');
    // Must precede the first fade, or the colours to return to would be black.
    capture_palette(saved_palette);
    black_palette = {};
    fade_palette(black_palette, intro_fade_steps);
    clear_window();
    wait_ms(intro_blank_ms);
    // Copied while all colours are black, so the art appears only with the fade.
    copy_image_rows(intro_screen, 21);
    fade_palette(saved_palette, intro_fade_steps);
    wait_ms(intro_hold_ms);
    fade_palette(black_palette, intro_fade_steps);
}
