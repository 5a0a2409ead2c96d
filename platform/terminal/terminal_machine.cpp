#include "platform/terminal/terminal_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <utility>

#include "platform/dos/command_interpreter.h"
#include "platform/dos/dos_files.h"
#include "platform/machine/frame_clock.h"
#include "platform/terminal/terminal_report.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace platform {

namespace {

constexpr int input_fd = 0;
constexpr int output_fd = 1;

// Set by the signal handlers, which do nothing else but wake the sleeper through the pipe.
volatile std::sig_atomic_t interrupt_signalled = 0;
volatile std::sig_atomic_t resize_signalled = 0;
volatile std::sig_atomic_t stop_signalled = 0;
volatile std::sig_atomic_t continue_signalled = 0;
volatile std::sig_atomic_t ending_signal = 0;
int wake_pipe[2] = {-1, -1};

// Wakes the sleeper; async-signal-safe.
void wake_sleeper() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = write(wake_pipe[1], &byte, 1);
}

// Takes every wake-up waiting in the pipe.
void take_wake_ups() {
    char drain[64];
    while (read(wake_pipe[0], drain, sizeof drain) > 0) {
    }
}

// The machine holding the terminal, for the exit and terminate safety nets.
TerminalMachine* holder = nullptr;

// What a fatal signal's handler needs to give the terminal back with async-signal-safe
// calls alone, prepared while the terminal is taken.
struct Emergency {
    volatile std::sig_atomic_t armed = 0;
    bool has_modes = false;
    termios modes{};
    int input_flags = -1;
    int output_flags = 0;
    char restore[1024] = {};
    std::size_t restore_length = 0;
};
Emergency emergency;

void restore_in_emergency() {
    // A file being written when the process dies leaves no temporary beside its name.
    discard_unfinished_files();
    if (!emergency.armed) return;
    emergency.armed = 0;
    if (emergency.input_flags >= 0) fcntl(input_fd, F_SETFL, emergency.input_flags);
    fcntl(output_fd, F_SETFL, emergency.output_flags);
    [[maybe_unused]] const ssize_t n =
        write(output_fd, emergency.restore, emergency.restore_length);
    if (emergency.has_modes) tcsetattr(input_fd, TCSANOW, &emergency.modes);
}

void on_signal(int signal_number) {
    const int saved_errno = errno;
    switch (signal_number) {
        case SIGINT: interrupt_signalled = 1; break;
        case SIGWINCH: resize_signalled = 1; break;
        case SIGTSTP: stop_signalled = 1; break;
        case SIGCONT: continue_signalled = 1; break;
        default: ending_signal = signal_number; break;
    }
    wake_sleeper();
    errno = saved_errno;
}

// Signals that end the process at once (a fault, an abort): the terminal goes back here,
// then the signal does what it did before: the default action, or a sanitizer's report.
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction previous_fatal_actions[std::size(fatal_signals)];

void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
    restore_in_emergency();
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
        if (fatal_signals[i] == signal_number) {
            sigaction(signal_number, &previous_fatal_actions[i], nullptr);
        }
    }
    // A fault comes back when the instruction runs again; a signal sent or raised must be
    // raised again.
    if (info == nullptr || info->si_code <= 0 || signal_number == SIGABRT) raise(signal_number);
}

// The other signals whose default action ends the process: acted on by the road, which
// gives the terminal back first and then ends by the same signal.
const int ending_signals[] = {SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                              SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGXCPU, SIGXFSZ, SIGSTKFLT};

