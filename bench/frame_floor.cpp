// The least a program can do to show a new frame at every frame of the 70.087 Hz clock:
// one ppoll on standard input that sleeps until the frame's start, then one write of the
// frame's bytes. The road benchmark runs it beside the program, so that what the program
// spends can be set against what its frame rate and its bytes alone cost on the same
// machine at the same moment.
//
//     kavro-frame-floor SECONDS BYTES_PER_FRAME
//     kavro-frame-floor --replay FILE
//
// The first form writes BYTES_PER_FRAME at every frame for SECONDS, beside the "press any
// key" banner, which changes some cells at every frame. The second wakes at every frame
// from the first to the last FILE names and writes each frame's bytes as recorded from
// the program (a fade): FILE holds records of a frame number and a length, each 4 bytes
// little-endian, then that many bytes; frame numbers count from the floor's start, as
// the program's count from its first frame.
//
// It ends a few frames after its last frame, or when standard input ends or is closed.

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

// Sleeps in ppoll on standard input until deadline; false when input ended.
bool sleep_until(std::int64_t deadline) {
    for (;;) {
        const std::int64_t left = deadline - monotonic_ns();
        if (left <= 0) return true;
        const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                            static_cast<long>(left % 1'000'000'000)};
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int n = ppoll(&in, 1, &wait, nullptr);
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) {
            // A key is taken and thrown away; the end of input ends the run.
            char key[256];
            if ((in.revents & (POLLHUP | POLLERR | POLLNVAL)) ||
                read(STDIN_FILENO, key, sizeof key) <= 0) {
                return false;
            }
        }
    }
}

bool write_all(const char* bytes, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = write(STDOUT_FILENO, bytes + sent, size - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The recorded frames, read whole before the clock starts.
constexpr std::size_t most_frames = 4096;
constexpr std::size_t most_bytes = 8 << 20;
struct Recorded {
    std::uint32_t frame, length;
    std::size_t offset;
};
Recorded recorded[most_frames];
char recorded_bytes[most_bytes];

std::uint32_t little_endian(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

int replay(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::perror(path);
        return 2;
    }
    std::size_t count = 0, used = 0;
    unsigned char head[8];
    while (std::fread(head, 1, 8, file) == 8) {
        const std::uint32_t frame = little_endian(head), length = little_endian(head + 4);
        if (count == most_frames || length > most_bytes - used ||
            std::fread(recorded_bytes + used, 1, length, file) != length ||
            (count > 0 && frame <= recorded[count - 1].frame)) {
            std::fprintf(stderr, "kavro-frame-floor: %s: not a recording it can replay\n", path);
            return 2;
        }
        recorded[count++] = {frame, length, used};
        used += length;
    }
    std::fclose(file);
    if (count == 0) return 0;
    const std::int64_t start = monotonic_ns();
    // Asleep until the frame before the first, then awake at every frame to the last.
    std::size_t next = 0;
    for (std::int64_t k = recorded[0].frame; next < count; ++k) {
        if (!sleep_until(start + platform::frame_start_ns(k))) return 0;
        if (recorded[next].frame != k) continue;
        if (!write_all(recorded_bytes + recorded[next].offset, recorded[next].length)) return 1;
        ++next;
    }
    // Alive a few frames more, asleep, for whoever counts its CPU to the fade's end.
    sleep_until(start + platform::frame_start_ns(recorded[count - 1].frame + 4));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--replay") == 0) return replay(argv[2]);
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: kavro-frame-floor SECONDS BYTES_PER_FRAME\n"
                     "       kavro-frame-floor --replay FILE\n");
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
        if (!sleep_until(start + platform::frame_start_ns(k))) return 0;
        if (!write_all(frame, bytes)) return 1;
    }
    return 0;
}
