/*
 * Turns the arguments of two programs, the terminal one and the web page's, into a CommandLine
 * that says what to do, then acts on it. The read functions parse and touch no process state,
 * giving back a refusal as data; the follow functions call them, print and exit for help, version
 * or a refusal, and otherwise keep the result in file-level variables. The small accessors at the
 * end read those variables, so a follow function has to run before their answers mean anything.
 */
#include "platform/command_line/command_line.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

// The raw string opens right after the parenthesis so that the output has no blank first line.
// Nothing ties this text to the parser: an option added to read_command_line has to be added here
// by hand.
constexpr std::string_view help = R"(Usage: kavro-appgen [--door DROPFILE]
       kavro-appgen --help | --version | --terminal-report

Apply to the Kavro art group as a courier, a distro site (member board) or an
affiliate group: a full-screen, keyboard-only program for a terminal of at
least 80x25 that can move its cursor.

Options:
  --help            show this text
  --version         show the version
  --terminal-report ask the terminal as a run would and tell what it said
                    and how it would be drawn on, drawing nothing; for
                    reports of a terminal that shows the program wrong
  --door DROPFILE   run as a BBS door: the caller is on standard input and
                    output (a terminal or a pipe pair), DROPFILE is the node's
                    DOOR32.SYS (or DOOR.SYS); the run works in DROPFILE's
                    directory, the node's own, and every line goes to the
                    caller; code page 437 in 16 colours unless KAVRO_TERMINAL
                    says otherwise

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
  The application is written in the current directory (with --door, the drop
  file's directory) as NAME.ZIP, holding NAME.APP; when the archive cannot be
  made, NAME.APP stays.

Exit status:
  0    the run ended normally
  1    the terminal cannot be used, or the drop file will not do
  2    bad arguments
  255  stopped with Ctrl-C
  N    the DOS error number (such as 5, access denied, or 101, disk write
       error) when the application or its archive could not be made

See kavro-appgen(1).
)";

// The range 3 to 1023 stated here is the one descriptor_number enforces; change the two together.
constexpr std::string_view web_help = R"(Usage: kavro-web-machine [--websocket FD] [--control FD]
       kavro-web-machine --spawner FD
       kavro-web-machine --help | --version

kavro-appgen on the web page's byte stream: the same program, its screen,
speaker and keyboard as binary messages on standard input and output
(web/PROTOCOL.md). web/server.py starts one for each page; standard output
must not be a terminal. In a terminal, run kavro-appgen.

Options:
  --websocket FD  standard output is the page's WebSocket connection, its
                  handshake done: each message goes out as one binary
                  WebSocket frame, and the end message also to descriptor
                  FD (3 to 1023), as it is
  --control FD    FD (3 to 1023, the same as --websocket's or another) is a
                  SOCK_SEQPACKET socket to web/server.py: the run outlives
                  its page, which it is told comes and goes there; the last
                  screen and the end message go back on it
  --spawner FD    run nothing but start runs for web/server.py, each asked
                  for on the SOCK_SEQPACKET socket FD (3 to 1023), until
                  the server closes it (web/PROTOCOL.md)
  --help          show this text
  --version       show the version

Files:
  The application is written in the current directory as NAME.ZIP, holding
  NAME.APP; when the archive cannot be made, NAME.APP stays. The end of
  standard input (the page gone), SIGHUP or SIGTERM end the run as a
  hang-up: a file not finished is removed.

Exit status:
  0    the run ended normally
  1    standard output is a terminal, a standard descriptor is closed, or
       --spawner's or --control's FD is not a SOCK_SEQPACKET socket
  2    bad arguments
  255  stopped with Ctrl-Break
  N    the DOS error number when the application or its archive could not
       be made
  ended by SIGHUP (or SIGTERM) on a hang-up
)";

