// The stand-in for the DOS command interpreter: it understands the one command the
// program gives it, "/cpkzip.exe -sPASSWORD ARCHIVE FILE", and carries it out in-process
// with the archiver. Any other program is not found.
#pragma once

#include <string_view>

namespace platform {

struct ProgramResult {
    int result_code = 0;    // 0 when the program started; a DOS error number otherwise
    int exit_code = 0;      // the program's exit code: 0, or the DOS error number of what failed
    char reason[200] = {};  // what went wrong, in plain words; never the password
};

ProgramResult run_command_interpreter(std::string_view program_path, std::string_view tail);

}  // namespace platform
