// The executable: the command line, the terminal front end as the machine, then the
// program.
#include "flow/entry.h"
#include "platform/command_line.h"
#include "platform/start.h"

int main(int argc, char** argv) {
    platform::follow_command_line(argc, argv);
    platform::start_machine();
    program_entry();
}
