// The executable: the terminal front end as the machine, then the program.
#include "flow/entry.h"
#include "platform/start.h"

int main() {
    platform::start_machine();
    program_entry();
}
