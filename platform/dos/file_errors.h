// How the file services fail: DOS error numbers, the host's errno behind them, and the
// faults tests inject. Shared by the file services alone.
#pragma once

#include <cstddef>

#include "platform/dos/dos_files.h"

namespace platform::file_errors {

inline constexpr int dos_no_more_files = 18;
inline constexpr int dos_path_not_found = 3;
inline constexpr int dos_access_denied = 5;

// The installed faults fail this operation: true, and the errno it fails with.
bool take_fault(FileOp op, int& os_error);
FileStatus failed(FileOp op, int os_error);
// Refused by us, as DOS refuses a name it cannot create: access denied, in plain words.
FileStatus refused(const char* reason);
// The name could not be taken apart or its directory opened: the path is at fault.
FileStatus failed_path(FileOp op, int os_error);

}  // namespace platform::file_errors
