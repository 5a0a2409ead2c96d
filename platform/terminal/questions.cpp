#include "platform/terminal/questions.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/terminal/signals.h"

namespace platform {

namespace {

constexpr int input_fd = 0;

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads answers until the device attributes awaited come, or the wait is over.
void read_answers(AnswerReader& reader, std::string& keys, bool& woken) {
    const std::int64_t deadline_ns = steady_ns() + answer_timeout_ms * 1'000'000;
    char bytes[512];
    while (!reader.done() && signals::ending() == 0 && !signals::interrupted()) {
        const std::int64_t left_ns = deadline_ns - steady_ns();
        if (left_ns <= 0) break;
        pollfd fds[2] = {{input_fd, POLLIN, 0}, {signals::wake_fd(), POLLIN, 0}};
        const timespec timeout{static_cast<time_t>(left_ns / 1'000'000'000),
                               static_cast<long>(left_ns % 1'000'000'000)};
        if (ppoll(fds, woken ? 1 : 2, &timeout, nullptr) <= 0) continue;
        if (!woken && (fds[1].revents & POLLIN)) {
            // A signal, acted on once the terminal is set up: the sleeper is woken again.
            signals::take_wake_ups();
            woken = true;
            continue;
        }
        if (!(fds[0].revents & POLLIN)) break;
        const ssize_t n = read(input_fd, bytes, sizeof bytes);
        if (n > 0) reader.feed({bytes, static_cast<std::size_t>(n)}, keys);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
}

}  // namespace

AnswerReader ask_terminal(bool through_screen, TerminalOutput& output, std::string& keys) {
    output.write_all(through_screen ? terminal_questions_through_screen : terminal_questions);
    AnswerReader reader;
    bool woken = false;
    read_answers(reader, keys, woken);
    // A terminal that reports its whole palette may still show its theme's colours
    // whatever is set (konsole, PuTTY): one entry is set a shade off and read back, then
    // set as it was.
    const bool check = reader.done() && reader.answers().palette_complete();
    if (check) {
        const Rgb8 reported = reader.answers().palette[palette_check_entry];
        output.write_all(palette_check_question(palette_check_colour(reported), through_screen));
        reader.expect_palette_check();
        read_answers(reader, keys, woken);
        output.write_all(palette_check_undo(reported, through_screen));
    }
    if (woken) signals::wake_sleeper();
    reader.finish(keys);
    return reader;
}

}  // namespace platform
