// The executable's front end: the terminal it was started from.
#include <cstdlib>

#include "platform/start.h"
#include "platform/terminal_machine.h"

namespace platform {

void start_machine() {
    static TerminalMachine terminal(colour_mode_for(std::getenv("COLORTERM")));
    terminal.start();
    install_machine(terminal);
}

}  // namespace platform
