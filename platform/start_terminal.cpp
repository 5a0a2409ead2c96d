// The executable's front end: the terminal it was started from.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/colour_ladder.h"
#include "platform/start.h"
#include "platform/terminal_machine.h"

namespace platform {

void start_machine() {
    // No terminal at all is told first; then a terminal the program cannot draw on.
    const bool input_is_terminal = isatty(STDIN_FILENO) == 1;
    const bool output_is_terminal = isatty(STDOUT_FILENO) == 1;
    if (!input_is_terminal || !output_is_terminal) {
        std::fprintf(stderr, "%s\n",
                     terminal_problem(input_is_terminal, output_is_terminal, 0, 0).c_str());
        std::exit(1);
    }
    // A terminal refused on what it says alone is not asked anything.
    const TerminalFacts facts = read_terminal_facts();
    const ColourChoice colours = choose_colours(facts);
    if (!colours.refusal.empty() && !worth_asking(facts)) {
        std::fprintf(stderr, "%s\n", colours.refusal.c_str());
        std::exit(1);
    }
    static TerminalMachine terminal;
    terminal.start(facts);
    install_machine(terminal);
}

}  // namespace platform