// Leaves a signal the parent chose to ignore (nohup) ignored.
void catch_signal(int signal_number) {
    struct sigaction old_action {};
    sigaction(signal_number, nullptr, &old_action);
    if (old_action.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

void catch_fatal_signals() {
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigaction(fatal_signals[i], &action, &previous_fatal_actions[i]);
    }
}

void restore_at_exit() {
    if (holder != nullptr) holder->restore();
}

std::terminate_handler previous_terminate = nullptr;

void restore_on_terminate() {
    discard_unfinished_files();
    restore_at_exit();
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

// A door's line goes to the caller, as CR LF since its output modes may not add the CR.
[[noreturn]] void refuse(const std::string& line, bool door) {
    if (door) {
        const std::string text = line + "\r\n";
        [[maybe_unused]] const ssize_t n = write(output_fd, text.data(), text.size());
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::exit(1);
}

}  // namespace

std::string terminal_problem(bool input_is_terminal, bool output_is_terminal, int columns,
                             int rows) {
    if (!input_is_terminal || !output_is_terminal) {
        return "kavro-appgen needs a terminal on standard input and output.";
    }
    const bool size_unknown = columns == 0 && rows == 0;
    if (!size_unknown && (columns < screen_columns || rows < screen_rows)) {
        return "kavro-appgen needs a terminal of at least 80x25; this one is " +
               std::to_string(columns) + "x" + std::to_string(rows) + ".";
    }
    return {};
}

TerminalMachine::TerminalMachine() : start_time_(std::chrono::steady_clock::now()) {}

void TerminalMachine::start(TerminalFacts facts, Connection connection) {
    const bool door = connection == Connection::door;
    const bool input_is_terminal = isatty(input_fd) == 1;
    const bool output_is_terminal = isatty(output_fd) == 1;
    winsize size{};
    if (output_is_terminal) ioctl(output_fd, TIOCGWINSZ, &size);
    // A door may run on a pipe pair, whose size is taken as 80x25.
    const std::string problem = terminal_problem(
        door || input_is_terminal, door || output_is_terminal, size.ws_col, size.ws_row);
    if (!problem.empty()) refuse(problem, door);
    has_modes_ = input_is_terminal && tcgetattr(input_fd, &saved_modes_) == 0;
    if (!has_modes_ && !door) refuse(terminal_problem(false, output_is_terminal, 0, 0), door);
    install_handlers();

    // Input with no terminal modes (a pipe) is read without blocking instead.
    input_flags_ = has_modes_ ? -1 : fcntl(input_fd, F_GETFL);
    output_flags_ = fcntl(output_fd, F_GETFL);
    set_restore_bytes(std::string(terminal_restore_sequence));
    take_terminal();
    // A door's caller is not asked: the drop file said what the terminal is.
    if (!door && worth_asking(facts)) facts.answers = ask_terminal(facts.inside_screen);
    const ColourChoice choice = choose_colours(facts);
    if (!choice.refusal.empty()) {
        restore();
        refuse(choice.refusal, door);
    }
    presenter_ = TerminalPresenter(choice.mode, choice.palette, choice.cp437);
    // The default background goes black for the run only where it can be given back.
    const bool black_background = facts.answers.background_known;
    presenter_.set_black_background(black_background);
    set_restore_bytes(palette_restore_sequence(choice.palette, facts.answers.palette_known,
                                               facts.answers.palette) +
                      (black_background
                           ? background_restore_sequence(choice.palette, facts.answers.background)
                           : std::string()) +
                      std::string(terminal_restore_sequence));
    start_time_ = std::chrono::steady_clock::now();
    present();
    last_presented_frame_ = 0;
    screen_may_have_changed_ = false;
}

void TerminalMachine::install_handlers() {
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        std::perror("kavro-appgen");
        std::exit(1);
    }
    holder = this;
    std::atexit(restore_at_exit);
    previous_terminate = std::set_terminate(restore_on_terminate);
    for (int s : {SIGINT, SIGWINCH, SIGTSTP, SIGCONT}) catch_signal(s);
    for (int s : ending_signals) catch_signal(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) catch_signal(s);
    catch_fatal_signals();
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer's report ends the process without a signal: give the terminal back too.
    __sanitizer_set_death_callback(restore_in_emergency);
#endif
}

void TerminalMachine::report(TerminalFacts facts) {
    TerminalReportFacts report;
    report.input_is_terminal = isatty(input_fd) == 1;
    report.output_is_terminal = isatty(output_fd) == 1;
    winsize size{};
    if (report.output_is_terminal) ioctl(output_fd, TIOCGWINSZ, &size);
    report.columns = size.ws_col;
    report.rows = size.ws_row;
    has_modes_ = report.input_is_terminal && tcgetattr(input_fd, &saved_modes_) == 0;
    // Asked as a run would ask it, in raw mode, and given back before the report.
    if (has_modes_ && report.output_is_terminal && worth_asking(facts)) {
        install_handlers();
        output_flags_ = fcntl(output_fd, F_GETFL);
        set_restore_bytes("\x1b[0m");
        take_terminal();
        facts.answers = ask_terminal(facts.inside_screen);
        restore();
        report.asked = true;
        report.received = answers_received_;
        report.wait_ns = answer_wait_ns_;
    }
    if (const int signal_number = ending_signal; signal_number != 0) {
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
    }
    report.facts = facts;
    report.choice = choose_colours(facts);
    const std::string text = terminal_report(report);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("kavro-appgen: standard output");
        std::exit(1);
    }
    std::exit(0);
}

