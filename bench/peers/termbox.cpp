// A peer of the road benchmark: termbox in its 256-colour output (or, built with
// EIGHT_COLOURS, its normal one: eight colours, bold for the bright foregrounds), every
// cell given its glyph and the nearest colours of the fade step, and tb_present() a frame,
// which writes the cells that changed.
#include <termbox.h>

#include "bench/peers/fade_work.h"

namespace {

#ifdef EIGHT_COLOURS
constexpr int output_mode = TB_OUTPUT_NORMAL;
// The nearest of the eight colours (at the VGA's levels, bright ones bold), by distance in
// RGB: termbox's colour number, with TB_BOLD where bright.
std::uint16_t terminal_colour(platform::Rgb8 c, bool foreground) {
    int best = 0;
    long best_distance = -1;
    for (int i = 0; i < (foreground ? 16 : 8); ++i) {
        const int on = i >= 8 ? 255 : 170, off = i >= 8 ? 85 : 0;
        const int r = (i & 1) ? on : off, g = (i & 2) ? on : off, b = (i & 4) ? on : off;
        const long d = long(r - c.red) * (r - c.red) + long(g - c.green) * (g - c.green) +
                       long(b - c.blue) * (b - c.blue);
        if (best_distance < 0 || d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return static_cast<std::uint16_t>((TB_BLACK + (best & 7)) | (best >= 8 ? TB_BOLD : 0));
}
#else
constexpr int output_mode = TB_OUTPUT_256;
std::uint16_t terminal_colour(platform::Rgb8 c, bool) {
    return static_cast<std::uint16_t>(peer::nearest_xterm(c));
}
#endif

void draw(const peer::FadeWork& work, int k) {
    std::uint16_t foreground[16], background[8];
    for (int r = 0; r < 16; ++r) foreground[r] = terminal_colour(work.colours[k][r], true);
    for (int r = 0; r < 8; ++r) background[r] = terminal_colour(work.colours[k][r], false);
    for (int i = 0; i < static_cast<int>(work.cells.size()); ++i) {
        const peer::Cell cell = work.cells[i];
        tb_change_cell(i % peer::columns, i / peer::columns, peer::FadeWork::glyph(cell),
                       foreground[cell.attribute & 15], background[(cell.attribute >> 4) & 7]);
    }
    tb_present();
}

}  // namespace

int main(int argc, char** argv) {
    const peer::FadeWork work(argc, argv);
    const peer::Clock clock;
    if (tb_init() < 0) return 1;
    tb_select_output_mode(output_mode);
    tb_set_cursor(TB_HIDE_CURSOR, TB_HIDE_CURSOR);
    draw(work, 0);
    for (int k = 1; k <= peer::steps; ++k) {
        clock.sleep_until_frame(work.first_frame + k - 1);
        draw(work, k);
    }
    clock.sleep_until_frame(work.first_frame + peer::steps + 10);
    tb_shutdown();
    return 0;
}
