/*
 * Turns host errno values into the DOS numbers the file services return, and a status into words.
 * A status from failed or failed_path carries an errno; one from refused carries a fixed reason
 * and errno 0, so describe_file_status must look at the reason first.
 */
#include "platform/dos/file_errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dos/dos_faults.h"

namespace platform {

namespace file_errors {

bool take_fault(FileOp op, int& os_error) {
    const int fault = file_fault(op);
    if (fault == 0) return false;
    os_error = fault;
    return true;
}

FileStatus failed(FileOp op, int os_error) { return {dos_error_for(os_error, op), os_error}; }

FileStatus refused(const char* reason) { return {dos_access_denied, 0, reason}; }

// ENOENT while resolving a name means path not found for every operation; through failed, an erase
// would get 2 instead.
FileStatus failed_path(FileOp op, int os_error) {
    return {os_error == ENOENT ? dos_path_not_found : dos_error_for(os_error, op), os_error};
}

}  // namespace file_errors

using namespace file_errors;

int dos_error_for(int os_error, FileOp op) {
    switch (os_error) {
        case ENOENT: return op == FileOp::create ? dos_path_not_found : 2;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return dos_path_not_found;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ETXTBSY:
        case EEXIST: return 5;
        case EMFILE:
        case ENFILE: return 4;
        case EBADF: return 6;
        case EROFS: return 150;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return 101;
        // An errno not listed, such as EIO, becomes 101 on a write or close and 5 elsewhere.
        default: return (op == FileOp::write || op == FileOp::close) ? 101 : 5;
    }
}

void describe_file_status(const FileStatus& status, char* out, std::size_t size) {
    if (status.reason == nullptr) {
        describe_os_error(status.os_error, out, size);
        return;
    }
    if (size == 0) return;
    std::snprintf(out, size, "%s", status.reason);
}

void describe_os_error(int os_error, char* out, std::size_t size) {
    if (size == 0) return;
    char scratch[256];
    // This strerror_r may return a string of its own and leave scratch unused, so only the
    // returned pointer is read. A size of 4 cuts "Permission denied" to "per".
    const char* reason = ::strerror_r(os_error, scratch, sizeof scratch);
    std::size_t i = 0;
    for (; reason[i] != '\0' && i + 1 < size; ++i) out[i] = reason[i];
    out[i] = '\0';
    if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] + 32);
}

}  // namespace platform
