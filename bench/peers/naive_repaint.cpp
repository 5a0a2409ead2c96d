// A peer of the road benchmark: the whole screen painted again at every fade step, each
// cell that shows something (a glyph, or a background that is not black) placed with its
// own cursor move and both colours in 24-bit SGR, in one write a frame.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench/peers/fade_work.h"

namespace {

char frame[64 * 1024];
std::size_t used = 0;

void append(const char* text, std::size_t size) {
    std::memcpy(frame + used, text, size);
    used += size;
}

void paint(const peer::FadeWork& work, int k) {
    used = 0;
    for (int i = 0; i < static_cast<int>(work.cells.size()); ++i) {
        const peer::Cell cell = work.cells[i];
        const platform::Rgb8 fg = work.colours[k][cell.attribute & 15];
        const platform::Rgb8 bg = work.colours[k][(cell.attribute >> 4) & 7];
        if (peer::FadeWork::blank(cell) && bg == platform::Rgb8{}) continue;
        char text[96];
        const int n =
            std::snprintf(text, sizeof text, "\x1b[%d;%dH\x1b[38;2;%d;%d;%d;48;2;%d;%d;%dm",
                          i / peer::columns + 1, i % peer::columns + 1, fg.red, fg.green, fg.blue,
                          bg.red, bg.green, bg.blue);
        append(text, static_cast<std::size_t>(n));
        char utf8[4];
        append(utf8, platform::encode_utf8(peer::FadeWork::glyph(cell), utf8));
    }
    for (std::size_t sent = 0; sent < used;) {
        const ssize_t n = write(STDOUT_FILENO, frame + sent, used - sent);
        if (n <= 0) std::exit(1);
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const peer::FadeWork work(argc, argv);
    const peer::Clock clock;
    static const char clear[] = "\x1b[?25l\x1b[2J";
    if (write(STDOUT_FILENO, clear, sizeof clear - 1) < 0) return 1;
    paint(work, 0);
    for (int k = 1; k <= peer::steps; ++k) {
        clock.sleep_until_frame(work.first_frame + k - 1);
        paint(work, k);
    }
    clock.sleep_until_frame(work.first_frame + peer::steps + 10);
    static const char restore[] = "\x1b[0m\x1b[?25h";
    return write(STDOUT_FILENO, restore, sizeof restore - 1) < 0;
}
