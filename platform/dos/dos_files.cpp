#include "platform/dos/dos_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/dos/file_errors.h"
#include "platform/dos/file_names.h"

namespace platform {

using namespace file_errors;
using namespace file_names;

namespace {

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

// The archive's temporary while the archiver writes it, for the same: set before it is
// marked held.
struct HeldTemporary {
    volatile std::sig_atomic_t held = 0;
    char path[4096 + 32] = {};
};
HeldTemporary archive_temporary;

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
    // Held while it is written: a run starting beside this one leaves it alone.
    ::flock(fd, LOCK_EX | LOCK_NB);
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
    if (archive_temporary.held) {
        archive_temporary.held = 0;
        ::unlink(archive_temporary.path);
    }
}

void hold_archive_temporary(const char* path) {
    archive_temporary.held = 0;
    std::snprintf(archive_temporary.path, sizeof archive_temporary.path, "%s", path);
    archive_temporary.held = 1;
}

void release_archive_temporary() { archive_temporary.held = 0; }

bool is_our_temporary_name(const char* name) {
    // ".NAME.APP.XXXXXX" or ".NAME.ZIP.XXXXXX", as create_file and the archiver make them.
    const std::size_t length = std::strlen(name);
    constexpr std::size_t random_letters = 6;
    constexpr std::size_t least = 1 + 1 + 4 + 1 + random_letters;
    if (name[0] != '.' || length < least || length > 1 + 12 + 1 + random_letters) return false;
    const char* random = name + length - random_letters;
    for (std::size_t i = 0; i < random_letters; ++i) {
        const char c = random[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    if (random[-1] != '.') return false;
    const char* extension = random - 5;
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    char found[5] = {};
    for (int i = 0; i < 4; ++i) found[i] = upper(extension[i]);
    if (std::strcmp(found, ".APP") != 0 && std::strcmp(found, ".ZIP") != 0) return false;
    for (const char* c = name + 1; c < extension; ++c) {
        if (*c == '.' || *c == '/') return false;
    }
    return extension > name + 1;
}

void remove_stale_temporaries(const char* directory) {
    const int dir = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const int lister = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Read with a buffer of our own: opendir would allocate.
    alignas(dirent64) char buffer[8192];
    ssize_t got = 0;
    while (lister >= 0 && (got = ::getdents64(lister, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;
             at += reinterpret_cast<const dirent64*>(buffer + at)->d_reclen) {
            const char* name = reinterpret_cast<const dirent64*>(buffer + at)->d_name;
            if (!is_our_temporary_name(name)) continue;
            const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat info {
            }, again{};
            // Ours, a plain file of one name, left by a run that has ended: no writer holds
            // it, and it has not changed for a while (a writer closes it a moment before
            // its rename).
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                info.st_nlink == 1 && now.tv_sec - info.st_mtim.tv_sec >= stale_after_s &&
                ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                ::fstatat(dir, name, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                again.st_dev == info.st_dev && again.st_ino == info.st_ino) {
                ::unlinkat(dir, name, 0);
            }
            ::close(fd);
        }
    }
    if (lister >= 0) ::close(lister);
    ::close(dir);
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

namespace {

// The services above as the program reaches them, through its machine.
class HostFileServices final : public FileServices {
public:
    FileStatus create_file(std::string_view name, int& handle) override {
        return platform::create_file(name, handle);
    }
    FileStatus write_file(int handle, const std::uint8_t* bytes, std::size_t count) override {
        return platform::write_file(handle, bytes, count);
    }
    FileStatus close_file(int handle) override { return platform::close_file(handle); }
    int find_file(std::string_view name, int attribute) override {
        return platform::find_file(name, attribute);
    }
    FileStatus erase_file(std::string_view name) override { return platform::erase_file(name); }
    void describe(const FileStatus& status, char* out, std::size_t size) override {
        describe_file_status(status, out, size);
    }
};

}  // namespace

FileServices& host_file_services() {
    static HostFileServices services;
    return services;
}

}  // namespace platform
