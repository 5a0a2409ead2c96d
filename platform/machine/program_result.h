// What running a program as a child gives back: the DOS call's result and the program's
// exit code, as the machine and the command interpreter both speak of them.
#pragma once

namespace platform {

struct ProgramResult {
    int result_code = 0;    // 0 when the program started; a DOS error number otherwise
    int exit_code = 0;      // the program's exit code: 0, or the DOS error number of what failed
    char reason[200] = {};  // what went wrong, in plain words; never the password
    // The archive the program made, named as it stands on disk ("DARK.ZIP"); empty when
    // it made none. Never read from the command tail, which holds the password.
    char archive[64] = {};
};

}  // namespace platform
