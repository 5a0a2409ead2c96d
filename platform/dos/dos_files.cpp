#include "platform/dos/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform {

namespace {

constexpr std::size_t path_capacity = 4096;
constexpr int dos_no_more_files = 18;
constexpr int dos_path_not_found = 3;
constexpr int dos_access_denied = 5;

int injected_faults[5] = {};

bool take_fault(FileOp op, int& os_error) {
    int& fault = injected_faults[static_cast<int>(op)];
    if (fault == 0) return false;
    os_error = fault;
    fault = 0;
    return true;
}

FileStatus failed(FileOp op, int os_error) { return {dos_error_for(os_error, op), os_error}; }

// Refused by us, as DOS refuses a name it cannot create: access denied, in plain words.
FileStatus refused(const char* reason) { return {dos_access_denied, 0, reason}; }

// The name could not be taken apart or its directory opened: the path is at fault.
FileStatus failed_path(FileOp op, int os_error) {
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

// Why a new file may not be made in the place of what stands there, or nullptr. Made new,
// it must not be written through a link, into a FIFO or a device, over another user's
// file (which would keep it, readable by them) or into a file that other names share.
const char* creation_refusal(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
    if (S_ISDIR(info.st_mode)) return "it is a directory";
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (info.st_uid != ::geteuid()) return "it belongs to another user";
    if (info.st_nlink > 1) return "it has other links";
    return nullptr;
}

// DOS refuses to create over a read-only file, as the host refuses to open one for
// writing: access denied, in the host's words. Root too is refused here.
bool read_only(const struct stat& info) {
    return S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0;
}

// Why the rename may not put a new file in the place of what stands there, or nullptr: a
// rename replaces the entry itself and follows nothing, but a directory stays and another
// user's file is theirs.
const char* replacement_refusal(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return "it is a directory";
    if (S_ISREG(info.st_mode) && info.st_uid != ::geteuid()) return "it belongs to another user";
    return nullptr;
}

// What stands at the entry: 0 and its status, ENOENT when nothing does, else the errno.
int entry_status(int directory, const char* entry, struct stat& info) {
    return ::fstatat(directory, entry, &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// A file being written: its temporary beside its final name, in the directory held open.
// The table is read by discard_unfinished_files from a signal handler: a slot's fields are
// set before it is marked open.
struct OpenFile {
    volatile std::sig_atomic_t open = 0;
    int fd = -1;
    int directory = -1;
    char temporary[256] = {};
    char entry[256] = {};
};

// As many as DOS's FILES=8 gave a program, beyond the standard handles.
constexpr int open_file_capacity = 8;
OpenFile open_files[open_file_capacity];

OpenFile* open_file(int handle) {
    if (handle < 0 || handle >= open_file_capacity || !open_files[handle].open) return nullptr;
    return &open_files[handle];
}

void release(OpenFile& file) {
    file.open = 0;
    ::close(file.fd);
    ::close(file.directory);
    file.fd = file.directory = -1;
}

// The temporary goes with what was written; the final name was never touched.
void discard(OpenFile& file) {
    ::unlinkat(file.directory, file.temporary, 0);
    release(file);
}

// ".ENTRY.XXXXXX" with six random letters and digits: hidden, and beside the final name
// so the rename stays in one directory. Where no random bytes are to be had, the clock and
// a count make a name that O_EXCL still keeps from clashing.
void make_temporary_name(const char* entry, char (&out)[256]) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned count = 0;
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ (++count << 24);
        for (std::size_t i = 0; i < sizeof random; ++i) {
            random[i] = static_cast<unsigned char>(mix >> (5 * i));
        }
    }
    std::size_t at = 0;
    out[at++] = '.';
    for (std::size_t i = 0; entry[i] != '\0' && at < sizeof out - 9; ++i) out[at++] = entry[i];
    out[at++] = '.';
    for (unsigned char r : random) out[at++] = letters[r % (sizeof letters - 1)];
    out[at] = '\0';
}

}  // namespace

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
    if (resolved.exists) {
        struct stat info {};
        const int e = entry_status(resolved.directory, resolved.entry, info);
        if (e != 0 && e != ENOENT) return failed(FileOp::create, e);
        if (e == 0 && read_only(info)) return failed(FileOp::create, EACCES);
        if (e == 0) {
            if (const char* why = creation_refusal(info)) return refused(why);
        }
    }
    int slot = 0;
    while (slot < open_file_capacity && open_files[slot].open) ++slot;
    if (slot == open_file_capacity) return failed(FileOp::create, EMFILE);
    OpenFile& file = open_files[slot];

