/*
 * Turns the arguments into a request and carries it out before the program proper starts.
 * read_command_line only decides and prints nothing; follow_command_line acts on the decision, and
 * its return is the signal to go on. Help and version go to standard output and a refusal to
 * standard error, and these three end the process with their own exit codes.
 */
#include "platform/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

constexpr std::string_view help = R"(Usage: kavro-appgen [--help | --version]

Apply to the Kavro art group as a courier, a distro site (member board) or an
affiliate group: a full-screen, keyboard-only program for a terminal of at
least 80x25 that can move its cursor.

Keys:
  Up, Down    move the check mark in the main menu
  Enter       picks a menu item; ends a form field
  Escape      at the menu ends the run; in a form leaves a field empty
  Backspace   corrects a form field
  n           at the first question skips the questions and answers
  any key     goes on past a page
  Ctrl-C      stops the run

Environment:
  KAVRO_TERMINAL  words apart by blanks or commas, to overrule the terminal:
                  24bit (or truecolor), 256 or 16: the colours;
                  palette or nopalette: fades change the terminal's own 16
                  colours, or never;
                  cp437 or utf8: the characters go out in code page 437 or
                  in UTF-8

Files:
  The application is written in the current directory as NAME.ZIP, holding
  NAME.APP; when the archive cannot be made, NAME.APP stays.

Exit status:
  0    the run ended normally
  1    the terminal cannot be used
  2    bad arguments
  255  stopped with Ctrl-C
  N    the DOS error number (such as 5, access denied, or 101, disk write
       error) when the application or its archive could not be made

See kavro-appgen(1).
)";

// An argument as it can be shown on one line: control and non-ASCII bytes as \xNN, so a
// stray escape sequence cannot reach the terminal.
std::string shown(std::string_view argument) {
    std::string out;
    for (const char c : argument) {
        // Through unsigned char, since a negative char would give an index outside digits when
        // shifted.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a shown \x always stands for an escaped byte. Escape,
        // byte 27, comes out as \x1b: 27 >> 4 is 1 and 27 & 0xf is 11, the digit b.
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out += c;
        } else {
            constexpr char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        }
    }
    return out;
}

// The reason carries no newline; follow_command_line adds it when printing.
CommandLine refused(std::string reason) {
    return {CommandLine::Request::refuse, "kavro-appgen: " + reason + "; try --help"};
}

// Writes text to standard output and ends the process.
[[noreturn]] void print_and_exit(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Output is buffered, so a full disk may show only at the flush; ferror catches a write that
    // failed before it.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("kavro-appgen: standard output");
        std::exit(exit_not_written);
    }
    std::exit(exit_done);
}

}  // namespace

CommandLine read_command_line(std::span<const std::string_view> arguments) {
    bool help_asked = false;
    bool version_asked = false;
    // One argument a turn; an option that takes a value would read arguments[++i].
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--help") {
            help_asked = true;
        } else if (argument == "--version") {
            version_asked = true;
        } else {
            // Refuses at once, whatever was asked before it: "--help x" is refused and prints no
            // help.
            return refused("unknown argument '" + shown(argument) + "'");
        }
    }
    // Tested after the loop, so the order of the options does not matter and help wins over
    // version.
    if (help_asked) return {CommandLine::Request::help, {}};
    if (version_asked) return {CommandLine::Request::version, {}};
    return {};
}

std::string_view help_text() { return help; }

// The pieces are joined at compile time, so KAVRO_VERSION must be defined as a string literal.
std::string version_line() { return "kavro-appgen " KAVRO_VERSION "\n"; }

void follow_command_line(int argc, char** argv) {
    // The program name is skipped, but with argc 0 there is none, and starting at argv + 1 would
    // put the start beyond the end.
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CommandLine line = read_command_line(arguments);
    switch (line.request) {
        case CommandLine::Request::run: return;
        // print_and_exit does not return, so this case cannot run on into the next.
        case CommandLine::Request::help: print_and_exit(help_text());
        case CommandLine::Request::version: print_and_exit(version_line());
        case CommandLine::Request::refuse:
            std::fprintf(stderr, "%s\n", line.refusal.c_str());
            std::exit(exit_bad_arguments);
    }
}

}  // namespace platform
