/*
 * Sends the terminal its start questions and gathers the replies by polling standard input until
 * AnswerWait has what it needs, the deadline passes or a signal asks for an end. Bytes read go
 * into the wait, which keeps typed keys apart and hands back any bytes to send next.
 */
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

}  // namespace

AnswerWait begin_questions(bool through_screen, TerminalOutput& output, std::int64_t asked_ns) {
    output.write_all(through_screen ? terminal_questions_through_screen : terminal_questions);
    return AnswerWait(through_screen, asked_ns);
}

AnswerReader ask_terminal(bool through_screen, TerminalOutput& output, std::string& keys) {
    AnswerWait wait = begin_questions(through_screen, output, steady_ns());
    // A signal that comes meanwhile is acted on once the terminal is set up: the sleeper
    // is woken again then.
    bool woken = false;
    char bytes[512];
    while (wait.waiting() && signals::ending() == 0 && !signals::interrupted()) {
        // Worked out anew on each pass, since feed moves the deadline on when it starts the
        // palette check.
        const std::int64_t left_ns = wait.deadline_ns() - steady_ns();
        if (left_ns <= 0) break;
        pollfd fds[2] = {{input_fd, POLLIN, 0}, {signals::wake_fd(), POLLIN, 0}};
        const timespec timeout{static_cast<time_t>(left_ns / 1'000'000'000),
                               static_cast<long>(left_ns % 1'000'000'000)};
        // A timeout or an interrupted poll goes back to the loop's tests. After a wake-up only the
        // input is polled.
        if (ppoll(fds, woken ? 1 : 2, &timeout, nullptr) <= 0) continue;
        if (!woken && (fds[1].revents & POLLIN)) {
            signals::take_wake_ups();
            woken = true;
            continue;
        }
        if (!(fds[0].revents & POLLIN)) break;
        const ssize_t n = read(input_fd, bytes, sizeof bytes);
        if (n > 0) {
            output.write_all(wait.feed({bytes, static_cast<std::size_t>(n)}, steady_ns(), keys));
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    // Sets the palette entry back if the check had begun, and passes an unfinished sequence on as
    // keys.
    output.write_all(wait.end(keys));
    if (woken) signals::wake_sleeper();
    return wait.reader();
}

}  // namespace platform