void TerminalMachine::set_restore_bytes(std::string bytes) {
    restore_bytes_ = std::move(bytes);
    const std::size_t length = std::min(restore_bytes_.size(), sizeof emergency.restore);
    std::copy_n(restore_bytes_.data(), length, emergency.restore);
    emergency.restore_length = length;
}

TerminalAnswers TerminalMachine::ask_terminal(bool through_screen) {
    const std::int64_t asked_at_ns = now_ns();
    write_all(through_screen ? terminal_questions_through_screen : terminal_questions);
    AnswerReader reader;
    std::string keys;
    bool woken = false;
    read_answers(reader, keys, woken);
    // A terminal that reports its whole palette may still show its theme's colours
    // whatever is set (konsole, PuTTY): one entry is set a shade off and read back, then
    // set as it was.
    const bool check = reader.done() && reader.answers().palette_complete();
    if (check) {
        const Rgb8 reported = reader.answers().palette[palette_check_entry];
        write_all(palette_check_question(palette_check_colour(reported), through_screen));
        reader.expect_palette_check();
        read_answers(reader, keys, woken);
        write_all(palette_check_undo(reported, through_screen));
    }
    if (woken) wake_sleeper();
    reader.finish(keys);
    // Keys typed meanwhile wait in the buffer like any other.
    decoder_.feed(keys, real_ms(), *this);
    answers_received_ = reader.received();
    answer_wait_ns_ = now_ns() - asked_at_ns;
    return reader.answers();
}

