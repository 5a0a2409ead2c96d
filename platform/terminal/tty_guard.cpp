#include "platform/terminal/tty_guard.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/dos/dos_files.h"

namespace platform {

namespace {

constexpr int input_fd = 0;
constexpr int output_fd = 1;

// What a fatal signal's handler needs to give the terminal back with async-signal-safe
// calls alone, prepared while the terminal is taken.
struct Emergency {
    volatile std::sig_atomic_t armed = 0;
    bool has_modes = false;
    termios modes{};
    int input_flags = -1;
    int output_flags = 0;
    volatile std::sig_atomic_t input_signals = 0;
    char restore[1024] = {};
    std::size_t restore_length = 0;
};
Emergency emergency;

// The machine holding the terminal, for the exit and terminate safety nets.
void (*holder_give_back)(void*) = nullptr;
void* holder = nullptr;

void restore_at_exit() {
    if (holder_give_back != nullptr) holder_give_back(holder);
}

std::terminate_handler previous_terminate = nullptr;

void restore_on_terminate() {
    discard_unfinished_files();
    restore_at_exit();
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

}  // namespace

bool TtyGuard::read_modes(bool input_is_terminal) {
    has_modes_ = input_is_terminal && tcgetattr(input_fd, &saved_modes_) == 0;
    return has_modes_;
}

void TtyGuard::keep_flags(bool with_input) {
    input_flags_ = with_input ? fcntl(input_fd, F_GETFL) : -1;
    output_flags_ = fcntl(output_fd, F_GETFL);
}

bool TtyGuard::read_again() {
    if (has_modes_ && tcgetattr(input_fd, &saved_modes_) != 0) return false;
    if (input_flags_ >= 0) input_flags_ = fcntl(input_fd, F_GETFL);
    output_flags_ = fcntl(output_fd, F_GETFL);
    return true;
}

void TtyGuard::take() {
    // Raw input: keys as bytes at once, no echo, Ctrl-C/Ctrl-Z/Ctrl-S as bytes. Reads
    // never block (VMIN 0): poll says when there is something. Output modes stay as they
    // were.
    termios raw = saved_modes_;
    raw.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | INPCK);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    emergency.has_modes = has_modes_;
    emergency.modes = saved_modes_;
    emergency.input_flags = input_flags_;
    emergency.output_flags = output_flags_;
    emergency.armed = 1;
    taken_ = true;
    if (has_modes_) tcsetattr(input_fd, TCSANOW, &raw);
    if (input_flags_ >= 0) fcntl(input_fd, F_SETFL, input_flags_ | O_NONBLOCK);
    // Writes never block either, so a stalled terminal cannot hold up a signal's ending.
    if (output_flags_ >= 0) fcntl(output_fd, F_SETFL, output_flags_ | O_NONBLOCK);
}

bool TtyGuard::release() {
    if (!taken_) return false;
    taken_ = false;
    return true;
}

namespace {

// The terminal's input no longer sends SIGIO; async-signal-safe.
void stop_input_signals() {
    const int flags = fcntl(input_fd, F_GETFL);
    if (flags >= 0) fcntl(input_fd, F_SETFL, flags & ~O_ASYNC);
}

}  // namespace

bool TtyGuard::signal_input() {
    if (!has_modes_ || !taken_) return false;
    const int flags = fcntl(input_fd, F_GETFL);
    // The reason comes with each signal (F_SETSIG), so one sent by someone else is told apart.
    if (flags < 0 || fcntl(input_fd, F_SETOWN, getpid()) != 0 ||
        fcntl(input_fd, F_SETSIG, SIGIO) != 0 || fcntl(input_fd, F_SETFL, flags | O_ASYNC) != 0) {
        return false;
    }
    input_signals_ = true;
    emergency.input_signals = 1;
    return true;
}

void TtyGuard::give_back() {
    if (input_signals_) {
        emergency.input_signals = 0;
        stop_input_signals();
        input_signals_ = false;
    }
    if (has_modes_) tcsetattr(input_fd, TCSANOW, &saved_modes_);
    if (input_flags_ >= 0) fcntl(input_fd, F_SETFL, input_flags_);
    if (output_flags_ >= 0) fcntl(output_fd, F_SETFL, output_flags_);
    emergency.armed = 0;
}

void TtyGuard::set_restore_bytes(std::string_view bytes) {
    // Room for any palette's restore taken the first time: a run may settle its colours,
    // and so what gives them back, after its first frame.
    restore_bytes_.reserve(1024);
    restore_bytes_.assign(bytes);
    const std::size_t length = std::min(restore_bytes_.size(), sizeof emergency.restore);
    std::copy_n(restore_bytes_.data(), length, emergency.restore);
    emergency.restore_length = length;
}

void TtyGuard::on_exit_call(void (*give_back_all)(void*), void* context) {
    holder_give_back = give_back_all;
    holder = context;
    std::atexit(restore_at_exit);
    previous_terminate = std::set_terminate(restore_on_terminate);
}

void TtyGuard::restore_in_emergency() {
    // A file being written when the process dies leaves no temporary beside its name.
    discard_unfinished_files();
    if (!emergency.armed) return;
    emergency.armed = 0;
    if (emergency.input_signals) stop_input_signals();
    if (emergency.input_flags >= 0) fcntl(input_fd, F_SETFL, emergency.input_flags);
    // Written while the output cannot block: a stalled terminal must not hold up a fault.
    // A frame cut short leaves its reader inside a sequence, which CAN ends; a terminal too
    // full to take the reset has what it has not read dropped first.
    static constexpr char cancel = '\x18';
    const auto restore_length = static_cast<ssize_t>(emergency.restore_length);
    if (write(output_fd, &cancel, 1) != 1 ||
        write(output_fd, emergency.restore, emergency.restore_length) != restore_length) {
        if (tcflush(output_fd, TCOFLUSH) == 0 && write(output_fd, &cancel, 1) == 1) {
            [[maybe_unused]] const ssize_t n =
                write(output_fd, emergency.restore, emergency.restore_length);
        }
    }
    fcntl(output_fd, F_SETFL, emergency.output_flags);
    if (emergency.has_modes) tcsetattr(input_fd, TCSANOW, &emergency.modes);
}

}  // namespace platform
