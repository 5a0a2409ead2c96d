#include "platform/terminal/terminal_output.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/machine/frame_path.h"
#include "platform/terminal/signals.h"

namespace platform {

namespace {

constexpr int output_fd = 1;
constexpr std::int64_t forever = INT64_MAX;
constexpr char esc = '\x1b';
// Cancel: ends the sequence a terminal is inside of, any kind, and shows nothing.
constexpr char cancel = '\x18';

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Where a reader of bytes stands: between sequences, or inside one of a kind.
enum class Inside { nothing, escape, escape_intermediate, csi, string, string_escape, utf8 };

struct Reader {
    Inside inside = Inside::nothing;
    int utf8_left = 0;

    void take(unsigned char b) {
        switch (inside) {
            case Inside::nothing:
                if (b == esc) {
                    inside = Inside::escape;
                } else if (b >= 0xC0) {
                    utf8_left = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
                    inside = Inside::utf8;
                }
                return;
            case Inside::escape:
                if (b == '[') {
                    inside = Inside::csi;
                } else if (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X') {
                    inside = Inside::string;
                } else if (b >= 0x20 && b <= 0x2F) {
                    inside = Inside::escape_intermediate;
                } else {
                    inside = Inside::nothing;
                }
                return;
            case Inside::escape_intermediate:
                if (b < 0x20 || b > 0x2F) inside = Inside::nothing;
                return;
            case Inside::csi:
                if (b >= 0x40 && b <= 0x7E) inside = Inside::nothing;
                return;
            case Inside::string:
                if (b == '\a') inside = Inside::nothing;
                if (b == esc) inside = Inside::string_escape;
                return;
            case Inside::string_escape:
                inside = b == esc ? Inside::string_escape : Inside::nothing;
                return;
            case Inside::utf8:
                if ((b & 0xC0) != 0x80 || --utf8_left == 0) inside = Inside::nothing;
                return;
        }
    }
};

}  // namespace

std::string_view rest_of_sequence(std::string_view bytes, std::size_t cut) {
    Reader reader;
    cut = std::min(cut, bytes.size());
    for (std::size_t i = 0; i < cut; ++i) reader.take(static_cast<unsigned char>(bytes[i]));
    std::size_t end = cut;
    while (reader.inside != Inside::nothing && end < bytes.size()) {
        reader.take(static_cast<unsigned char>(bytes[end++]));
    }
    return bytes.substr(cut, end - cut);
}

KAVRO_FRAME_PATH void TerminalOutput::write_all(std::string_view bytes) {
    if (!unfinished_.empty()) {
        const std::string pending = std::move(unfinished_);
        unfinished_ = send(pending, false);
        // Still cut short: what would follow it now is not sent.
        if (!unfinished_.empty()) return;
    }
    const std::string_view left = send(bytes, false);
    if (!left.empty() && open_) {
        unfinished_ = rest_of_sequence(bytes, bytes.size() - left.size());
    }
}

void TerminalOutput::finish(std::string_view reset) {
    std::string last = std::move(unfinished_);
    unfinished_.clear();
    last.append(reset);
    if (send(last, true).empty() || !open_) return;
    // Given up on: what a pty's reader has not taken is dropped to make room (a pipe's
    // cannot be), and the reset goes after a cancel, as the sequence the reader stands in
    // may be anyone's now.
    if (tcflush(output_fd, TCOFLUSH) != 0) return;
    std::string after = {cancel};
    after.append(reset);
    send(after, true);
}

KAVRO_FRAME_PATH std::string_view TerminalOutput::send(std::string_view bytes, bool finishing) {
    // Once a signal asks the run to end, a terminal that takes nothing gets a grace period,
    // counted once, not for ever; the run's last bytes get it from the terminal's last
    // taking anything, however the run ends.
    if (give_up_ns_ == forever && signals::ending() != 0) give_up_ns_ = steady_ns() + grace_ns;
    std::int64_t quiet_since_ns = forever;
    // A wake-up taken from the pipe here is put back for the sleeper, once, on the way out.
    bool woken = false;
    while (open_ && !bytes.empty()) {
        const ssize_t n = write(output_fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            quiet_since_ns = forever;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            output_gone();  // EPIPE, EIO: the terminal is gone
            break;
        }
        const std::int64_t now = steady_ns();
        if (quiet_since_ns == forever) quiet_since_ns = now;
        std::int64_t give_up_ns = give_up_ns_;
        if (finishing) give_up_ns = std::min(give_up_ns, quiet_since_ns + grace_ns);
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
        // Acted on by the road, which then ends or stops the run with its last bytes.
        if (!finishing && (signals::stop_asked() || signals::interrupted())) break;
        if (give_up_ns_ == forever && signals::ending() != 0) {
            give_up_ns_ = steady_ns() + grace_ns;
        }
    }
    if (woken) signals::wake_sleeper();
    return bytes;
}

void TerminalOutput::output_gone() {
    open_ = false;
    unfinished_.clear();
    // Acted on at the program's next wait; a signal already on its way ends the run itself.
    signals::end_by(SIGHUP);
}

}  // namespace platform
