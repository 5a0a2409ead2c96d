/*
 * Packs one file into an encrypted zip, which takes its final name only after it has been read
 * back and compared with the file. make_encrypted_zip loads the file into memory, writes a
 * temporary archive in the target directory, syncs, closes and checks it, then renames it. Once
 * the temporary exists, result carries the first failure past the remaining steps to the cleanup
 * at the end. Failures hold a DOS error number and a line of text that starts with what was being
 * done. The injected faults are shared state, set from outside and used up by the steps they name.
 */
#include "platform/archiver.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos_files.h"

namespace platform {

namespace {

constexpr int dos_file_not_found = 2;
// Also the number for an archive that reads without an error but does not match the file.
constexpr int dos_read_fault = 30;
// The three fields a DOS-era archiver reads: deflate, traditional encryption and no
// Zip64 records, so the version needed to extract stays 2.0.
constexpr const char* zip_options = "zip:encryption=zipcrypt,zip:compression=deflate,zip:!zip64";

// Indexed by the numeric value of ArchiveStep, which must therefore stay within 0 to 3; 0 means no
// fault is set.
int injected_faults[4] = {};

// The fault injected for step, once.
int take_fault(ArchiveStep step) {
    // A reference, so that the reset below clears the array itself and the next run does not meet
    // the same fault.
    int& fault = injected_faults[static_cast<int>(step)];
    const int taken = fault;
    fault = 0;
    return taken;
}

// archive_write_free also closes an archive still open, so on an early return libarchive may write
// to the descriptor once more. The caller therefore closes fd only after write_zip has returned.
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

ArchiveResult failure(int dos_error, const std::string& what) {
    ArchiveResult result;
    result.dos_error = dos_error;
    // snprintf cuts a long text to the size of reason and still ends it with a null.
    std::snprintf(result.reason, sizeof result.reason, "%s", what.c_str());
    return result;
}

// The operation goes into the DOS number along with errno, so op must name what was being
// attempted.
ArchiveResult os_failure(int os_error, FileOp op, const std::string& doing) {
    char reason[160];
    describe_os_error(os_error, reason, sizeof reason);
    return failure(dos_error_for(os_error, op), doing + ": " + reason);
}

// The whole file: an application is a few kilobytes.
bool read_whole(const char* path, std::vector<unsigned char>& bytes, struct stat& info,
                int& os_error) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        os_error = errno;
        return false;
    }
    // Opening a directory for reading succeeds, so the type has to be tested before the first
    // read. The caller also takes the entry's modification time from info.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (!ok) os_error = errno != 0 ? errno : EISDIR;
    unsigned char buffer[8192];
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal has delivered nothing and is simply repeated; the other
        // errors end the loop through the test of got below, as the end of the file does.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            os_error = errno;
            ok = false;
        }
        if (got <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return ok;
}

// The archive's error in plain words, and the DOS number of the errno behind it.
ArchiveResult archive_failure(archive* a, const std::string& doing) {
    // Only a positive number is taken as an errno. libarchive also reports errors of its own as
    // -1, and those keep its text and get the read fault number.
    const int os_error = archive_errno(a);
    if (os_error > 0) return os_failure(os_error, FileOp::write, doing);
    const char* text = archive_error_string(a);
    return failure(dos_read_fault, doing + ": " + (text != nullptr ? text : "archive error"));
}

// Leaves fd open, on success and on failure, because the caller still has to sync and close it.
ArchiveResult write_zip(int fd, const std::string& entry_name,
                        const std::vector<unsigned char>& bytes, const struct stat& info,
                        std::string_view password, const std::string& archive_name) {
    const std::string doing = "writing " + archive_name;
    std::unique_ptr<archive, WriteDeleter> a(archive_write_new());
    if (!a) return failure(8, doing + ": not enough memory");
    const std::string passphrase(password);
    // The order matters: the options are addressed to the zip format, which must be chosen first,
    // and all settings must be in place before the archive is opened. The first failing call stops
    // the chain, so the error reported is its own.
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_set_options(a.get(), zip_options) != ARCHIVE_OK ||
        archive_write_set_passphrase(a.get(), passphrase.c_str()) != ARCHIVE_OK ||
        archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
        return archive_failure(a.get(), doing);
    }
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), entry_name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // The size must be known before the header is written, since the header announces it.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    // The modification time alone: no access or change times in an extra field.
    archive_entry_set_mtime(entry.get(), info.st_mtim.tv_sec, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
        return archive_failure(a.get(), doing);
    }
    // A short count is a failure too. An empty file skips the call, as its vector may have no
    // storage to point to.
    if (!bytes.empty() && archive_write_data(a.get(), bytes.data(), bytes.size()) !=
                              static_cast<la_ssize_t>(bytes.size())) {
        return archive_failure(a.get(), doing);
    }
    // Closing writes the zip's central directory, so it can still fail. Left to the deleter, that
    // error would be lost.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return archive_failure(a.get(), doing);
    return {};
}

