// Follows the command line (help, version and refusals end the process there), then
// starts the front end linked into the executable and installs it as the machine. Ends
// the process with a clear line and exit code 1 when it cannot run here.
#pragma once

namespace platform {

void start_machine(int argc, char** argv);

}  // namespace platform
