// The least a program can do to show a new frame at every frame of the 70.087 Hz clock
// while it waits for a key: one ppoll on standard input that sleeps until the frame's
// start, then one write of the frame's bytes. The road benchmark runs it beside the
// program's "press any key" banner, which changes some cells at every frame, so that the
// banner's CPU can be set against what its frame rate alone costs on the same machine.
//
//     kavro-frame-floor SECONDS BYTES_PER_FRAME
//
// It ends after SECONDS, or when standard input ends or is closed.

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/machine/frame_clock.h"

namespace {

std::int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kavro-frame-floor SECONDS BYTES_PER_FRAME\n");
        return 2;
    }
    const std::int64_t seconds = std::atoll(argv[1]);
    const std::size_t bytes = std::strtoul(argv[2], nullptr, 10);
    static char frame[4096];
    if (seconds <= 0 || bytes == 0 || bytes > sizeof frame) {
        std::fprintf(stderr, "kavro-frame-floor: SECONDS above 0, BYTES_PER_FRAME 1 to %zu\n",
                     sizeof frame);
        return 2;
    }
    // Printable bytes ending in a carriage return, so that the frames overwrite one row.
    std::memset(frame, 'x', bytes);
    frame[bytes - 1] = '\r';

    const std::int64_t start = monotonic_ns();
    const std::int64_t frames = platform::frame_at_ns(seconds * 1'000'000'000);
    for (std::int64_t k = 1; k <= frames; ++k) {
        for (;;) {
            const std::int64_t left = start + platform::frame_start_ns(k) - monotonic_ns();
            if (left <= 0) break;
            const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                                static_cast<long>(left % 1'000'000'000)};
            pollfd in{STDIN_FILENO, POLLIN, 0};
            const int n = ppoll(&in, 1, &wait, nullptr);
            if (n < 0 && errno != EINTR) return 1;
            if (n > 0) {
                // A key is taken and thrown away; the end of input ends the run.
                char key[256];
                if ((in.revents & (POLLHUP | POLLERR | POLLNVAL)) ||
                    read(STDIN_FILENO, key, sizeof key) <= 0) {
                    return 0;
                }
            }
        }
        std::size_t sent = 0;
        while (sent < bytes) {
            const ssize_t n = write(STDOUT_FILENO, frame + sent, bytes - sent);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 1;
            sent += static_cast<std::size_t>(n);
        }
    }
    return 0;
}
