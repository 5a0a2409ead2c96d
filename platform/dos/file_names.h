// DOS names on the host: a name taken apart into its directory and its entry, and the
// entry found case-blind in that directory. Shared by the file services alone.
#pragma once

#include <unistd.h>

#include <string_view>

#include "platform/dos/file_errors.h"

namespace platform::file_names {

inline constexpr std::size_t path_capacity = 4096;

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
int split_name(std::string_view name, char (&directory)[path_capacity], std::string_view& entry);
// Opens the name's directory and finds its entry; 0, or the errno of what failed.
int resolve(std::string_view name, ResolvedName& out);

}  // namespace platform::file_names
