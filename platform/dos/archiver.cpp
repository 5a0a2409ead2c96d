#include "platform/dos/archiver.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/dos_faults.h"
#include "platform/dos/dos_files.h"

namespace platform {

namespace {

constexpr int dos_file_not_found = 2;
constexpr int dos_write_fault = 29;
constexpr int dos_read_fault = 30;
// The three fields a DOS-era archiver reads: deflate, traditional encryption and no
// Zip64 records, so the version needed to extract stays 2.0.
constexpr const char* zip_options = "zip:encryption=zipcrypt,zip:compression=deflate,zip:!zip64";

// libarchive, with what it brings (libxml2, ICU, nettle and six compressors), is loaded
// only in the child process that makes the archive, as PKZIP ran as a program of its own:
// the program itself never carries it.
struct Libarchive {
// clang-format off
#define KAVRO_LIBARCHIVE_FUNCTIONS(X) \
    X(archive_write_new) X(archive_write_free) X(archive_write_set_format_zip) \
    X(archive_write_set_options) X(archive_write_set_passphrase) X(archive_write_open_fd) \
    X(archive_write_header) X(archive_write_data) X(archive_write_close) \
    X(archive_read_new) X(archive_read_free) X(archive_read_support_format_zip) \
    X(archive_read_add_passphrase) X(archive_read_open_filename) \
    X(archive_read_next_header) X(archive_read_data) \
    X(archive_entry_new) X(archive_entry_free) X(archive_entry_set_pathname) \
    X(archive_entry_set_filetype) X(archive_entry_set_perm) X(archive_entry_set_size) \
    X(archive_entry_set_mtime) X(archive_entry_pathname) \
    X(archive_errno) X(archive_error_string)
// clang-format on
#define KAVRO_LIBARCHIVE_POINTER(name) decltype(&::name) name = nullptr;
    KAVRO_LIBARCHIVE_FUNCTIONS(KAVRO_LIBARCHIVE_POINTER)
#undef KAVRO_LIBARCHIVE_POINTER
};

Libarchive la;

// Loads libarchive by its soname; empty when it loaded, else why not.
std::string load_libarchive() {
    void* library = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        return why != nullptr ? why : "libarchive.so.13 cannot be loaded";
    }
#define KAVRO_LIBARCHIVE_LOAD(name)                                         \
    la.name = reinterpret_cast<decltype(la.name)>(::dlsym(library, #name)); \
    if (la.name == nullptr) return "libarchive.so.13 has no " #name;
    KAVRO_LIBARCHIVE_FUNCTIONS(KAVRO_LIBARCHIVE_LOAD)
#undef KAVRO_LIBARCHIVE_LOAD
    return {};
}

struct WriteDeleter {
    void operator()(archive* a) const { la.archive_write_free(a); }
};
struct ReadDeleter {
    void operator()(archive* a) const { la.archive_read_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { la.archive_entry_free(e); }
};

ArchiveResult failure(int dos_error, const std::string& what) {
    ArchiveResult result;
    result.dos_error = dos_error;
    std::snprintf(result.reason, sizeof result.reason, "%s", what.c_str());
    return result;
}

ArchiveResult os_failure(int os_error, FileOp op, const std::string& doing) {
    char reason[160];
    describe_os_error(os_error, reason, sizeof reason);
    return failure(dos_error_for(os_error, op), doing + ": " + reason);
}

// The program's side of the archiver takes nothing from the heap, as the program does
// not: its reasons are written straight into the result. "DOING NAME: REASON".
ArchiveResult failure(int dos_error, const char* doing, const char* name, const char* reason) {
    ArchiveResult result;
    result.dos_error = dos_error;
    // Cut to fit where the whole does not.
    if (std::snprintf(result.reason, sizeof result.reason, "%s %s: %s", doing, name, reason) < 0) {
        result.reason[0] = '\0';
    }
    return result;
}

ArchiveResult os_failure(int os_error, FileOp op, const char* doing, const char* name) {
    char reason[160];
    describe_os_error(os_error, reason, sizeof reason);
    return failure(dos_error_for(os_error, op), doing, name, reason);
}

// A refusal or failure of the file services, in the archiver's words.
ArchiveResult status_failure(const FileStatus& status, const char* doing, const char* name) {
    char reason[160];
    describe_file_status(status, reason, sizeof reason);
    return failure(status.dos_error, doing, name, reason);
}

// The whole file: an application is a few kilobytes. Only a regular file of ours is read:
// the name is opened without following a link or waiting on a FIFO.
ArchiveResult read_whole(const char* path, const std::string& file_text,
                         std::vector<unsigned char>& bytes, struct stat& info) {
    const std::string doing = "reading " + file_text;
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return failure(5, doing + ": it is a symbolic link");
        return os_failure(errno, FileOp::find, doing);
    }
    ArchiveResult result;
    if (::fstat(fd, &info) != 0) {
        result = os_failure(errno, FileOp::find, doing);
    } else if (!S_ISREG(info.st_mode)) {
        result = failure(5, doing + ": it is not a regular file");
    } else if (info.st_uid != ::geteuid()) {
        result = failure(5, doing + ": it belongs to another user");
    }
    unsigned char buffer[8192];
    while (result.ok()) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) result = os_failure(errno, FileOp::find, doing);
        if (got <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return result;
}

// The archive's error in plain words, and the DOS number of the errno behind it.
ArchiveResult archive_failure(archive* a, const std::string& doing) {
    const int os_error = la.archive_errno(a);
    if (os_error > 0) return os_failure(os_error, FileOp::write, doing);
    const char* text = la.archive_error_string(a);
    return failure(dos_read_fault, doing + ": " + (text != nullptr ? text : "archive error"));
}

ArchiveResult write_zip(int fd, const std::string& entry_name,
                        const std::vector<unsigned char>& bytes, const struct stat& info,
                        std::string_view password, const std::string& archive_name) {
    const std::string doing = "writing " + archive_name;
    std::unique_ptr<archive, WriteDeleter> a(la.archive_write_new());
    if (!a) return failure(8, doing + ": not enough memory");
    const std::string passphrase(password);
    if (la.archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        la.archive_write_set_options(a.get(), zip_options) != ARCHIVE_OK ||
        la.archive_write_set_passphrase(a.get(), passphrase.c_str()) != ARCHIVE_OK ||
        la.archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
        return archive_failure(a.get(), doing);
    }
    std::unique_ptr<archive_entry, EntryDeleter> entry(la.archive_entry_new());
    la.archive_entry_set_pathname(entry.get(), entry_name.c_str());
    la.archive_entry_set_filetype(entry.get(), AE_IFREG);
    la.archive_entry_set_perm(entry.get(), 0644);
    la.archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    // The modification time alone: no access or change times in an extra field.
    la.archive_entry_set_mtime(entry.get(), info.st_mtim.tv_sec, 0);
    if (la.archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
        return archive_failure(a.get(), doing);
    }
    if (!bytes.empty() && la.archive_write_data(a.get(), bytes.data(), bytes.size()) !=
                              static_cast<la_ssize_t>(bytes.size())) {
        return archive_failure(a.get(), doing);
    }
    if (la.archive_write_close(a.get()) != ARCHIVE_OK) return archive_failure(a.get(), doing);
    return {};
}

// The archive holds exactly the one entry, and it decrypts and inflates to the file.
ArchiveResult check_zip(const char* path, const std::string& entry_name,
                        const std::vector<unsigned char>& bytes, std::string_view password,
                        const std::string& archive_name) {
    const std::string doing = "checking " + archive_name;
    std::unique_ptr<archive, ReadDeleter> a(la.archive_read_new());
    if (!a) return failure(8, doing + ": not enough memory");
    const std::string passphrase(password);
    la.archive_read_support_format_zip(a.get());
    la.archive_read_add_passphrase(a.get(), passphrase.c_str());
    if (la.archive_read_open_filename(a.get(), path, 16384) != ARCHIVE_OK) {
        return archive_failure(a.get(), doing);
    }
    archive_entry* entry = nullptr;
    if (la.archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
        return archive_failure(a.get(), doing);
    }
    if (entry_name != la.archive_entry_pathname(entry)) {
        return failure(dos_read_fault, doing + ": the entry has another name");
    }
    std::vector<unsigned char> unpacked(bytes.size() + 1);
    std::size_t total = 0;
    for (;;) {
        const la_ssize_t got =
            la.archive_read_data(a.get(), unpacked.data() + total, unpacked.size() - total);
        if (got < 0) return archive_failure(a.get(), doing);
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
        if (total == unpacked.size()) break;  // longer than the file: a mismatch
    }
    if (total != bytes.size() || std::memcmp(unpacked.data(), bytes.data(), total) != 0) {
        return failure(dos_read_fault, doing + ": it does not read back as the file");
    }
    if (la.archive_read_next_header(a.get(), &entry) != ARCHIVE_EOF) {
        return failure(dos_read_fault, doing + ": it holds more than the one file");
    }
    return {};
}

// In the child: the file read, the archive written to fd and closed, and read back.
ArchiveResult pack(int fd, const char* file_path, const char* temporary,
                   const std::string& file_text, const std::string& archive_text,
                   std::string_view password, int write_fault, int read_back_fault,
                   int stop_signal) {
    std::vector<unsigned char> bytes;
    struct stat info {};
    if (ArchiveResult read = read_whole(file_path, file_text, bytes, info); !read.ok()) {
        ::close(fd);
        return read;
    }
    if (const std::string why = load_libarchive(); !why.empty()) {
        ::close(fd);
        return failure(dos_file_not_found, "writing " + archive_text + ": " + why);
    }
    ArchiveResult result = write_zip(fd, file_text, bytes, info, password, archive_text);
    if (stop_signal != 0) ::raise(stop_signal);
    if (result.ok() && write_fault != 0) {
        result = os_failure(write_fault, FileOp::write, "writing " + archive_text);
    }
    if (result.ok() && ::fsync(fd) != 0) {
        result = os_failure(errno, FileOp::write, "writing " + archive_text);
    }
    if (::close(fd) != 0 && result.ok()) {
        result = os_failure(errno, FileOp::close, "closing " + archive_text);
    }
    if (result.ok()) result = check_zip(temporary, file_text, bytes, password, archive_text);
    if (result.ok() && read_back_fault != 0) {
        result = os_failure(read_back_fault, FileOp::find, "checking " + archive_text);
    }
    return result;
}

// Runs pack in a child process and gives its result; a child that did not finish is a
// write fault.
ArchiveResult pack_in_child(int fd, const char* file_path, const char* temporary,
                            const char* file_text, const char* archive_text,
                            std::string_view password) {
    const int write_fault = archive_fault(ArchiveStep::write);
    const int read_back_fault = archive_fault(ArchiveStep::read_back);
    const int stop_signal = archive_fault(ArchiveStep::archiver_stops);
    int result_pipe[2];
    if (::pipe2(result_pipe, O_CLOEXEC) != 0) {
        ::close(fd);
        return os_failure(errno, FileOp::write, "writing", archive_text);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int fork_error = errno;
        ::close(fd);
        ::close(result_pipe[0]);
        ::close(result_pipe[1]);
        return os_failure(fork_error, FileOp::write, "writing", archive_text);
    }
    if (child == 0) {
        // The program's signal handlers are not the archiver's: a hangup or a Ctrl-C
        // ends it at once, and the program sees an archive that was not made.
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        ::close(result_pipe[0]);
        const ArchiveResult result = pack(fd, file_path, temporary, file_text, archive_text,
                                          password, write_fault, read_back_fault, stop_signal);
        [[maybe_unused]] const ssize_t n = ::write(result_pipe[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(fd);
    ::close(result_pipe[1]);
    ArchiveResult result;
    std::size_t got = 0;
    auto* into = reinterpret_cast<char*>(&result);
    while (got < sizeof result) {
        const ssize_t n = ::read(result_pipe[0], into + got, sizeof result - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(result_pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != sizeof result) {
        char how[80];
        if (WIFSIGNALED(status)) {
            std::snprintf(how, sizeof how, "the archiver was stopped by signal %d",
                          WTERMSIG(status));
        } else {
            std::snprintf(how, sizeof how, "the archiver stopped before it finished");
        }
        return failure(dos_write_fault, "writing", archive_text, how);
    }
    result.reason[sizeof result.reason - 1] = '\0';
    return result;
}

}  // namespace

ArchiveResult make_encrypted_zip(std::string_view archive_name, std::string_view file_name,
                                 std::string_view password) {
    char file_path[4096], archive_path[4096];
    char file_text[256], archive_text[256];
    std::snprintf(file_text, sizeof file_text, "%.*s", static_cast<int>(file_name.size()),
                  file_name.data());
    std::snprintf(archive_text, sizeof archive_text, "%.*s", static_cast<int>(archive_name.size()),
                  archive_name.data());
    bool exists = false;
    if (const FileStatus s = host_path(file_name, file_path, sizeof file_path, exists); !s.ok()) {
        return os_failure(s.os_error, FileOp::find, "finding", file_text);
    }
    if (!exists) return failure(dos_file_not_found, "finding", file_text, "no such file");
    if (const FileStatus s = host_path(archive_name, archive_path, sizeof archive_path, exists);
        !s.ok()) {
        return os_failure(s.os_error, FileOp::create, "creating", archive_text);
    }
    // From here the archive is named as it stands, or will stand, on disk.
    const char* const slash = std::strrchr(archive_path, '/');
    std::snprintf(archive_text, sizeof archive_text, "%s", slash + 1);
    // A directory or another user's file in the archive's place is refused before anything
    // is made; a link or a FIFO there is replaced by the rename, never followed.
    if (const FileStatus s = check_replaceable(archive_name); !s.ok()) {
        return status_failure(s, "creating", archive_text);
    }

    // Beside the final name, so the rename is atomic; mkstemp makes it 0600. Made and
    // renamed or removed here, whatever becomes of the child that writes it.
    char temporary[sizeof archive_path + 16];
    const int written =
        std::snprintf(temporary, sizeof temporary, "%.*s.%s.XXXXXX",
                      static_cast<int>(slash + 1 - archive_path), archive_path, slash + 1);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof temporary) {
        return os_failure(ENAMETOOLONG, FileOp::create, "creating", archive_text);
    }
    int fd = -1;
    if (const int fault = archive_fault(ArchiveStep::temporary_file); fault != 0) {
        errno = fault;
    } else {
        fd = ::mkstemp(temporary);
    }
    if (fd < 0) return os_failure(errno, FileOp::create, "creating", archive_text);
    // Removed on any ending the process can act on; held against a run starting beside
    // this one while the archiver writes it.
    hold_archive_temporary(temporary);
    ::flock(fd, LOCK_EX | LOCK_NB);

    ArchiveResult result =
        pack_in_child(fd, file_path, temporary, file_text, archive_text, password);
    if (result.ok()) {
        // What stands at the name may have changed while the archive was written.
        if (const FileStatus s = check_replaceable(archive_name); !s.ok()) {
            result = status_failure(s, "replacing", archive_text);
        }
    }
    if (result.ok()) {
        const int fault = archive_fault(ArchiveStep::rename);
        if (fault != 0 || ::rename(temporary, archive_path) != 0) {
            result =
                os_failure(fault != 0 ? fault : errno, FileOp::create, "replacing", archive_text);
        }
    }
    if (!result.ok()) ::unlink(temporary);
    release_archive_temporary();
    if (result.ok()) {
        std::snprintf(result.archive, sizeof result.archive, "%.*s",
                      static_cast<int>(sizeof result.archive - 1), archive_text);
    }
    return result;
}

}  // namespace platform
