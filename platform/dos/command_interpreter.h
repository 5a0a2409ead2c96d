// The stand-in for the DOS command interpreter: it understands the one command the
// program gives it, "/cpkzip.exe -sPASSWORD ARCHIVE FILE", and carries it out in-process
// with the archiver. Any other program is not found.
#pragma once

#include <string_view>

#include "platform/machine/program_result.h"

namespace platform {

ProgramResult run_command_interpreter(std::string_view program_path, std::string_view tail);

}  // namespace platform
