// DOS file services on the host: files in the current directory (or a given one), names
// case-blind as DOS saw them (KAVRO.APP, kavro.app and Kavro.App are one file), new files
// created with upper-case names. A file is written as a hidden temporary beside its name
// and renamed into place when it is closed, so nothing is written through a link or into
// a FIFO or a device, and an earlier file of the name stays whole until the new one is.
// Failures come back as DOS error numbers with the host's reason; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/machine/file_services.h"

namespace platform {

enum class FileOp { create, write, close, find, erase };

// These services as the machine hands them to the program.
FileServices& host_file_services();

// Refused with DOS error 5 where the name stands for a symbolic link, anything but a
// regular file, another user's file, a read-only file or one with other links.
FileStatus create_file(std::string_view name, int& handle);
// A write or close that fails removes what was written; an earlier file stays whole.
FileStatus write_file(int handle, const std::uint8_t* bytes, std::size_t count);
FileStatus close_file(int handle);
// DOS find-first: 0 when an entry matches; 18 (no more files) or 3 (path not found).
// Ordinary files always match; hidden (2) and directory (16) entries only when asked for.
int find_file(std::string_view name, int attribute);
// A symbolic link is removed, never its target. A file with other links has its contents
// cleared before its name goes, and the erase fails with DOS error 5 to say so.
FileStatus erase_file(std::string_view name);

// Whether a new file may take the name's place by rename: refused (DOS error 5) where a
// directory or another user's file stands there; a link, FIFO or device there is
// replaced, never followed.
FileStatus check_replaceable(std::string_view name);

// Removes the temporaries of files still open and the archive's temporary being written,
// for a run that ends before it is done with them. Async-signal-safe.
void discard_unfinished_files();
// The archiver's temporary at path, from its making to its rename or removal.
void hold_archive_temporary(const char* path);
void release_archive_temporary();

// Whether an entry is named as the temporaries of files and archives are named:
// ".NAME.APP.XXXXXX" or ".NAME.ZIP.XXXXXX" (the extension in either case).
bool is_our_temporary_name(const char* name);
// A temporary that has not changed for this long and that no writer holds is stale.
inline constexpr long stale_after_s = 10;
// Removes from directory the temporaries of ours that runs killed before they could
// (SIGKILL, a crash of the machine): regular files of our user, of one link, named so,
// stale. Nothing else there is touched.
void remove_stale_temporaries(const char* directory);

// The host path ("dir/ENTRY") that a DOS name stands for: the existing entry that matches
// case-blind (a file before a directory), or the upper-case name for a new one.
FileStatus host_path(std::string_view name, char* out, std::size_t size, bool& exists);

// The DOS error number for a host errno in the given operation.
int dos_error_for(int os_error, FileOp op);
// The host's reason in plain lower-case words, such as "permission denied".
void describe_os_error(int os_error, char* out, std::size_t size);
// The status's own reason where it has one, else the host's.
void describe_file_status(const FileStatus& status, char* out, std::size_t size);

}  // namespace platform