// The archive holds exactly the one entry, and it decrypts and inflates to the file.
ArchiveResult check_zip(const char* path, const std::string& entry_name,
                        const std::vector<unsigned char>& bytes, std::string_view password,
                        const std::string& archive_name) {
    const std::string doing = "checking " + archive_name;
    std::unique_ptr<archive, ReadDeleter> a(archive_read_new());
    if (!a) return failure(8, doing + ": not enough memory");
    const std::string passphrase(password);
    archive_read_support_format_zip(a.get());
    archive_read_add_passphrase(a.get(), passphrase.c_str());
    if (archive_read_open_filename(a.get(), path, 16384) != ARCHIVE_OK) {
        return archive_failure(a.get(), doing);
    }
    archive_entry* entry = nullptr;
    if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
        return archive_failure(a.get(), doing);
    }
    if (entry_name != archive_entry_pathname(entry)) {
        return failure(dos_read_fault, doing + ": the entry has another name");
    }
    // One byte more than the file, so that excess data shows: for a file of 5 bytes a total of 5
    // can match, while a total of 6 fills the buffer and proves the entry too long.
    std::vector<unsigned char> unpacked(bytes.size() + 1);
    std::size_t total = 0;
    for (;;) {
        const la_ssize_t got =
            archive_read_data(a.get(), unpacked.data() + total, unpacked.size() - total);
        // Data that cannot be decrypted or inflated, or has a wrong checksum, comes back as a
        // negative count.
        if (got < 0) return archive_failure(a.get(), doing);
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
        if (total == unpacked.size()) break;  // longer than the file: a mismatch
    }
    // The lengths are compared first, so memcmp runs only when both buffers hold total bytes.
    if (total != bytes.size() || std::memcmp(unpacked.data(), bytes.data(), total) != 0) {
        return failure(dos_read_fault, doing + ": it does not read back as the file");
    }
    // Anything but the end of the archive is refused here, a read error as well as a second entry.
    if (archive_read_next_header(a.get(), &entry) != ARCHIVE_EOF) {
        return failure(dos_read_fault, doing + ": it holds more than the one file");
    }
    return {};
}

}  // namespace

void inject_archive_fault(ArchiveStep step, int os_error) {
    // The fault waits until a run reaches its step; setting 0 withdraws it.
    injected_faults[static_cast<int>(step)] = os_error;
}

ArchiveResult make_encrypted_zip(std::string_view archive_name, std::string_view file_name,
                                 std::string_view password) {
    char file_path[4096], archive_path[4096];
    bool exists = false;
    const std::string file_text(file_name);
    std::string archive_text(archive_name);
    if (const FileStatus s = host_path(file_name, file_path, sizeof file_path, exists); !s.ok()) {
        return os_failure(s.os_error, FileOp::find, "finding " + file_text);
    }
    // host_path reports a missing file through exists and not as a failure, so it needs this test
    // of its own.
    if (!exists) return failure(dos_file_not_found, "finding " + file_text + ": no such file");
    std::vector<unsigned char> bytes;
    struct stat info {};
    int os_error = 0;
    if (!read_whole(file_path, bytes, info, os_error)) {
        return os_failure(os_error, FileOp::find, "reading " + file_text);
    }
    // This time exists is not looked at: an archive already there is replaced by the rename.
    if (const FileStatus s = host_path(archive_name, archive_path, sizeof archive_path, exists);
        !s.ok()) {
        return os_failure(s.os_error, FileOp::create, "creating " + archive_text);
    }
    // From here the archive is named as it stands, or will stand, on disk.
    const std::string_view on_disk(archive_path);
    // "/tmp/JOE.ZIP" gives "JOE.ZIP". Without a slash, npos + 1 wraps round to 0 and the whole
    // path is kept.
    archive_text = on_disk.substr(on_disk.find_last_of('/') + 1);

    // Beside the final name, so the rename is atomic; mkstemp makes it 0600.
    std::string temporary(archive_path);
    // "/tmp/JOE.ZIP" becomes "/tmp/.JOE.ZIP.XXXXXX". mkstemp needs the six X at the very end and
    // overwrites them in place, so temporary then holds the real name for the check, the rename
    // and the unlink.
    const std::size_t slash = temporary.find_last_of('/');
    temporary.insert(slash + 1, ".");
    temporary += ".XXXXXX";
    int fd = -1;
    if (const int fault = take_fault(ArchiveStep::temporary_file); fault != 0) {
        // With fd still -1, setting errno sends an injected fault down the same path as a failed
        // mkstemp.
        errno = fault;
    } else {
        fd = ::mkstemp(temporary.data());
    }
    if (fd < 0) return os_failure(errno, FileOp::create, "creating " + archive_text);

    // From here on there must be no early return, or the descriptor would stay open and the
    // temporary file would be left behind.
    ArchiveResult result = write_zip(fd, file_text, bytes, info, password, archive_text);
    // The fault is taken even if result has already failed, whereas one for the rename stays set
    // until a run gets that far.
    if (const int fault = take_fault(ArchiveStep::write); result.ok() && fault != 0) {
        result = os_failure(fault, FileOp::write, "writing " + archive_text);
    }
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete archive.
    if (result.ok() && ::fsync(fd) != 0) {
        result = os_failure(errno, FileOp::write, "writing " + archive_text);
    }
    // close stands first in the condition so that it runs after a failure too; its own error
    // counts only if nothing failed earlier.
    if (::close(fd) != 0 && result.ok()) {
        result = os_failure(errno, FileOp::close, "closing " + archive_text);
    }
    if (result.ok()) {
        result = check_zip(temporary.c_str(), file_text, bytes, password, archive_text);
    }
    if (const int fault = take_fault(ArchiveStep::read_back); result.ok() && fault != 0) {
        result = os_failure(fault, FileOp::find, "checking " + archive_text);
    }
    if (result.ok()) {
        const int fault = take_fault(ArchiveStep::rename);
        // An injected fault skips the rename altogether, so an earlier archive of that name stays
        // as it was.
        if (fault != 0 || ::rename(temporary.c_str(), archive_path) != 0) {
            result =
                os_failure(fault != 0 ? fault : errno, FileOp::create, "replacing " + archive_text);
        }
    }
    // After a successful rename the temporary name no longer exists, so only a failure leaves
    // something to remove.
    if (!result.ok()) ::unlink(temporary.c_str());
    return result;
}

}  // namespace platform
