// Starts the front end linked into the executable and installs it as the machine. Ends
// the process with a clear line and exit code 1 when it cannot run here.
#pragma once

namespace platform {

void start_machine();

}  // namespace platform
