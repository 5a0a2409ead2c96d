#include "platform/terminal/terminal_output.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/machine/frame_path.h"
#include "platform/terminal/signals.h"

namespace platform {

namespace {

constexpr int output_fd = 1;
constexpr std::int64_t forever = INT64_MAX;

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

KAVRO_FRAME_PATH void TerminalOutput::write_all(std::string_view bytes) {
    // Once a signal asks the run to end, a terminal that takes nothing gets a short grace
    // period, not for ever.
    constexpr std::int64_t grace_ns = 500'000'000;
    std::int64_t give_up_ns = signals::ending() != 0 ? steady_ns() + grace_ns : forever;
    // A wake-up taken from the pipe here is put back for the sleeper, once, on the way out.
    bool woken = false;
    while (open_ && !bytes.empty()) {
        const ssize_t n = write(output_fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            output_gone();  // EPIPE, EIO: the terminal is gone
            break;
        }
        const std::int64_t now = steady_ns();
        if (now >= give_up_ns) break;
        // Wait for the terminal to take more, or for a signal.
        pollfd fds[2] = {{output_fd, POLLOUT, 0}, {signals::wake_fd(), POLLIN, 0}};
        const std::int64_t wait_ns = give_up_ns == forever ? 100'000'000 : give_up_ns - now;
        const timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000),
                               static_cast<long>(wait_ns % 1'000'000'000)};
        ppoll(fds, woken ? 1 : 2, &timeout, nullptr);
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            output_gone();
            break;
        }
        if (!woken && (fds[1].revents & POLLIN)) {
            signals::take_wake_ups();
            woken = true;
        }
        if (signals::stop_asked() || signals::interrupted()) break;  // acted on by the road
        if (signals::ending() != 0 && give_up_ns == forever) give_up_ns = steady_ns() + grace_ns;
    }
    if (woken) signals::wake_sleeper();
}

void TerminalOutput::output_gone() {
    open_ = false;
    // Acted on at the program's next wait; a signal already on its way ends the run itself.
    signals::end_by(SIGHUP);
}

}  // namespace platform
