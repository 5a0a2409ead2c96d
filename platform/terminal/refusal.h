// Why the program cannot run here, and how that is said: on standard error, or to a
// door's caller on standard output.
#pragma once

#include <string>

namespace platform {

// The line to show when the program cannot run here, or empty when it can. A size of
// 0x0 is a terminal that does not know its size, and passes.
std::string terminal_problem(bool input_is_terminal, bool output_is_terminal, int columns,
                             int rows);

// Writes line and exits with 1. A door's line goes to the caller, as CR LF since its
// output modes may not add the CR (a pipe adds none); any other on standard error.
[[noreturn]] void refuse(const std::string& line, bool door);

}  // namespace platform
