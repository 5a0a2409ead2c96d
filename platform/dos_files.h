// DOS file services on the host: files in the current directory (or a given one), names
// case-blind as DOS saw them (KAVRO.APP, kavro.app and Kavro.App are one file), new files
// created with upper-case names. Failures come back as DOS error numbers with the host's
// reason; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

enum class FileOp { create, write, close, find, erase };

struct FileStatus {
    int dos_error = 0;  // 0 when the operation worked
    int os_error = 0;   // the host's errno behind it
    bool ok() const { return dos_error == 0; }
};

FileStatus create_file(std::string_view name, int& handle);
FileStatus write_file(int handle, const std::uint8_t* bytes, std::size_t count);
FileStatus close_file(int handle);
// DOS find-first: 0 when an entry matches; 18 (no more files) or 3 (path not found).
// Ordinary files always match; hidden (2) and directory (16) entries only when asked for.
int find_file(std::string_view name, int attribute);
FileStatus erase_file(std::string_view name);

// The host path ("dir/ENTRY") that a DOS name stands for: the existing entry that matches
// case-blind (a file before a directory), or the upper-case name for a new one.
FileStatus host_path(std::string_view name, char* out, std::size_t size, bool& exists);

// The DOS error number for a host errno in the given operation.
int dos_error_for(int os_error, FileOp op);
// The host's reason in plain lower-case words, such as "permission denied".
void describe_os_error(int os_error, char* out, std::size_t size);

// Fault injection for tests: the next operation of this kind fails with os_error.
void inject_file_fault(FileOp op, int os_error);

}  // namespace platform