// Takes the line by value and empties what was gathered so far, so a refused line carries no drop
// file and no descriptor to act on. for_caller is left as it was, because follow_command_line
// still needs it to choose where the refusal is printed.
CommandLine refused(CommandLine line, const std::string& reason,
                    std::string_view program = "kavro-appgen") {
    line.request = CommandLine::Request::refuse;
    line.refusal = std::string(program) + ": " + reason + "; try --help";
    line.door.clear();
    line.websocket_end_fd = -1;
    line.control_fd = -1;
    line.spawner_fd = -1;
    return line;
}

// A descriptor an option names: a number from 3 to 1023 and nothing else (0-2 are the
// page's and the server's log); -1 when it is not one.
int descriptor_number(std::string_view text) {
    // Stays -1 when from_chars finds no number or one too large for an int. Comparing end with the
    // end of the text refuses trailing characters: "7x" parses as 7 but stops one short. "-5"
    // parses whole and falls to the lower bound.
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || fd < 3 ||
        fd > 1023) {
        return -1;
    }
    return fd;
}

// The equals sign is part of the prefix, so "--doors" is not taken for this option and ends as an
// unknown argument.
bool is_door_option(std::string_view argument) {
    return argument == "--door" || argument.starts_with("--door=");
}

// What the follow functions leave for the accessors below. Until then, and when an option was not
// given, the path is empty, the flag false and the descriptors -1.
std::string door_path;
bool report_asked = false;
int websocket_end_fd = -1;
int control_fd = -1;
int spawner_fd = -1;

// Writes text to standard output and ends the process.
[[noreturn]] void print_and_exit(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Output is buffered, so a full disk or closed pipe may show only at the flush; ferror also
    // catches a failure fwrite met earlier. Without this check the process would report success
    // for text that never arrived.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("kavro-appgen: standard output");
        std::exit(exit_not_written);
    }
    std::exit(exit_done);
}

}  // namespace

// Makes an argument fit to be echoed in a message: control and non-ASCII bytes become \x and two
// hex digits, so they cannot act on the terminal. The byte 0x1b gives "\x1b", from its halves 1
// and 11. The backslash is escaped too, as "\x5c", so an escape in the output cannot be confused
// with the same characters typed literally.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // char may be signed; without the cast a byte such as 0xe9 would be negative and its
        // shifted value would index before the digits.
        const auto byte = static_cast<unsigned char>(c);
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

CommandLine read_command_line(std::span<const std::string_view> arguments) {
    CommandLine line;
    for (const std::string_view argument : arguments) {
        // A pass of its own, ahead of the parsing, because the main loop returns at the first bad
        // argument: in "--bogus --door PATH" the refusal comes before --door is reached, yet must
        // still go to the caller.
        if (is_door_option(argument)) line.for_caller = true;
    }
    bool help_asked = false;
    bool version_asked = false;
    bool report = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--help") {
            help_asked = true;
        } else if (argument == "--version") {
            version_asked = true;
        } else if (argument == "--terminal-report") {
            report = true;
        } else if (is_door_option(argument)) {
            // --door PATH or --door=PATH; an option after --door is not its path.
            const bool joined = argument != "--door";
            if (!joined && (i + 1 == arguments.size() || arguments[i + 1].starts_with("--"))) {
                return refused(line, "--door needs the path of the node's drop file");
            }
            // Seven is the length of "--door=". The separate form steps i past the path so that
            // the loop does not read it as an argument.
            const std::string_view path = joined ? argument.substr(7) : arguments[++i];
            if (path.empty()) return refused(line, "--door needs the path of the node's drop file");
            // An empty path was refused just above, so a door already filled means an earlier
            // --door.
            if (!line.door.empty()) return refused(line, "--door is given twice");
            line.door = path;
        } else {
            return refused(line, "unknown argument '" + printable(argument) + "'");
        }
    }
    // Settled after the loop, so the order of the options does not matter: help wins over version,
    // and version over the report. A bad argument anywhere has already returned a refusal, even
    // after --help.
    if (help_asked) line.request = CommandLine::Request::help;
    if (!help_asked && version_asked) line.request = CommandLine::Request::version;
    if (!help_asked && !version_asked && report) {
        line.request = CommandLine::Request::terminal_report;
    }
    // A drop file counts only for a run; with help, version or the report it is accepted and
    // dropped.
    if (line.request != CommandLine::Request::run) line.door.clear();
    return line;
}

