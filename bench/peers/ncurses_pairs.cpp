// A peer of the road benchmark: ncurses in 256 colours, a colour pair for each attribute
// of the art, every pair set again at each fade step to the nearest xterm colours of its
// foreground and background, and refresh() a frame. ncurses repaints the cells of a pair
// that changed.
#include <curses.h>
#include <locale.h>

#include "bench/peers/fade_work.h"

namespace {

void set_pairs(const peer::FadeWork& work, int k, const bool (&used)[256]) {
    int xterm[16];
    for (int r = 0; r < 16; ++r) xterm[r] = peer::nearest_xterm(work.colours[k][r]);
    for (int a = 0; a < 256; ++a) {
        if (used[a]) init_pair(static_cast<short>(a + 1), xterm[a & 15], xterm[(a >> 4) & 7]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const peer::FadeWork work(argc, argv);
    const peer::Clock clock;
    setlocale(LC_ALL, "");
    initscr();
    raw();
    noecho();
    curs_set(0);
    start_color();
    bool used[256] = {};
    for (const peer::Cell& cell : work.cells) used[cell.attribute] = true;
    set_pairs(work, 0, used);
    for (int i = 0; i < static_cast<int>(work.cells.size()); ++i) {
        const peer::Cell cell = work.cells[i];
        char utf8[5] = {};
        platform::encode_utf8(peer::FadeWork::glyph(cell), utf8);
        attr_set(A_NORMAL, static_cast<short>(cell.attribute + 1), nullptr);
        mvaddstr(i / peer::columns, i % peer::columns, utf8);
    }
    refresh();
    for (int k = 1; k <= peer::steps; ++k) {
        clock.sleep_until_frame(work.first_frame + k - 1);
        set_pairs(work, k, used);
        refresh();
    }
    clock.sleep_until_frame(work.first_frame + peer::steps + 10);
    endwin();
    return 0;
}
