// How a terminal machine starts: what it asks the terminal, the colours it settles on
// (at once, or when late answers come, before the first colour shows), the handlers it
// installs, and --terminal-report.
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
#include "platform/terminal/terminal_machine.h"
#include "platform/terminal/terminal_report.h"

namespace platform {

namespace {

constexpr int input_fd = 0;
constexpr int output_fd = 1;
// How long the first frame waits for the answers: a terminal on this machine answers in
// less; one that answers later, or not at all, is not waited for.
constexpr std::int64_t first_frame_wait_ns = 2'000'000;

// Whether some cell shows a colour other than black: its background, or the foreground of
// a glyph that is not blank.
bool shows_colour(const Adapter& adapter) {
    unsigned lit = 0;
    for (int r = 0; r < 16; ++r) {
        if (!(adapter.colour_of_register(r) == Rgb6{})) lit |= 1u << r;
    }
    if (lit == 0) return false;
    for (int i = 0; i < text_memory_bytes; i += 2) {
        const std::uint8_t attribute = adapter.text[i + 1];
        if (lit & (1u << ((attribute >> 4) & 7))) return true;
        const char32_t glyph = cp437_glyphs[adapter.text[i]];
        if ((lit & (1u << (attribute & 15))) && glyph != U' ' && glyph != 0x00A0) return true;
    }
    return false;
}

}  // namespace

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
    if (!guard_.read_modes(input_is_terminal) && !door) {
        refuse(terminal_problem(false, output_is_terminal, 0, 0), door);
    }
    // A word of the setting that is not taken is said before the screen is taken, and
    // again once it is given back.
    for (const char c : setting_warning(facts.forced)) {
        setting_warning_ += c == '\n' ? "\r\n" : std::string(1, c);
    }
    if (!setting_warning_.empty()) {
        setting_warning_ += "\r\n";
        output_.write_all(setting_warning_);
    }
    install_handlers();

    // Input with no terminal modes (a pipe) is read without blocking instead.
    guard_.keep_flags(!guard_.has_modes());
    guard_.set_restore_bytes(std::string(terminal_restore_sequence));
    guard_.take();
    signal_input();
    // A door's caller is not asked: the drop file said what the terminal is. A terminal
    // whose answers decide whether it can be drawn on at all is waited for; any other
    // gets its first frame at once, in the colours it would get answering nothing, and
    // the answers are taken in as they come, a few milliseconds first.
    facts_ = facts;
    facts_.answers.primary_attributes.reserve(256);
    facts_.answers.secondary_attributes.reserve(256);
    restore_text_.reserve(1024);
    bool asked = false;
    if (!door && worth_asking(facts)) {
        if (!choose_colours(facts).refusal.empty()) {
            facts_.answers = ask_terminal(facts.inside_screen);
        } else {
            asked = true;
            keys_among_answers_.reserve(1024);
            answer_wait_ = begin_questions(facts.inside_screen, output_, pacer_.now_ns());
            const std::int64_t first_frame_ns = pacer_.now_ns() + first_frame_wait_ns;
            while (answer_wait_.waiting() && pacer_.now_ns() < first_frame_ns &&
                   signals::ending() == 0 && !signals::interrupted() && input_open_) {
                sleep_until(first_frame_ns, true);
            }
        }
    }
    // Answered within the wait (sleep_until settled it), or asked nothing: as found. Not
    // answered yet: the colours of a terminal that answers nothing, until it does.
    if (!asked) use_colours(facts_, door);
    if (asked && answer_wait_.waiting()) use_colours(facts, door);
    pacer_.restart();
    present();
}

void TerminalMachine::use_colours(const TerminalFacts& facts, bool door) {
    const ColourChoice choice = choose_colours(facts);
    if (!choice.refusal.empty()) {
        restore();
        refuse(choice.refusal, door);
    }
    presenter_ = TerminalPresenter(choice.mode, choice.palette, choice.cp437, choice.linux_console);
    presenter_.set_palette_entries(choice.palette_entries);
    // The default background goes black for the run only where it can be given back.
    const bool black_background = facts.answers.background_known;
    presenter_.set_black_background(black_background);
    // Put together in room taken at start: a run may settle its colours after the first frame.
    restore_text_.clear();
    append_palette_restore(restore_text_, choice.palette, facts.answers.palette_known,
                           facts.answers.palette);
    if (black_background) {
        append_background_restore(restore_text_, choice.palette, facts.answers.background);
    }
    restore_text_ += terminal_restore_sequence;
    if (choice.linux_console) {
        append_linux_console_restore(restore_text_, choice.cp437, facts.console_utf8);
    }
    guard_.set_restore_bytes(restore_text_);
}

void TerminalMachine::settle_answers() {
    decoder_.feed(keys_among_answers_, pacer_.real_ms(), keys_);
    keys_among_answers_.clear();
    facts_.answers = answer_wait_.reader().answers();
    use_colours(facts_, false);
    presenter_.repaint_all();
    pacer_.repaint();
}

KAVRO_FRAME_PATH void TerminalMachine::settle_before_colour() {
    if (!answer_wait_.waiting() || !shows_colour(adapter())) return;
    output_.write_all(answer_wait_.end(keys_among_answers_));
    settle_answers();
}

void TerminalMachine::install_handlers() {
    signals::open_wake_pipe();
    TtyGuard::on_exit_call([](void* machine) { static_cast<TerminalMachine*>(machine)->restore(); },
                           this);
    signals::catch_all(TtyGuard::restore_in_emergency);
}

void TerminalMachine::report(TerminalFacts facts) {
    TerminalReportFacts report;
    report.input_is_terminal = isatty(input_fd) == 1;
    report.output_is_terminal = isatty(output_fd) == 1;
    winsize size{};
    if (report.output_is_terminal) ioctl(output_fd, TIOCGWINSZ, &size);
    report.columns = size.ws_col;
    report.rows = size.ws_row;
    // Asked as a run would ask it, in raw mode, and given back before the report.
    if (guard_.read_modes(report.input_is_terminal) && report.output_is_terminal &&
        worth_asking(facts)) {
        install_handlers();
        guard_.keep_flags(false);
        guard_.set_restore_bytes(report_after_answers);
        guard_.take();
        output_.write_all(report_before_questions);
        facts.answers = ask_terminal(facts.inside_screen);
        restore();
        report.asked = true;
        report.received = answers_received_;
        report.wait_ns = answer_wait_ns_;
    }
    if (const int signal_number = signals::ending(); signal_number != 0) {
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

TerminalAnswers TerminalMachine::ask_terminal(bool through_screen) {
    const std::int64_t asked_at_ns = pacer_.now_ns();
    std::string keys;
    const AnswerReader reader = platform::ask_terminal(through_screen, output_, keys);
    // Keys typed meanwhile wait in the buffer like any other.
    decoder_.feed(keys, pacer_.real_ms(), keys_);
    answers_received_ = reader.received();
    answer_wait_ns_ = pacer_.now_ns() - asked_at_ns;
    return reader.answers();
}

}  // namespace platform