std::string_view help_text() { return help; }

CommandLine read_web_command_line(std::span<const std::string_view> arguments) {
    CommandLine line;
    bool help_asked = false, version_asked = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--help") {
            help_asked = true;
        } else if (argument == "--version") {
            version_asked = true;
        } else if (argument == "--websocket" || argument == "--control" ||
                   argument == "--spawner") {
            // Standard input, output and error are the page's and the server's already.
            const int fd = descriptor_number(i + 1 < arguments.size() ? arguments[++i] : "");
            const std::string name(argument);
            if (fd < 0) {
                return refused(line, name + " needs a descriptor from 3 to 1023",
                               "kavro-web-machine");
            }
            // A reference to the field this option fills, so the check for a repeat and the
            // assignment serve all three options.
            int& given = argument == "--spawner"   ? line.spawner_fd
                         : argument == "--control" ? line.control_fd
                                                   : line.websocket_end_fd;
            if (given >= 0) return refused(line, name + " is given twice", "kavro-web-machine");
            given = fd;
            // A spawner starts runs and is none itself.
            if (line.spawner_fd >= 0 && (line.websocket_end_fd >= 0 || line.control_fd >= 0)) {
                return refused(line, "--spawner cannot be given with --websocket or --control",
                               "kavro-web-machine");
            }
        } else {
            return refused(line, "unknown argument '" + printable(argument) + "'",
                           "kavro-web-machine");
        }
    }
    if (help_asked) line.request = CommandLine::Request::help;
    if (!help_asked && version_asked) line.request = CommandLine::Request::version;
    return line;
}

std::string_view web_help_text() { return web_help; }

// The literals are joined at compile time, so KAVRO_VERSION has to be a macro giving a string
// literal.
std::string web_version_line() { return "kavro-web-machine " KAVRO_VERSION "\n"; }

int websocket_end_descriptor() { return websocket_end_fd; }

int control_descriptor() { return control_fd; }

int spawner_descriptor() { return spawner_fd; }

void follow_web_command_line(int argc, char** argv) {
    // Skips the program's name; with argc 0 there is none, and the range is empty instead of
    // starting past its end.
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CommandLine line = read_web_command_line(arguments);
    websocket_end_fd = line.websocket_end_fd;
    control_fd = line.control_fd;
    spawner_fd = line.spawner_fd;
    switch (line.request) {
        // No break is needed here or below: print_and_exit and std::exit do not return.
        case CommandLine::Request::help: print_and_exit(web_help_text());
        case CommandLine::Request::version: print_and_exit(web_version_line());
        case CommandLine::Request::refuse:
            std::fprintf(stderr, "%s\n", line.refusal.c_str());
            std::exit(exit_bad_arguments);
        default: return;
    }
}

std::string version_line() { return "kavro-appgen " KAVRO_VERSION "\n"; }

void follow_command_line(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CommandLine line = read_command_line(arguments);
    switch (line.request) {
        case CommandLine::Request::run: door_path = line.door; return;
        case CommandLine::Request::terminal_report: report_asked = true; return;
        case CommandLine::Request::help: print_and_exit(help_text());
        case CommandLine::Request::version: print_and_exit(version_line());
        case CommandLine::Request::refuse:
            // A door's standard error may lead to the host's own terminal, not the caller.
            if (line.for_caller) {
                // Ends in a carriage return and line feed because the caller may be on a pipe,
                // where no terminal driver adds the return.
                std::printf("%s\r\n", line.refusal.c_str());
                std::fflush(stdout);
            } else {
                std::fprintf(stderr, "%s\n", line.refusal.c_str());
            }
            std::exit(exit_bad_arguments);
    }
}

const std::string& door_drop_file() { return door_path; }

bool terminal_report_asked() { return report_asked; }

}  // namespace platform
