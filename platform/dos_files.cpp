/*
 * Creates, writes, closes, finds and erases host files for a program that names them the DOS way,
 * and turns errno values into DOS error numbers. The calls that take a name go through resolve,
 * which opens the directory and picks the entry case-blind; create_file then hands out a raw
 * descriptor that write_file and close_file work on. These operations first ask take_fault whether
 * a test wants them to fail, before they touch the file system. The pending faults are the one
 * state shared between calls.
 */
#include "platform/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

constexpr std::size_t path_capacity = 4096;
constexpr int dos_no_more_files = 18;
constexpr int dos_path_not_found = 3;

// One pending errno for each FileOp, indexed by the enumerator's value, with 0 for none; a further
// FileOp needs a larger array.
int injected_faults[5] = {};

// Clears the fault as it takes it, so an injected fault strikes once and the next call of that
// kind runs normally. os_error is left alone when there is none.
bool take_fault(FileOp op, int& os_error) {
    int& fault = injected_faults[static_cast<int>(op)];
    if (fault == 0) return false;
    os_error = fault;
    fault = 0;
    return true;
}

FileStatus failed(FileOp op, int os_error) { return {dos_error_for(os_error, op), os_error}; }

// The name could not be taken apart or its directory opened: the path is at fault.
FileStatus failed_path(FileOp op, int os_error) {
    // A missing directory gives 3 even for find and erase, where dos_error_for would turn ENOENT
    // into 2, the number erase_file gives for a missing file.
    return {os_error == ENOENT ? dos_path_not_found : dos_error_for(os_error, op), os_error};
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool same_name_ignoring_case(std::string_view a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        if (b[i] == '\0' || ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return b[i] == '\0';
}

// A DOS name split into its directory, opened, and the entry that stands for it there:
// the existing entry whose name matches case-blind, or the upper-case name for a new one.
struct ResolvedName {
    int directory = -1;
    bool exists = false;
    char entry[256] = {};

    ~ResolvedName() {
        if (directory >= 0) ::close(directory);
    }
};

// Splits a DOS name into the host directory it lies in and its last part.
int split_name(std::string_view name, char (&directory)[path_capacity], std::string_view& entry) {
    std::strcpy(directory, ".");
    entry = name;
    // The last separator of either kind decides: DATA\SUB/save.dat splits into DATA/SUB and
    // save.dat, and /save.dat gets / as its directory.
    const std::size_t slash = name.find_last_of("/\\");
    if (slash == std::string_view::npos) return 0;
    if (slash + 1 >= path_capacity) return ENAMETOOLONG;
    for (std::size_t i = 0; i < slash; ++i) directory[i] = name[i] == '\\' ? '/' : name[i];
    directory[slash] = '\0';
    if (slash == 0) std::strcpy(directory, "/");
    entry = name.substr(slash + 1);
    return 0;
}

int resolve(std::string_view name, ResolvedName& out) {
    char directory[path_capacity];
    std::string_view entry;
    if (const int e = split_name(name, directory, entry); e != 0) return e;
    if (entry.empty()) return ENOENT;
    if (entry.size() >= sizeof out.entry) return ENAMETOOLONG;
    // A null inside the entry would end it early once it is used as a C string, and another file
    // would be opened.
    if (entry.find('\0') != std::string_view::npos) return ENOENT;

    out.directory = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out.directory < 0) return errno;

    // Read the directory with a buffer of our own: opendir would allocate.
    const int lister = ::openat(out.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The second descriptor has a read position of its own and is closed in this function;
    // out.directory stays open for the caller's use and is closed by ResolvedName, after a failure
    // too.
    if (lister < 0) return errno;
    alignas(dirent64) char buffer[8192];
    // Of several entries that match case-blind, an ordinary file wins over a directory.
    bool found_file = false;
    for (;;) {
        const ssize_t got = ::getdents64(lister, buffer, sizeof buffer);
        if (got < 0) {
            // A directory that cannot be read is a failure, not an empty directory.
            const int e = errno;
            ::close(lister);
            return e;
        }
        if (got == 0) break;
        for (ssize_t at = 0; at < got && !found_file;
             at += reinterpret_cast<const dirent64*>(buffer + at)->d_reclen) {
            const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
            if (!same_name_ignoring_case(entry, d->d_name)) continue;
            struct stat info {};
            const bool is_file =
                ::fstatat(out.directory, d->d_name, &info, 0) == 0 && S_ISREG(info.st_mode);
            if (out.exists && !is_file) continue;
            std::strcpy(out.entry, d->d_name);
            out.exists = true;
            found_file = is_file;
        }
        if (found_file) break;
    }
    ::close(lister);
    if (out.exists) return 0;
    for (std::size_t i = 0; i < entry.size(); ++i) out.entry[i] = ascii_upper(entry[i]);
    out.entry[entry.size()] = '\0';
    return 0;
}

}  // namespace

int dos_error_for(int os_error, FileOp op) {
    switch (os_error) {
        // Creating a file does not need the file to exist, so ENOENT there points to the path; for
        // the other operations it is the file that is missing.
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
        case EROFS: return 150;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return 101;
        // Whatever is not listed follows the operation: EIO gives 101 from a write or close and 5
        // from the others.
        default: return (op == FileOp::write || op == FileOp::close) ? 101 : 5;
    }
}

void describe_os_error(int os_error, char* out, std::size_t size) {
    if (size == 0) return;
    char scratch[256];
    // The GNU strerror_r may return a fixed string and leave scratch unused, so the text is read
    // through the returned pointer.
    const char* reason = ::strerror_r(os_error, scratch, sizeof scratch);
    std::size_t i = 0;
    for (; reason[i] != '\0' && i + 1 < size; ++i) out[i] = reason[i];
    out[i] = '\0';
    if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] + 32);
}

