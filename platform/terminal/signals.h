// The signals the terminal machine acts on, as flags the handlers set, and the wake-up
// pipe whose byte ends a sleep when one comes. The state is the process's own: there is
// one terminal machine.
#pragma once

namespace platform::signals {

// The wake-up pipe; exits with 1 when it cannot be made.
void open_wake_pipe();
// Catches the signals the road acts on (a signal the parent ignored stays ignored) and
// the fatal ones, whose handler calls emergency (async-signal-safe) and then does what
// the signal did before: the default action, or a sanitizer's report.
void catch_all(void (*emergency)());

// Ctrl-Break from outside: SIGINT came.
bool interrupted();
// SIGIO is taken as the input's signal that it has something (the caller sets the input
// to send it); false when it cannot be (the parent ignored SIGIO).
bool catch_input_signal();
// Whether the input may have something since last taken (true at first); taken once.
bool take_input();
// A resize, a stop or a continue came since last taken; each is taken once.
bool take_resize();
bool stop_asked();
bool take_stop();
bool take_continue();
void forget_continue();
// The signal the run is to end by (a hang-up is SIGHUP), or 0.
int ending();
// The run ends by signal_number at its next wait, unless a signal already ends it.
void end_by(int signal_number);

// The pipe's reading end, for a poll; a byte there is a signal not acted on yet.
int wake_fd();
// Wakes the sleeper; async-signal-safe.
void wake_sleeper();
// Takes every wake-up waiting in the pipe.
void take_wake_ups();

}  // namespace platform::signals
