// The machine in the terminal the program was started from, or on a BBS caller's
// connection as a door: the adapter shown on the main screen at the top left, frames
// paced by the frame clock, keys read in raw mode and buffered, Ctrl-C as Ctrl-Break, the
// bell as the speaker. Every way out gives the terminal back as it was found; a hang-up
// (SIGHUP, the end of input, a failed write) ends the run at its next wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/machine/key_buffer.h"
#include "platform/machine/machine.h"
#include "platform/machine/pacer.h"
#include "platform/terminal/colour_ladder.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/terminal_answers.h"
#include "platform/terminal/terminal_output.h"
#include "platform/terminal/terminal_presenter.h"
#include "platform/terminal/tty_guard.h"

namespace platform {

// What standard input and output are: the terminal the program was started from, or a
// BBS caller's connection (a terminal or a pipe pair), which is asked nothing and has
// every line the program writes, refusals included.
enum class Connection { terminal, door };

// The composition of the terminal's parts: the tty guard, the signals, the pacer, the
// keyboard buffer, the output and the presenter, with the road that runs them.
class TerminalMachine final : public Machine {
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
    std::int64_t now_ms() const override { return pacer_.program_now_ns() / 1'000'000; }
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
    // The wake-up pipe, the signal handlers and the safety nets that give the terminal back.
    void install_handlers();
    // Asks the questions and waits for the answers; keys typed meanwhile go to the buffer.
    TerminalAnswers ask_terminal(bool through_screen);
    // Draws as choose_colours says for facts: the presenter, the default background, what
    // gives the terminal back. A terminal the program cannot use is refused.
    void use_colours(const TerminalFacts& facts, bool door);
    // The wait for the answers is over: the colours they call for, the screen painted
    // again in them.
    void settle_answers();
    // Ends the wait for the answers before the adapter shows a colour other than black.
    void settle_before_colour();
    // Runs until deadline_ns, or until a key is in the buffer when for_key: reads keys,
    // presents when a frame is due, acts on signals. Returns at once on a break.
    void run_until(std::int64_t deadline_ns, bool for_key);
    // Sleeps until wake_ns or until the terminal or a signal has something; a sleep within
    // the frame that need not watch the input (a key or an answer awaited) may look at it
    // only as it ends.
    void sleep_until(std::int64_t wake_ns, bool watch_input);
    void read_keys();
    // read_keys, at most once a frame, for the program's polling between sleeps.
    void poll_keys();
    // Acts on what the signals asked: a break, a resize, a stop, a continue, an ending.
    void act_on_signals();
    // Raw again and all repainted after a continue; when the terminal had been given back
    // (a stop of our own), with the modes and flags the shell left it in.
    void retake_terminal(bool given_back);
    // Has the terminal's input send SIGIO when it has something, where it can.
    void signal_input();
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

    TtyGuard guard_;
    TerminalOutput output_;
    Pacer pacer_;
    KeyDecoder decoder_;
    KeyBuffer keys_;
    bool too_small_ = false;
    bool input_open_ = true;
    // The input sends SIGIO when it has something (signal_input).
    bool input_signals_ = false;
    // When the terminal last sent anything, for the quiet that drain_input waits for.
    std::int64_t last_input_ns_ = -1'000'000'000;
    // What the terminal sent while it was asked, and how long that took, for the report.
    std::string answers_received_;
    std::int64_t answer_wait_ns_ = 0;
    // The questions' answers, taken in as they come after the first frame (the intro's
    // first screens are black), and the facts they complete; the keys among them.
    AnswerWait answer_wait_;
    TerminalFacts facts_;
    std::string keys_among_answers_;
    std::string restore_text_;
    // The line that says which words of KAVRO_TERMINAL were left out, or empty.
    std::string setting_warning_;
    // Last, as it is large (what it sent, cell by cell, and a frame's bytes): the state a
    // frame reads (the pacer, the keys, the decoder) stays beside the adapter's.
    TerminalPresenter presenter_{ColourMode::ansi_16};
};

}  // namespace platform