    // New and ours alone: the application holds board passwords, readable by its owner
    // only. A name taken by chance is tried again with other letters.
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        make_temporary_name(resolved.entry, file.temporary);
        fd = ::openat(resolved.directory, file.temporary,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return failed(FileOp::create, errno);
    ::fchmod(fd, 0600);
    file.fd = fd;
    file.directory = resolved.directory;
    resolved.directory = -1;  // the open file keeps it
    std::strcpy(file.entry, resolved.entry);
    file.open = 1;
    handle = slot;
    return {};
}

FileStatus write_file(int handle, const std::uint8_t* bytes, std::size_t count) {
    OpenFile* file = open_file(handle);
    if (file == nullptr) return failed(FileOp::write, EBADF);
    int os_error = 0;
    if (take_fault(FileOp::write, os_error)) {
        discard(*file);
        return failed(FileOp::write, os_error);
    }
    while (count > 0) {
        const ssize_t wrote = ::write(file->fd, bytes, count);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            discard(*file);
            return failed(FileOp::write, e);
        }
        bytes += wrote;
        count -= static_cast<std::size_t>(wrote);
    }
    return {};
}

FileStatus close_file(int handle) {
    OpenFile* file = open_file(handle);
    if (file == nullptr) return failed(FileOp::close, EBADF);
    int os_error = 0;
    if (take_fault(FileOp::close, os_error)) {
        discard(*file);
        return failed(FileOp::close, os_error);
    }
    // On the disk before it takes the name, so a crash leaves the old file or the new.
    if (::fsync(file->fd) != 0 && errno != EINVAL) {
        const int e = errno;
        discard(*file);
        return failed(FileOp::close, e);
    }
    if (::close(file->fd) != 0 && errno != EINTR) {
        const int e = errno;
        file->fd = -1;
        discard(*file);
        return failed(FileOp::close, e);
    }
    file->fd = -1;
    // What stands at the name now: it may have changed since the file was created.
    struct stat info {};
    const int e = entry_status(file->directory, file->entry, info);
    if (e != 0 && e != ENOENT) {
        discard(*file);
        return failed(FileOp::close, e);
    }
    if (e == 0) {
        if (const char* why = replacement_refusal(info)) {
            discard(*file);
            return refused(why);
        }
    }
    if (::renameat(file->directory, file->temporary, file->directory, file->entry) != 0) {
        const int rename_error = errno;
        discard(*file);
        return failed(FileOp::close, rename_error);
    }
    ::fsync(file->directory);  // the new name on the disk too, where the host allows it
    release(*file);
    return {};
}

void discard_unfinished_files() {
    for (OpenFile& file : open_files) {
        if (file.open) discard(file);
    }
}

FileStatus check_replaceable(std::string_view name) {
    ResolvedName resolved;
    if (const int e = resolve(name, resolved); e != 0) return failed_path(FileOp::create, e);
    if (!resolved.exists) return {};
    struct stat info {};
    const int e = entry_status(resolved.directory, resolved.entry, info);
    if (e == ENOENT) return {};
    if (e != 0) return failed(FileOp::create, e);
    if (const char* why = replacement_refusal(info)) return refused(why);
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
    struct stat info {};
    if (const int e = entry_status(resolved.directory, resolved.entry, info); e != 0) {
        return failed(FileOp::erase, e);
    }
    // Another name for the same file would keep what the erase is meant to remove: its
    // contents go first, and the user is told.
    const char* why = nullptr;
    if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
        why = "it has other links, and its contents could not be cleared";
        const int fd = ::openat(resolved.directory, resolved.entry,
                                O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat opened {};
            if (::fstat(fd, &opened) == 0 && opened.st_dev == info.st_dev &&
                opened.st_ino == info.st_ino && ::ftruncate(fd, 0) == 0 && ::fsync(fd) == 0) {
                why = "it has other links; its contents were cleared";
            }
            ::close(fd);
        }
    }
    // unlinkat removes the entry itself: a symbolic link goes, never its target.
    if (::unlinkat(resolved.directory, resolved.entry, 0) != 0) return failed(FileOp::erase, errno);
    if (why != nullptr) return refused(why);
    return {};
}

}  // namespace platform
