// The terminal's modes and file flags as they were found, raw mode and non-blocking
// descriptors while the program has the terminal, and the ways they are given back: by
// the machine, at exit, on std::terminate, and in a fatal signal's handler (the
// emergency restore, async-signal-safe calls alone).
#pragma once

#include <termios.h>

#include <string>
#include <string_view>

#include "platform/terminal/terminal_presenter.h"

namespace platform {

class TtyGuard {
public:
    // Reads input's modes when it is a terminal; true when it had them.
    bool read_modes(bool input_is_terminal);
    bool has_modes() const { return has_modes_; }
    // The file flags given back at the end: output's, and input's when with_input (input
    // with no terminal modes, a pipe, is read without blocking instead).
    void keep_flags(bool with_input);
    // After a stop of our own: the modes and flags the shell left, to give back at the
    // end. False when the modes cannot be read.
    bool read_again();

    // Raw mode, non-blocking descriptors, and the emergency restore armed.
    void take();
    bool taken() const { return taken_; }
    // The first call after take: true, and the terminal counts as given back. The
    // caller writes the restore bytes, then give_back.
    bool release();
    // The modes and flags as found; the emergency restore disarmed.
    void give_back();
    // A terminal taken sends this process SIGIO when its input has something (O_ASYNC),
    // until it is given back, in an emergency too; false where it cannot.
    bool signal_input();

    // What gives the terminal back on its output: its palette after palette mode, then its
    // modes. Kept for the emergency restore too.
    void set_restore_bytes(std::string_view bytes);
    std::string_view restore_bytes() const { return restore_bytes_; }

    // exit and std::terminate call give_back_all(context) while the terminal is held.
    static void on_exit_call(void (*give_back_all)(void*), void* context);
    // Leaves no unfinished file and gives the terminal back; for a fatal signal.
    static void restore_in_emergency();

private:
    bool has_modes_ = false;
    termios saved_modes_{};
    // The file flags given back at the end; input's only when it is no terminal.
    int input_flags_ = -1;
    int output_flags_ = -1;
    bool taken_ = false;
    bool input_signals_ = false;
    std::string restore_bytes_{terminal_restore_sequence};
};

}  // namespace platform
