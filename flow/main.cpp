// The executable: the command line, the front end linked in (the terminal's, or the web
// page's) as the machine, then the program.
#include "flow/entry.h"
#include "platform/machine/start.h"

int main(int argc, char** argv) {
    platform::start_machine(argc, argv);
    program_entry();
}