void inject_file_fault(FileOp op, int os_error) {
    injected_faults[static_cast<int>(op)] = os_error;
}

FileStatus create_file(std::string_view name, int& handle) {
    handle = -1;
    int os_error = 0;
    if (take_fault(FileOp::create, os_error)) return failed(FileOp::create, os_error);
    ResolvedName resolved;
    if (const int e = resolve(name, resolved); e != 0) return failed_path(FileOp::create, e);
    // The application holds board passwords: readable by its owner only, an earlier
    // file of the name included.
    handle = ::openat(resolved.directory, resolved.entry, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      0600);
    // errno is read before the return destroys resolved, whose close could overwrite it.
    if (handle < 0) return failed(FileOp::create, errno);
    ::fchmod(handle, 0600);
    return {};
}

FileStatus write_file(int handle, const std::uint8_t* bytes, std::size_t count) {
    int os_error = 0;
    if (take_fault(FileOp::write, os_error)) return failed(FileOp::write, os_error);
    // The kernel may take fewer bytes than asked, so the loop goes on where it stopped: 100 bytes
    // of which 60 are written leave 40 for the next round. A call interrupted by a signal is
    // simply repeated.
    while (count > 0) {
        const ssize_t wrote = ::write(handle, bytes, count);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return failed(FileOp::write, errno);
        }
        bytes += wrote;
        count -= static_cast<std::size_t>(wrote);
    }
    return {};
}

FileStatus close_file(int handle) {
    int os_error = 0;
    // An injected failure still closes the descriptor, so a test does not leak it.
    if (take_fault(FileOp::close, os_error)) {
        ::close(handle);
        return failed(FileOp::close, os_error);
    }
    // On Linux the descriptor is released even when close reports EINTR, so that counts as
    // success; closing again could hit a descriptor reused elsewhere.
    if (::close(handle) != 0 && errno != EINTR) return failed(FileOp::close, errno);
    return {};
}

FileStatus host_path(std::string_view name, char* out, std::size_t size, bool& exists) {
    exists = false;
    ResolvedName resolved;
    if (const int e = resolve(name, resolved); e != 0) return failed_path(FileOp::find, e);
    char directory[path_capacity];
    std::string_view entry;
    split_name(name, directory, entry);
    const int written = std::snprintf(out, size, "%s/%s", directory, resolved.entry);
    // snprintf returns the length it needed without the terminator, so a length equal to size has
    // already been cut short.
    if (written < 0 || static_cast<std::size_t>(written) >= size) {
        return failed_path(FileOp::find, ENAMETOOLONG);
    }
    exists = resolved.exists;
    return {};
}

int find_file(std::string_view name, int attribute) {
    int os_error = 0;
    if (take_fault(FileOp::find, os_error)) return dos_error_for(os_error, FileOp::find);
    ResolvedName resolved;
    if (const int e = resolve(name, resolved); e != 0)
        return failed_path(FileOp::find, e).dos_error;
    if (!resolved.exists) return dos_no_more_files;
    struct stat info {};
    if (::fstatat(resolved.directory, resolved.entry, &info, 0) != 0) return dos_no_more_files;
    if (S_ISDIR(info.st_mode) && !(attribute & 16)) return dos_no_more_files;
    if (resolved.entry[0] == '.' && !(attribute & 2)) return dos_no_more_files;
    return 0;
}

FileStatus erase_file(std::string_view name) {
    int os_error = 0;
    if (take_fault(FileOp::erase, os_error)) return failed(FileOp::erase, os_error);
    ResolvedName resolved;
    if (const int e = resolve(name, resolved); e != 0) return failed_path(FileOp::erase, e);
    if (!resolved.exists) return failed(FileOp::erase, ENOENT);
    // With flags 0 unlinkat removes no directories, so a name that matches only a directory comes
    // back as a failure.
    if (::unlinkat(resolved.directory, resolved.entry, 0) != 0) return failed(FileOp::erase, errno);
    return {};
}

}  // namespace platform
