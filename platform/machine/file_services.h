// The DOS file services the program calls (create, write, close, find first, erase), as
// the machine offers them; the DOS services below the front ends provide them, and each
// front end hands them to its machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

struct FileStatus {
    int dos_error = 0;  // 0 when the operation worked
    int os_error = 0;   // the host's errno behind it, 0 when the refusal is ours
    // Plain words for a refusal of ours, where no errno says it ("it is a symbolic link").
    const char* reason = nullptr;
    bool ok() const { return dos_error == 0; }
};

class FileServices {
public:
    virtual ~FileServices() = default;
    virtual FileStatus create_file(std::string_view name, int& handle) = 0;
    virtual FileStatus write_file(int handle, const std::uint8_t* bytes, std::size_t count) = 0;
    virtual FileStatus close_file(int handle) = 0;
    // 0 when an entry matches; a DOS error number (18: no more files) otherwise.
    virtual int find_file(std::string_view name, int attribute) = 0;
    virtual FileStatus erase_file(std::string_view name) = 0;
    // What went wrong, in plain lower-case words ("permission denied").
    virtual void describe(const FileStatus& status, char* out, std::size_t size) = 0;
};

}  // namespace platform
