#include "platform/terminal/terminal_machine.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/dos/command_interpreter.h"
#include "platform/dos/dos_files.h"
#include "platform/machine/cp437.h"
#include "platform/machine/frame_clock.h"
#include "platform/machine/frame_path.h"
#include "platform/terminal/questions.h"
#include "platform/terminal/refusal.h"
#include "platform/terminal/signals.h"
#include "platform/terminal/size_notice.h"
#include "platform/terminal/terminal_report.h"

namespace platform {

namespace {

constexpr int input_fd = 0;
constexpr int output_fd = 1;
constexpr std::int64_t forever = Pacer::forever;
}  // namespace

TerminalMachine::TerminalMachine() : Machine(host_file_services()) {}

void TerminalMachine::restore() {
    if (!guard_.release()) return;
    output_.finish(guard_.restore_bytes());
    // Keys not read stay out of the shell: half an escape sequence there would be noise,
    // and the rest of a paste cut short by Ctrl-C would run as commands.
    drain_input();
    guard_.give_back();
}

void TerminalMachine::drain_input() {
    if (!input_open_) {
        tcflush(input_fd, TCIFLUSH);
        return;
    }
    // Until the terminal has been quiet a moment, counted from the last byte it sent (a
    // run ended long after its last key need not wait), for at most a few seconds.
    constexpr std::int64_t quiet_ns = 100'000'000;
    constexpr std::int64_t longest_ns = 3'000'000'000;
    const std::int64_t until = pacer_.now_ns() + longest_ns;
    char bytes[4096];
    while (pacer_.now_ns() < until) {
        tcflush(input_fd, TCIFLUSH);
        const std::int64_t left_ns =
            std::max<std::int64_t>(0, last_input_ns_ + quiet_ns - pacer_.now_ns());
        pollfd fd{input_fd, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>((left_ns + 999'999) / 1'000'000));
        // A key's SIGIO, sent until the terminal is given back, ends the poll early.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (fd.revents & (POLLHUP | POLLERR | POLLNVAL))) break;
        if (read(input_fd, bytes, sizeof bytes) <= 0) break;
        last_input_ns_ = pacer_.now_ns();
    }
    tcflush(input_fd, TCIFLUSH);
}

void TerminalMachine::suspend() {
    // Give the terminal back, stop as SIGTSTP would, and take it again when continued:
    // the shell's modes as they are then, the whole screen painted again, and the clock
    // moved on by the time stopped so the road goes on where it was.
    const std::int64_t stopped_at = pacer_.now_ns();
    restore();
    // SIGSTOP rather than SIGTSTP: the kernel drops SIGTSTP in an orphaned process group
    // (a program started from a script in a terminal), and the stop asked for would not
    // happen.
    std::raise(SIGSTOP);
    // Here after SIGCONT.
    signals::forget_continue();
    pacer_.resume(stopped_at);
    retake_terminal(true);
}

void TerminalMachine::retake_terminal(bool given_back) {
    // Only a terminal that was given back holds the shell's modes and flags now; read
    // while it is still the program's, they would be the raw ones, and the end would
    // leave the shell raw.
    if (given_back && !guard_.read_again()) return;
    guard_.take();
    signal_input();
    presenter_.repaint_all();
    pacer_.repaint();
    check_size();
}

void TerminalMachine::signal_input() {
    // A terminal says by SIGIO when its input has something, so that a frame's sleep
    // need not look at it when it has nothing; a door's pipe is looked at every frame.
    input_signals_ =
        input_open_ && guard_.has_modes() && signals::catch_input_signal() && guard_.signal_input();
}

KAVRO_FRAME_PATH void TerminalMachine::wait_for_retrace() {
    pacer_.screen_may_change();
    if (break_pending()) return;
    const std::int64_t frame_start = frame_start_ns(next_frame_after_ns(pacer_.now_ns()));
    run_until(frame_start, false);
    pacer_.wait_reached(frame_start);
}

ProgramResult TerminalMachine::run_program(std::string_view path, std::string_view tail) {
    act_on_signals();
    if (present()) pacer_.shown(frame_at_ns(pacer_.now_ns()));
    return run_command_interpreter(path, tail);
}

KAVRO_FRAME_PATH void TerminalMachine::wait_ms(unsigned ms) {
    pacer_.screen_may_change();
    const std::int64_t deadline =
        pacer_.program_now_ns() + static_cast<std::int64_t>(ms) * 1'000'000;
    // A wait that ends before the next frame begins needs no sleep: what the program does
    // until then shows in that frame either way, as on the VGA. The program's clock runs
    // ahead of the real one by less than a frame, and a banner's 4 ms steps cost one
    // wake-up a frame instead of one a step.
    act_on_signals();
    poll_keys();
    decoder_.expire(pacer_.real_ms(), keys_);
    present_if_due();
    if (break_pending()) return;
    if (pacer_.ends_within_frame_under_way(deadline)) {
        pacer_.wait_ended_at(deadline);
        return;
    }
    run_until(deadline, false);
    if (!break_pending()) pacer_.wait_reached(deadline);
}

KAVRO_FRAME_PATH void TerminalMachine::poll_keys() {
    // A banner asks after every step, several a frame when ahead of the clock: the
    // terminal is read at most once a frame (keys that come while it sleeps are read as
    // they come), which no one sees in a key taken a frame later.
    if (pacer_.input_due()) {
        pacer_.input_checked();
        read_keys();
    }
}

KAVRO_FRAME_PATH bool TerminalMachine::key_ready() {
    pacer_.screen_may_change();
    act_on_signals();
    poll_keys();
    decoder_.expire(pacer_.real_ms(), keys_);
    present_if_due();
    return keys_.ready();
}

std::uint8_t TerminalMachine::read_key() {
    pacer_.screen_may_change();
    run_until(forever, true);
    if (break_pending() || !keys_.ready()) return 0;
    return keys_.take();
}

void TerminalMachine::discard_keys() {
    read_keys();
    keys_.clear();
}

KAVRO_FRAME_PATH bool TerminalMachine::break_pending() const {
    return keys_.break_pressed() || signals::interrupted();
}

void TerminalMachine::tone_on(unsigned) { output_.write_all("\a"); }

void TerminalMachine::end_process(int exit_code, std::string_view message) {
    // A run error while a file is open: what was written of it goes.
    discard_unfinished_files();
    act_on_signals();
    present();
    restore();
    if (!message.empty()) {
        // From column 1 of the row below the cursor, and a line of its own.
        output_.write_all("\r\n");
        output_.write_all(message);
        output_.write_all("\r\n");
    }
    if (!setting_warning_.empty()) {
        output_.write_all(message.empty() ? "\r\n" : "");
        output_.write_all(setting_warning_);
    }
    std::exit(exit_code);
}

KAVRO_FRAME_PATH void TerminalMachine::run_until(std::int64_t deadline_ns, bool for_key) {
    for (;;) {
        act_on_signals();
        const std::int64_t now = pacer_.now_ns();
        if (answer_wait_.waiting()) {
            output_.write_all(answer_wait_.tick(now, keys_among_answers_));
            if (!answer_wait_.waiting()) settle_answers();
        }
        decoder_.expire(now / 1'000'000, keys_);
        present_if_due();
        if (break_pending()) return;
        if (for_key ? keys_.ready() : now >= deadline_ns) return;
        // Woken for a frame and shown it, with the wait ending within that frame: what the
        // program does next shows at the next frame either way, so it goes on now.
        if (!for_key && pacer_.ends_in_shown_frame(now, deadline_ns)) {
            pacer_.wait_ended_at(deadline_ns);
            return;
        }
        std::int64_t wake = pacer_.wake_for(deadline_ns);
        const std::int64_t key_deadline_ms = decoder_.deadline_ms();
        if (key_deadline_ms >= 0) wake = std::min(wake, key_deadline_ms * 1'000'000);
        if (answer_wait_.waiting()) wake = std::min(wake, answer_wait_.deadline_ns());
        sleep_until(wake, for_key);
    }
}

KAVRO_FRAME_PATH void TerminalMachine::sleep_until(std::int64_t wake_ns, bool watch_input) {
    timespec timeout{};
    const timespec* wait = pacer_.sleep_timeout(wake_ns, timeout);
    // A sleep of a frame or less (a fade's, a banner's) leaves the wake-up pipe alone: a
    // signal that comes while it sleeps ends it all the same (neither ppoll nor
    // clock_nanosleep is restarted), and one that came just before it began is acted on
    // as it ends, within the frame. A longer sleep watches the pipe too, so that such a
    // signal never waits longer than a frame.
    const bool within_frame =
        wait != nullptr && timeout.tv_sec == 0 && timeout.tv_nsec <= frame_start_ns(1);
    // Within a frame, with no key awaited, no key sequence half read and no answer to
    // come, the sleep is a plain one to the frame's start: a terminal's SIGIO ends it
    // when a key comes, and the input is read only then (a door's pipe is looked at as
    // the sleep ends). The kernel's poll of a terminal, its wait queues set up and taken
    // down and the terminal looked at twice, costs as much as the rest of such a frame.
    if (within_frame && !watch_input && decoder_.deadline_ms() < 0 && !answer_wait_.waiting()) {
        const timespec at = pacer_.monotonic_at(wake_ns);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        if (input_open_) {
            pacer_.input_checked();
            if (!input_signals_ || signals::take_input()) read_keys();
        }
        return;
    }
    pollfd fds[2] = {{input_fd, POLLIN, 0}, {signals::wake_fd(), POLLIN, 0}};
    pollfd* const first = input_open_ ? fds : fds + 1;
    const nfds_t count = (input_open_ ? 1 : 0) + (within_frame ? 0 : 1);
    const int ready = ppoll(first, count, wait, nullptr);
    // A sleep that watched the terminal checked it for keys as it woke: the banner's
    // key_ready right after needs no poll of its own in that frame.
    if (input_open_ && ready >= 0) pacer_.input_checked();
    if (ready <= 0) return;
    if (!within_frame && (fds[1].revents & POLLIN)) signals::take_wake_ups();
    if (input_open_ && fds[0].revents != 0) read_keys();
}

KAVRO_FRAME_PATH void TerminalMachine::read_keys() {
    if (!input_open_) return;
    // A terminal with nothing to read costs one poll, not a read and a poll.
    if (guard_.has_modes()) {
        pollfd fd{input_fd, POLLIN, 0};
        if (poll(&fd, 1, 0) == 0) return;
    }
    char bytes[256];
    for (;;) {
        const ssize_t n = read(input_fd, bytes, sizeof bytes);
        if (n > 0) {
            last_input_ns_ = pacer_.now_ns();
            const std::string_view read_bytes{bytes, static_cast<std::size_t>(n)};
            if (!answer_wait_.waiting()) {
                decoder_.feed(read_bytes, pacer_.real_ms(), keys_);
                continue;
            }
            // While the answers are awaited they come first; keys among them go on.
            output_.write_all(answer_wait_.feed(read_bytes, last_input_ns_, keys_among_answers_));
            if (!answer_wait_.waiting()) {
                settle_answers();
            } else {
                decoder_.feed(keys_among_answers_, pacer_.real_ms(), keys_);
                keys_among_answers_.clear();
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        // With VMIN 0 an empty read from a terminal means nothing is waiting, unless the
        // terminal is gone; from a pipe or socket it is the end of input.
        if (n == 0 && guard_.has_modes()) {
            pollfd fd{input_fd, POLLIN, 0};
            if (poll(&fd, 1, 0) == 0 || !(fd.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
        }
        // The terminal hung up: end as its hangup signal would.
        input_open_ = false;
        signals::end_by(SIGHUP);
        return;
    }
}

KAVRO_FRAME_PATH void TerminalMachine::act_on_signals() {
    if (signals::interrupted()) keys_.break_key();
    if (signals::take_resize()) check_size();
    if (signals::take_stop() && signals::ending() == 0) suspend();
    if (signals::take_continue()) {
        // Continued after a stop we did not see (SIGSTOP), or sent SIGCONT for nothing:
        // the shell may have set its own modes meanwhile; the raw ones go on again from
        // the modes found at start, and the screen is painted again.
        if (guard_.taken()) retake_terminal(false);
    }
    const int signal_number = signals::ending();
    if (signal_number == 0) return;
    discard_unfinished_files();
    restore();
    // The parent sees the signal, as if the default action had ended the process.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    _exit(128 + signal_number);
}

KAVRO_FRAME_PATH void TerminalMachine::present_if_due() {
    const std::int64_t frame = pacer_.due_frame();
    if (frame >= 0 && present()) pacer_.shown(frame);
}

void TerminalMachine::check_size() {
    const std::optional<bool> small = show_size_notice(output_, guard_.restore_bytes());
    if (!small) return;
    if (!*small) {
        // The terminal may have reflowed or cleared what it showed: paint it all again.
        presenter_.repaint_all();
        pacer_.repaint();
    }
    too_small_ = *small;
}

KAVRO_FRAME_PATH bool TerminalMachine::present() {
    if (too_small_) return false;
    settle_before_colour();
    if (keys_.take_overflow()) output_.write_all("\a");
    const std::string_view frame = presenter_.compose(adapter());
    if (frame.empty()) return false;
    output_.write_all(frame);
    return true;
}

}  // namespace platform