void TerminalMachine::read_answers(AnswerReader& reader, std::string& keys, bool& woken) {
    const std::int64_t deadline_ns = now_ns() + answer_timeout_ms * 1'000'000;
    char bytes[512];
    while (!reader.done() && ending_signal == 0 && !interrupt_signalled) {
        const std::int64_t left_ns = deadline_ns - now_ns();
        if (left_ns <= 0) break;
        pollfd fds[2] = {{input_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        const timespec timeout{static_cast<time_t>(left_ns / 1'000'000'000),
                               static_cast<long>(left_ns % 1'000'000'000)};
        if (ppoll(fds, woken ? 1 : 2, &timeout, nullptr) <= 0) continue;
        if (!woken && (fds[1].revents & POLLIN)) {
            // A signal, acted on once the terminal is set up: the sleeper is woken again.
            take_wake_ups();
            woken = true;
            continue;
        }
        if (!(fds[0].revents & POLLIN)) break;
        const ssize_t n = read(input_fd, bytes, sizeof bytes);
        if (n > 0) reader.feed({bytes, static_cast<std::size_t>(n)}, keys);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
}

void TerminalMachine::take_terminal() {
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

void TerminalMachine::restore() {
    if (!taken_) return;
    taken_ = false;
    write_all(restore_bytes_);
    // Keys not read stay out of the shell: half an escape sequence there would be noise,
    // and the rest of a paste cut short by Ctrl-C would run as commands.
    drain_input();
    if (has_modes_) tcsetattr(input_fd, TCSANOW, &saved_modes_);
    if (input_flags_ >= 0) fcntl(input_fd, F_SETFL, input_flags_);
    if (output_flags_ >= 0) fcntl(output_fd, F_SETFL, output_flags_);
    emergency.armed = 0;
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
    const std::int64_t until = now_ns() + longest_ns;
    char bytes[4096];
    while (now_ns() < until) {
        tcflush(input_fd, TCIFLUSH);
        const std::int64_t left_ns =
            std::max<std::int64_t>(0, last_input_ns_ + quiet_ns - now_ns());
        pollfd fd{input_fd, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>((left_ns + 999'999) / 1'000'000)) <= 0 ||
            (fd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            break;
        }
        if (read(input_fd, bytes, sizeof bytes) <= 0) break;
        last_input_ns_ = now_ns();
    }
    tcflush(input_fd, TCIFLUSH);
}

void TerminalMachine::suspend() {
    // Give the terminal back, stop as SIGTSTP would, and take it again when continued:
    // the shell's modes as they are then, the whole screen painted again, and the clock
    // moved on by the time stopped so the road goes on where it was.
    const auto stopped_at = std::chrono::steady_clock::now();
    restore();
    // SIGSTOP rather than SIGTSTP: the kernel drops SIGTSTP in an orphaned process group
    // (a program started from a script in a terminal), and the stop asked for would not
    // happen.
    std::raise(SIGSTOP);
    // Here after SIGCONT.
    continue_signalled = 0;
    start_time_ += std::chrono::steady_clock::now() - stopped_at;
    retake_terminal(true);
}

void TerminalMachine::retake_terminal(bool given_back) {
    // Only a terminal that was given back holds the shell's modes and flags now; read
    // while it is still the program's, they would be the raw ones, and the end would
    // leave the shell raw.
    if (given_back) {
        if (has_modes_ && tcgetattr(input_fd, &saved_modes_) != 0) return;
        if (input_flags_ >= 0) input_flags_ = fcntl(input_fd, F_GETFL);
        output_flags_ = fcntl(output_fd, F_GETFL);
    }
    take_terminal();
    presenter_.repaint_all();
    screen_may_have_changed_ = true;
    last_presented_frame_ = -1;
    check_size();
}

std::int64_t TerminalMachine::now_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_time_)
        .count();
}

std::int64_t TerminalMachine::program_now_ns() const {
    const std::int64_t real = now_ns();
    return real < program_ns_ + frame_start_ns(1) ? program_ns_ : real;
}

void TerminalMachine::wait_for_retrace() {
    screen_may_have_changed_ = true;
    if (break_pending()) return;
    const std::int64_t frame_start = frame_start_ns(next_frame_after_ns(now_ns()));
    run_until(frame_start, false);
    program_ns_ = std::max(program_ns_, frame_start);
}

ProgramResult TerminalMachine::run_program(std::string_view path, std::string_view tail) {
    act_on_signals();
    if (present()) last_presented_frame_ = frame_at_ns(now_ns());
    return run_command_interpreter(path, tail);
}

void TerminalMachine::wait_ms(unsigned ms) {
    screen_may_have_changed_ = true;
    const std::int64_t deadline = program_now_ns() + static_cast<std::int64_t>(ms) * 1'000'000;
    // A wait that ends before the next frame begins needs no sleep: what the program does
    // until then shows in that frame either way, as on the VGA. The program's clock runs
    // ahead of the real one by less than a frame, and a banner's 4 ms steps cost one
    // wake-up a frame instead of one a step.
    act_on_signals();
    poll_keys();
    decoder_.expire(real_ms(), *this);
    present_if_due();
    if (break_pending()) return;
    if (deadline < frame_start_ns(frame_at_ns(now_ns()) + 1)) {
        program_ns_ = deadline;
        return;
    }
    run_until(deadline, false);
    if (!break_pending()) program_ns_ = std::max(program_ns_, deadline);
}

void TerminalMachine::poll_keys() {
    // A banner asks after every step, several a frame when ahead of the clock: the
    // terminal is read at most once a frame (keys that come while it sleeps are read as
    // they come), which no one sees in a key taken a frame later.
    if (const std::int64_t now = now_ns(); now - last_key_check_ns_ >= frame_start_ns(1)) {
        last_key_check_ns_ = now;
        read_keys();
    }
}

bool TerminalMachine::key_ready() {
    screen_may_have_changed_ = true;
    act_on_signals();
    poll_keys();
    decoder_.expire(real_ms(), *this);
    present_if_due();
    return key_count_ > 0;
}

std::uint8_t TerminalMachine::read_key() {
    screen_may_have_changed_ = true;
    run_until(forever, true);
    if (break_pending() || key_count_ == 0) return 0;
    const std::uint8_t code = keys_[key_head_];
    key_head_ = (key_head_ + 1) % key_buffer_size;
    --key_count_;
    return code;
}

void TerminalMachine::discard_keys() {
    read_keys();
    key_head_ = key_count_ = 0;
}

bool TerminalMachine::break_pending() const { return break_ || interrupt_signalled; }

void TerminalMachine::tone_on(unsigned) { write_all("\a"); }

void TerminalMachine::end_process(int exit_code, std::string_view message) {
    // A run error while a file is open: what was written of it goes.
    discard_unfinished_files();
    act_on_signals();
    present();
    restore();
    if (!message.empty()) {
        // From column 1 of the row below the cursor, and a line of its own.
        write_all("\r\n");
        write_all(message);
        write_all("\r\n");
    }
    std::exit(exit_code);
}

void TerminalMachine::run_until(std::int64_t deadline_ns, bool for_key) {
    for (;;) {
        act_on_signals();
        const std::int64_t now = now_ns();
        decoder_.expire(now / 1'000'000, *this);
        present_if_due();
        if (break_pending()) return;
        if (for_key ? key_count_ > 0 : now >= deadline_ns) return;
        // Woken for a frame and shown it, with the wait ending within that frame: what the
        // program does next shows at the next frame either way, so it goes on now.
        const std::int64_t frame = frame_at_ns(now);
        if (!for_key && frame == last_presented_frame_ && deadline_ns < frame_start_ns(frame + 1)) {
            program_ns_ = deadline_ns;
            return;
        }

        std::int64_t wake = deadline_ns;
        // A change made in a frame already shown goes out at the next frame.
        if (screen_may_have_changed_) {
            wake = std::min(wake, frame_start_ns(last_presented_frame_ + 1));
        }
        const std::int64_t key_deadline_ms = decoder_.deadline_ms();
        if (key_deadline_ms >= 0) wake = std::min(wake, key_deadline_ms * 1'000'000);
        sleep_until(wake);
    }
}

void TerminalMachine::sleep_until(std::int64_t wake_ns) {
    pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {input_fd, POLLIN, 0}};
    const nfds_t count = input_open_ ? 2 : 1;
    timespec timeout{};
    const timespec* timeout_pointer = nullptr;
    if (wake_ns != forever) {
        const std::int64_t left = std::max<std::int64_t>(0, wake_ns - now_ns());
        timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
        timeout_pointer = &timeout;
    }
    const int ready = ppoll(fds, count, timeout_pointer, nullptr);
    // A sleep that watched the terminal checked it for keys as it woke: the banner's
    // key_ready right after needs no poll of its own in that frame.
    if (count == 2 && ready >= 0) last_key_check_ns_ = now_ns();
    if (ready <= 0) return;
    if (fds[0].revents & POLLIN) {
        take_wake_ups();
    }
    if (count == 2 && fds[1].revents != 0) read_keys();
}

void TerminalMachine::read_keys() {
    if (!input_open_) return;
    // A terminal with nothing to read costs one poll, not a read and a poll.
    if (has_modes_) {
        pollfd fd{input_fd, POLLIN, 0};
        if (poll(&fd, 1, 0) == 0) return;
    }
    char bytes[256];
    for (;;) {
        const ssize_t n = read(input_fd, bytes, sizeof bytes);
        if (n > 0) {
            last_input_ns_ = now_ns();
            decoder_.feed({bytes, static_cast<std::size_t>(n)}, real_ms(), *this);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        // With VMIN 0 an empty read from a terminal means nothing is waiting, unless the
        // terminal is gone; from a pipe or socket it is the end of input.
        if (n == 0 && has_modes_) {
            pollfd fd{input_fd, POLLIN, 0};
            if (poll(&fd, 1, 0) == 0 || !(fd.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
        }
        // The terminal hung up: end as its hangup signal would.
        input_open_ = false;
        if (ending_signal == 0) ending_signal = SIGHUP;
        return;
    }
}

void TerminalMachine::act_on_signals() {
    if (interrupt_signalled) break_ = true;
    if (resize_signalled) {
        resize_signalled = 0;
        check_size();
    }
    if (stop_signalled) {
        stop_signalled = 0;
        if (ending_signal == 0) suspend();
    }
    if (continue_signalled) {
        // Continued after a stop we did not see (SIGSTOP), or sent SIGCONT for nothing:
        // the shell may have set its own modes meanwhile; the raw ones go on again from
        // the modes found at start, and the screen is painted again.
        continue_signalled = 0;
        if (taken_) retake_terminal(false);
    }
    const int signal_number = ending_signal;
    if (signal_number == 0) return;
    discard_unfinished_files();
    restore();
    // The parent sees the signal, as if the default action had ended the process.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    _exit(128 + signal_number);
}

void TerminalMachine::present_if_due() {
    if (!screen_may_have_changed_) return;
    const std::int64_t frame = frame_at_ns(now_ns());
    if (frame <= last_presented_frame_) return;
    // Nothing the program does can change the screen until the machine returns to it.
    screen_may_have_changed_ = false;
    if (present()) last_presented_frame_ = frame;
}

void TerminalMachine::check_size() {
    winsize size{};
    if (ioctl(output_fd, TIOCGWINSZ, &size) != 0) return;
    // 0x0 is a terminal that does not know its size, as a door's may be.
    const bool small = (size.ws_col != 0 || size.ws_row != 0) &&
                       (size.ws_col < screen_columns || size.ws_row < screen_rows);
    if (small) {
        // One short line in the terminal's own colours, and nothing else until it is
        // large enough again; the run goes on meanwhile.
        char line[96];
        const int length = std::snprintf(line, sizeof line,
                                         "Please make the terminal at least %dx%d (it is %dx%d).",
                                         screen_columns, screen_rows, size.ws_col, size.ws_row);
        const int shown = std::min<int>(length, std::max<int>(1, size.ws_col - 1));
        // The terminal's own palette and background first, so that the line shows.
        write_all(restore_bytes_);
        write_all("\x1b[?25l\x1b[H\x1b[2J");
        write_all(std::string_view(line, static_cast<std::size_t>(shown)));
    }
    if (!small) {
        // The terminal may have reflowed or cleared what it showed: paint it all again.
        presenter_.repaint_all();
        screen_may_have_changed_ = true;
        last_presented_frame_ = -1;
    }
    too_small_ = small;
}

bool TerminalMachine::present() {
    if (too_small_) return false;
    if (overflow_beep_) {
        overflow_beep_ = false;
        write_all("\a");
    }
    const std::string_view frame = presenter_.compose(adapter());
    if (frame.empty()) return false;
    write_all(frame);
    return true;
}

void TerminalMachine::write_all(std::string_view bytes) {
    // Once a signal asks the run to end, a terminal that takes nothing gets a short grace
    // period, not for ever.
    constexpr std::int64_t grace_ns = 500'000'000;
    std::int64_t give_up_ns = ending_signal != 0 ? now_ns() + grace_ns : forever;
    // A wake-up taken from the pipe here is put back for the sleeper, once, on the way out.
    bool woken = false;
    while (output_open_ && !bytes.empty()) {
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
        const std::int64_t now = now_ns();
        if (now >= give_up_ns) break;
        // Wait for the terminal to take more, or for a signal.
        pollfd fds[2] = {{output_fd, POLLOUT, 0}, {wake_pipe[0], POLLIN, 0}};
        const std::int64_t wait_ns = give_up_ns == forever ? 100'000'000 : give_up_ns - now;
        const timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000),
                               static_cast<long>(wait_ns % 1'000'000'000)};
        ppoll(fds, woken ? 1 : 2, &timeout, nullptr);
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            output_gone();
            break;
        }
        if (!woken && (fds[1].revents & POLLIN)) {
            take_wake_ups();
            woken = true;
        }
        if (stop_signalled || interrupt_signalled) break;  // acted on by the caller's road
        if (ending_signal != 0 && give_up_ns == forever) give_up_ns = now_ns() + grace_ns;
    }
    if (woken) wake_sleeper();
}

void TerminalMachine::output_gone() {
    output_open_ = false;
    // Acted on at the program's next wait; a signal already on its way ends the run itself.
    if (ending_signal == 0) ending_signal = SIGHUP;
}

void TerminalMachine::key(std::uint8_t code) {
    if (key_count_ == key_buffer_size) {
        overflow_beep_ = true;  // a full buffer drops keys, as the BIOS did
        return;
    }
    keys_[(key_head_ + key_count_) % key_buffer_size] = code;
    ++key_count_;
}

void TerminalMachine::extended_key(std::uint8_t scan_code) {
    if (key_count_ > key_buffer_size - 2) {
        overflow_beep_ = true;
        return;
    }
    key(0);
    key(scan_code);
}

void TerminalMachine::break_key() { break_ = true; }

}  // namespace platform
