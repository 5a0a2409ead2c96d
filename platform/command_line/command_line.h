// The command line, read before the terminal is touched: --help, --version,
// --terminal-report, --door and nothing else; the web machine's, --help, --version,
// --websocket, --control and --spawner.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace platform {

// What the arguments ask for; a refusal carries the line that says why.
struct CommandLine {
    enum class Request { run, help, version, terminal_report, refuse };
    Request request = Request::run;
    std::string refusal;
    // The drop file of --door: the run is a BBS door on standard input and output.
    std::string door;
    // --door was given, even when refused: every line goes to standard output, the
    // caller's connection.
    bool for_caller = false;
    // The web machine's --websocket FD: standard output is the page's WebSocket, and FD
    // takes a copy of the end message; -1 without it.
    int websocket_end_fd = -1;
    // The web machine's --control FD: a socket to the server, on which the page comes and
    // goes and the last screen and the end message go back; -1 without it.
    int control_fd = -1;
    // The web machine's --spawner FD: it starts runs asked for on the socket FD and is no
    // run itself; -1 without it.
    int spawner_fd = -1;
};

// The arguments after the program's name. A bad argument anywhere refuses; else --help
// wins over --version, --version over --terminal-report, and all of them over --door.
CommandLine read_command_line(std::span<const std::string_view> arguments);

std::string_view help_text();
std::string version_line();

// Text from outside (an argument, a line of a drop file) as it can be shown on one line:
// control and non-ASCII bytes and the backslash as \xNN, so it cannot steer a terminal.
std::string printable(std::string_view text);

// Exit codes of the command line itself.
inline constexpr int exit_done = 0;
inline constexpr int exit_not_written = 1;
inline constexpr int exit_bad_arguments = 2;

// Acts on main's arguments: prints the help or the version and exits 0, or the refusal
// and exits 2. Returns only when the program is to run.
void follow_command_line(int argc, char** argv);

// The web machine's command line: --help, --version, and --websocket FD or --spawner FD,
// nothing else; its own words.
CommandLine read_web_command_line(std::span<const std::string_view> arguments);
std::string_view web_help_text();
std::string web_version_line();
// As follow_command_line, for the web machine.
void follow_web_command_line(int argc, char** argv);

// After follow_web_command_line: the descriptor --websocket named, or -1 without it.
int websocket_end_descriptor();
// After follow_web_command_line: the socket --control named, or -1 without it.
int control_descriptor();
// After follow_web_command_line: the socket --spawner named, or -1 without it.
int spawner_descriptor();
// After follow_command_line: the drop file --door named, or empty when not a door.
const std::string& door_drop_file();
// After follow_command_line: --terminal-report was asked, to run no program but tell
// what the terminal said and how it would be drawn on.
bool terminal_report_asked();

}  // namespace platform
