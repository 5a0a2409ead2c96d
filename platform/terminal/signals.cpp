#include "platform/terminal/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "platform/machine/frame_path.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace platform::signals {

namespace {

// Set by the signal handlers, which do nothing else but wake the sleeper through the pipe.
volatile std::sig_atomic_t interrupt_signalled = 0;
volatile std::sig_atomic_t resize_signalled = 0;
volatile std::sig_atomic_t stop_signalled = 0;
volatile std::sig_atomic_t continue_signalled = 0;
volatile std::sig_atomic_t ending_signal = 0;
// Set when the kernel says the input has something (or may: at start, and after a take
// that did not read it all); a SIGIO sent by someone ends the run as before.
volatile std::sig_atomic_t input_signalled = 1;
int wake_pipe[2] = {-1, -1};

void (*emergency_restore)() = nullptr;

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

// SIGIO as the input's own signal (F_SETSIG gives a reason above 0); sent by someone else
// (a reason of 0 or below), the ending signal it was.
void on_input_signal(int signal_number, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code > 0) {
        if (info->si_code != POLL_OUT) input_signalled = 1;
        return;
    }
    on_signal(signal_number);
}

// Signals that end the process at once (a fault, an abort): the terminal goes back here,
// then the signal does what it did before: the default action, or a sanitizer's report.
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
struct sigaction previous_fatal_actions[std::size(fatal_signals)];

void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
    if (emergency_restore != nullptr) emergency_restore();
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

}  // namespace

void open_wake_pipe() {
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        std::perror("kavro-appgen");
        std::exit(1);
    }
}

void catch_all(void (*emergency)()) {
    emergency_restore = emergency;
    for (int s : {SIGINT, SIGWINCH, SIGTSTP, SIGCONT}) catch_signal(s);
    for (int s : ending_signals) catch_signal(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) catch_signal(s);
    catch_fatal_signals();
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer's report ends the process without a signal: give the terminal back too.
    __sanitizer_set_death_callback(emergency);
#endif
}

KAVRO_FRAME_PATH bool interrupted() { return interrupt_signalled != 0; }

bool catch_input_signal() {
    struct sigaction old_action {};
    sigaction(SIGIO, nullptr, &old_action);
    if (old_action.sa_handler == SIG_IGN) return false;
    struct sigaction action {};
    action.sa_sigaction = on_input_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    return sigaction(SIGIO, &action, nullptr) == 0;
}

KAVRO_FRAME_PATH bool take_input() {
    if (!input_signalled) return false;
    input_signalled = 0;
    return true;
}

KAVRO_FRAME_PATH bool take_resize() {
    if (!resize_signalled) return false;
    resize_signalled = 0;
    return true;
}

KAVRO_FRAME_PATH bool stop_asked() { return stop_signalled != 0; }

KAVRO_FRAME_PATH bool take_stop() {
    if (!stop_signalled) return false;
    stop_signalled = 0;
    return true;
}

KAVRO_FRAME_PATH bool take_continue() {
    if (!continue_signalled) return false;
    continue_signalled = 0;
    return true;
}

void forget_continue() { continue_signalled = 0; }

KAVRO_FRAME_PATH int ending() { return ending_signal; }

void end_by(int signal_number) {
    if (ending_signal == 0) ending_signal = signal_number;
}

KAVRO_FRAME_PATH int wake_fd() { return wake_pipe[0]; }

void wake_sleeper() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = write(wake_pipe[1], &byte, 1);
}

KAVRO_FRAME_PATH void take_wake_ups() {
    char drain[64];
    while (read(wake_pipe[0], drain, sizeof drain) > 0) {
    }
}

}  // namespace platform::signals
