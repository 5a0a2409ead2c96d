// A peer of the road benchmark: ncurses changing the terminal's 16 palette entries with
// init_color, as the VGA's fades did: the cells keep colour pairs of entries 0-15, and
// each fade step sets the 16 entries, then refresh() a frame.
#include <curses.h>
#include <locale.h>

#include "bench/peers/fade_work.h"

namespace {

void set_colours(const peer::FadeWork& work, int k) {
    for (int r = 0; r < 16; ++r) {
        const platform::Rgb8 c = work.colours[k][r];
        init_color(static_cast<short>(peer::ansi_index(r)), static_cast<short>(c.red * 1000 / 255),
                   static_cast<short>(c.green * 1000 / 255),
                   static_cast<short>(c.blue * 1000 / 255));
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
    set_colours(work, 0);
    for (int i = 0; i < static_cast<int>(work.cells.size()); ++i) {
        const peer::Cell cell = work.cells[i];
        const int a = cell.attribute;
        init_pair(static_cast<short>(a + 1), static_cast<short>(peer::ansi_index(a & 15)),
                  static_cast<short>(peer::ansi_index((a >> 4) & 7)));
        char utf8[5] = {};
        platform::encode_utf8(peer::FadeWork::glyph(cell), utf8);
        attr_set(A_NORMAL, static_cast<short>(a + 1), nullptr);
        mvaddstr(i / peer::columns, i % peer::columns, utf8);
    }
    refresh();
    for (int k = 1; k <= peer::steps; ++k) {
        clock.sleep_until_frame(work.first_frame + k - 1);
        set_colours(work, k);
        refresh();
    }
    clock.sleep_until_frame(work.first_frame + peer::steps + 10);
    endwin();
    return 0;
}
