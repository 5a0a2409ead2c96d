// The executable's front end: the terminal it was started from, or a BBS caller's
// connection when it runs as a door.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/command_line/command_line.h"
#include "platform/door/drop_file.h"
#include "platform/dos/dos_files.h"
#include "platform/machine/start.h"
#include "platform/terminal/colour_ladder.h"
#include "platform/terminal/refusal.h"
#include "platform/terminal/terminal_machine.h"

namespace platform {

namespace {

struct StandardDescriptors {
    bool input = false, output = false, error = false;
};

// Standard descriptors the process was started without, each opened on /dev/null so
// that the lowest free number is none of them.
StandardDescriptors open_closed_standard_descriptors() {
    StandardDescriptors closed;
    bool* flags[] = {&closed.input, &closed.output, &closed.error};
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        *flags[fd] = true;
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    return closed;
}

// What the drop file says of the caller's terminal: ANSI, 16 colours, code page 437.
// KAVRO_TERMINAL's words still apply, so the sysop can choose otherwise.
TerminalFacts door_terminal_facts() {
    TerminalFacts facts;
    facts.term = "ansi";
    facts.terminfo_found = true;
    facts.addresses_cursor = true;
    facts.colours = 16;
    facts.charset = "cp437";
    if (const char* forced = std::getenv("KAVRO_TERMINAL")) facts.forced = forced;
    return facts;
}

// A BBS door: standard input and output are the caller's connection, and the drop file
// names the node. The run works in the drop file's directory, the node's own, so two
// callers on two nodes never write over each other's answers. Nothing of the drop file
// but its numbers acts on the run.
void start_door(const std::string& drop_file_path) {
    // Standard error may lead to the host's own terminal: from here it is the caller's.
    if (dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, STDERR_FILENO);
    }
    DropFile drop;
    std::string refusal;
    if (!read_drop_file(drop_file_path, drop, refusal)) refuse(refusal, true);
    if (const std::string line = emulation_refusal(drop); !line.empty()) refuse(line, true);
    const std::string directory = drop_file_directory(drop_file_path);
    if (chdir(directory.c_str()) != 0) {
        char reason[160];
        describe_os_error(errno, reason, sizeof reason);
        refuse(
            std::string("kavro-appgen: cannot work in the drop file's directory: ") + reason + ".",
            true);
    }
    remove_stale_temporaries(".");
    static TerminalMachine terminal;
    terminal.start(door_terminal_facts(), Connection::door);
    install_machine(terminal);
}

}  // namespace

void start_machine(int argc, char** argv) {
    follow_command_line(argc, argv);
    // Before any descriptor of ours is made: one of them in place of a closed standard
    // descriptor would be read as the keys, or take the screen's output.
    const StandardDescriptors closed = open_closed_standard_descriptors();
    if (closed.input || closed.output) {
        const bool door = !door_drop_file().empty();
        const std::string line =
            std::string("kavro-appgen: standard ") + (closed.input ? "input" : "output") +
            " is closed; " +
            (door ? "a door needs the caller's connection on standard input and output."
                  : "the program needs the terminal on standard input and output.");
        // A door's caller is on standard output, if there is one; else the host's error.
        if (door && !closed.output) refuse(line, true);
        if (!closed.error) std::fprintf(stderr, "%s\n", line.c_str());
        std::exit(1);
    }
    if (terminal_report_asked()) {
        static TerminalMachine terminal;
        terminal.report(read_terminal_facts());
    }
    if (!door_drop_file().empty()) return start_door(door_drop_file());
    // No terminal at all is told first; then a terminal the program cannot draw on.
    const bool input_is_terminal = isatty(STDIN_FILENO) == 1;
    const bool output_is_terminal = isatty(STDOUT_FILENO) == 1;
    if (!input_is_terminal || !output_is_terminal) {
        refuse(terminal_problem(input_is_terminal, output_is_terminal, 0, 0), false);
    }
    // A terminal refused on what it says alone is not asked anything.
    const TerminalFacts facts = read_terminal_facts();
    const ColourChoice colours = choose_colours(facts);
    if (!colours.refusal.empty() && !worth_asking(facts)) {
        refuse(colours.refusal, false);
    }
    // What a killed run left half written here goes before this run writes.
    remove_stale_temporaries(".");
    static TerminalMachine terminal;
    terminal.start(facts, Connection::terminal);
    install_machine(terminal);
}

}  // namespace platform
