#include "flow/menu.h"

#include <cstdint>

#include "applications/info_pages.h"
#include "art/screens.h"
#include "art/texts.h"
#include "console/console.h"
#include "console/palette.h"
#include "flow/exit_screen.h"

namespace {

constexpr unsigned blank_ms = 500;
constexpr int fade_steps = 87;
constexpr std::uint8_t check_mark = 251;

}  // namespace

void draw_menu_mark(int item, bool shown) {
    move_cursor(menu_item_x[item] + 1, menu_item_y[item]);
    if (shown) {
        set_text_colour(11);
    } else {
        set_text_colour(0);
        set_background(0);
    }
    put_char(check_mark);
}

void run_menu() {
    clear_window();
    wait_ms(blank_ms);
    copy_image_rows(menu_screen, 16);
    for (int item = 1; item <= menu_item_count; ++item) {
        move_cursor(menu_item_x[item], menu_item_y[item]);
        put_text(menu_items[item]);
        put_line_end();
    }
    fade_palette(saved_palette, fade_steps);
    for (int item = 1; item <= menu_item_count; ++item) draw_menu_mark(item, false);

    // An extended key arrives as 0 and then its scan code: the 0 changes nothing, and the
    // scan code is read as a key of its own, so the letters H and P move the mark too.
    int selection = 1;
    for (;;) {
        draw_menu_mark(selection, true);
        const std::uint8_t key = get_key();
        draw_menu_mark(selection, false);
        if (key == scan_up) --selection;
        if (key == scan_down) ++selection;
        if (selection < 1) selection = 1;
        if (selection > menu_item_count) selection = menu_item_count;
        if (key == key_escape) {
            capture_palette(saved_palette);
            fade_palette(black_palette, fade_steps);
            show_exit_screen();
        }
        if (key == key_enter) {
            switch (selection) {
                case 1: show_courier_info();
                case 2: show_distro_info();
                default: show_group_info();
            }
        }
    }
}
