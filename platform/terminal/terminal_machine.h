// The machine in the terminal the program was started from, or on a BBS caller's
// connection as a door: the adapter shown on the main screen at the top left, frames
// paced by the frame clock, keys read in raw mode and buffered, Ctrl-C as Ctrl-Break, the
// bell as the speaker. Every way out gives the terminal back as it was found; a hang-up
// (SIGHUP, the end of input, a failed write) ends the run at its next wait.
#pragma once

#include <termios.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/machine/machine.h"
#include "platform/terminal/colour_ladder.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/terminal_presenter.h"

namespace platform {

// The line to show when the program cannot run here, or empty when it can. A size of
// 0x0 is a terminal that does not know its size, and passes.
std::string terminal_problem(bool input_is_terminal, bool output_is_terminal, int columns,
                             int rows);

// What standard input and output are: the terminal the program was started from, or a
// BBS caller's connection (a terminal or a pipe pair), which is asked nothing and has
// every line the program writes, refusals included.
enum class Connection { terminal, door };

class TerminalMachine final : public Machine, private KeySink {
public:
    TerminalMachine();

    // Takes the terminal (raw mode, signal handlers), asks it what it can do where that is
    // worth asking, chooses how to draw on it, clears it and starts the clock. When the
    // terminal will not do, gives it back, writes one line (on stderr; a door's on stdout)
    // and exits with 1. A door's connection need not be a terminal: a pipe pair keeps its
    // modes, reads without blocking and is taken as 80x25.
    void start(TerminalFacts facts, Connection connection = Connection::terminal);
    // Gives the terminal back as it was found; does nothing the second time.
    void restore();
    // Asks the terminal what a run would ask, gives it back, prints what it found and
    // what it would choose on standard output, and exits with 0; draws nothing.
    [[noreturn]] void report(TerminalFacts facts);

    // Machine
    void wait_for_retrace() override;
    void wait_ms(unsigned ms) override;
    // The program's clock: the real one, or a little ahead of it after a short wait.
    std::int64_t now_ms() const override { return program_now_ns() / 1'000'000; }
    bool key_ready() override;
    std::uint8_t read_key() override;
    void discard_keys() override;
    bool break_pending() const override;
    void tone_on(unsigned hz) override;
    void tone_off() override {}
    [[noreturn]] void end_process(int exit_code, std::string_view message) override;
    // The screen as the program left it is shown first, as DOS showed it while a child ran.
    ProgramResult run_program(std::string_view path, std::string_view tail) override;

private:
    static constexpr std::int64_t forever = INT64_MAX;

public:
    // Codes typed ahead of the program: a pasted paragraph, or a whole road typed ahead
    // (the group road is some 600). What overflows is dropped with a beep, as the PC's
    // keyboard buffer did; a paste into a full field then costs 30 ms a key at most.
    static constexpr int key_buffer_size = 1024;

private:
    // How long the terminal has to answer the questions at start. Terminals answer at
    // once; this is for a slow link, and for a terminal that answers nothing.
    static constexpr std::int64_t answer_timeout_ms = 400;

    std::int64_t now_ns() const;
    // The program's clock is where its last wait was to end, ahead of the real clock or
    // behind it by less than a frame, so that a wait woken late does not make the next
    // one late: a chain of waits takes their sum. Once the program has run on for longer,
    // the real clock.
    std::int64_t program_now_ns() const;
    std::int64_t real_ms() const { return now_ns() / 1'000'000; }
    // The wake-up pipe, the signal handlers and the safety nets that give the terminal back.
    void install_handlers();
    // Asks the questions and reads the answers; keys typed meanwhile are kept.
    // Inside GNU screen the palette is asked of the terminal screen runs in.
    TerminalAnswers ask_terminal(bool through_screen);
    // Reads answers until the device attributes awaited come, or the wait is over.
    void read_answers(AnswerReader& reader, std::string& keys, bool& woken);
    // Runs until deadline_ns, or until a key is in the buffer when for_key: reads keys,
    // presents when a frame is due, acts on signals. Returns at once on a break.
    void run_until(std::int64_t deadline_ns, bool for_key);
    // Sleeps until wake_ns or until the terminal or a signal has something.
    void sleep_until(std::int64_t wake_ns);
    void read_keys();
    // read_keys, at most once a frame, for the program's polling between sleeps.
    void poll_keys();
    // Acts on what the signals asked: a break, a resize, a stop, a continue, an ending.
    void act_on_signals();
    // What restore writes, kept also for a fatal signal's handler.
    void set_restore_bytes(std::string bytes);
    // Raw mode, non-blocking output, and what a fatal signal needs to give them back.
    void take_terminal();
    // Raw again and all repainted after a continue; when the terminal had been given back
    // (a stop of our own), with the modes and flags the shell left it in.
    void retake_terminal(bool given_back);
    // Gives the terminal back, stops the process, and takes the terminal again on SIGCONT.
    void suspend();
    // Reads and drops input until the terminal is quiet, so nothing lands in the shell.
    void drain_input();
    // After a resize: below 80x25 one line asks for more room and nothing is presented;
    // large enough again, the whole screen is painted.
    void check_size();
    // Shows the adapter when the frame under way has not been shown yet.
    void present_if_due();
    // Writes what changed; false when there was nothing to write.
    bool present();
    void write_all(std::string_view bytes);
    // The output cannot be written any more: the run ends as a hang-up would.
    void output_gone();

    // KeySink
    void key(std::uint8_t code) override;
    void extended_key(std::uint8_t scan_code) override;
    void break_key() override;

    TerminalPresenter presenter_{ColourMode::ansi_16};
    // What gives the terminal back: its palette after palette mode, then its modes.
    std::string restore_bytes_{terminal_restore_sequence};
    KeyDecoder decoder_;
    std::array<std::uint8_t, key_buffer_size> keys_{};
    int key_head_ = 0, key_count_ = 0;
    bool break_ = false;
    // Keys were dropped since the last frame: ring once.
    bool overflow_beep_ = false;
    bool too_small_ = false;

    // Input is a terminal whose modes were read: raw mode is set and given back.
    bool has_modes_ = false;
    termios saved_modes_{};
    // The file flags given back at the end; input's only when it is no terminal.
    int input_flags_ = -1;
    int output_flags_ = -1;
    bool taken_ = false;
    bool input_open_ = true;
    bool output_open_ = true;
    std::chrono::steady_clock::time_point start_time_;
    // The program may have changed the screen since it was last composed.
    bool screen_may_have_changed_ = true;
    std::int64_t last_presented_frame_ = -1;
    // Where a wait that ended before the next frame left the program's clock.
    std::int64_t program_ns_ = 0;
    std::int64_t last_key_check_ns_ = -1'000'000'000;
    // When the terminal last sent anything, for the quiet that drain_input waits for.
    std::int64_t last_input_ns_ = -1'000'000'000;
    // What the terminal sent while it was asked, and how long that took, for the report.
    std::string answers_received_;
    std::int64_t answer_wait_ns_ = 0;
};

}  // namespace platform
