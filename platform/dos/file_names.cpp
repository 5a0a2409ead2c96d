/*
 * Turns a DOS name into the host entry it stands for and answers questions about that entry.
 * split_name cuts the name into a directory and a last part, and resolve opens the directory and
 * scans it case-blind, filling a ResolvedName whose destructor closes the descriptor. host_path
 * and find_file both start from resolve: the first writes the result as a host path, the second
 * gives a DOS error number, 0 for a match. No listing is kept between calls, so each call reads
 * the directory afresh.
 */
#include "platform/dos/file_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Only b is null-terminated, so its end is tested before each comparison and again after the loop:
// KAV does not match KAVRO, nor KAVRO the shorter KAV.
bool same_name_ignoring_case(std::string_view a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        if (b[i] == '\0' || ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return b[i] == '\0';
}

}  // namespace

namespace file_names {

int split_name(std::string_view name, char (&directory)[path_capacity], std::string_view& entry) {
    std::strcpy(directory, ".");
    entry = name;
    const std::size_t slash = name.find_last_of("/\\");
    if (slash == std::string_view::npos) return 0;
    // The directory text takes slash characters and a terminator, so a separator at index 4094
    // still fits and one at 4095 is refused before anything is copied.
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
    if (entry.find('\0') != std::string_view::npos) return ENOENT;

    out.directory = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out.directory < 0) return errno;

    // Read the directory with a buffer of our own: opendir would allocate.
    const int lister = ::openat(out.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
            // Judged as the entry itself: a link to a file is not a file.
            const bool is_file =
                ::fstatat(out.directory, d->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode);
            // The first match of whatever kind is kept provisionally; after that only an ordinary
            // file may replace it, and finding one ends the scan. With a directory Data listed
            // before a file DATA, the entry becomes DATA.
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

}  // namespace file_names

using namespace file_errors;
using namespace file_names;

FileStatus host_path(std::string_view name, char* out, std::size_t size, bool& exists) {
    exists = false;
    ResolvedName resolved;
    if (const int e = resolve(name, resolved); e != 0) return failed_path(FileOp::find, e);
    char directory[path_capacity];
    std::string_view entry;
    // resolve keeps the directory only as a descriptor, so its text is split off again here; this
    // cannot fail, since resolve has already split the same name.
    split_name(name, directory, entry);
    const int written = std::snprintf(out, size, "%s/%s", directory, resolved.entry);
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
    // Links are followed here, unlike in resolve: a link to a directory needs attribute 16, and a
    // link whose target is gone counts as no match.
    if (::fstatat(resolved.directory, resolved.entry, &info, 0) != 0) return dos_no_more_files;
    if (S_ISDIR(info.st_mode) && !(attribute & 16)) return dos_no_more_files;
    if (resolved.entry[0] == '.' && !(attribute & 2)) return dos_no_more_files;
    return 0;
}

}  // namespace platform
