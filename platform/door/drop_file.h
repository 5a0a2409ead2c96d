// The drop file a BBS writes for a door: which node, who is calling, what terminal they
// have. DOOR32.SYS (11 lines) or the older DOOR.SYS (up to 52 lines), lines ending in
// CR LF, LF or CR. It is outside input: numbers are checked, names are kept as printable
// ASCII for showing only and never go into a path or a command.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

struct DropFile {
    enum class Format { door32_sys, door_sys };
    enum class Emulation { ascii, ansi, avatar, rip, max_graphics };

    Format format = Format::door32_sys;
    int comm_type = 0;  // 0 local, 1 serial, 2 telnet
    int comm_handle = 0;
    int baud_rate = 0;
    std::string bbs_software;  // DOOR32.SYS only
    int user_record = 0;
    std::string real_name;
    std::string handle;  // DOOR.SYS without an alias line: the real name
    int security_level = 0;
    int minutes_left = 0;
    Emulation emulation = Emulation::ansi;
    int node = 0;
};

// A drop file is a few hundred bytes; anything much larger is something else.
inline constexpr std::size_t drop_file_size_limit = 16 * 1024;

struct DropFileReading {
    DropFile drop;
    std::string problem;  // why the file will not do, in a few words, or empty
};

// The text of a drop file; its file name (DOOR.SYS, DOOR32.SYS) and its first line tell
// the format. A problem shows the head of a bad value, escaped, unless show_values is false.
DropFileReading parse_drop_file(std::string_view text, std::string_view file_name,
                                bool show_values = true);

// Reads and parses the drop file at path: a regular file of at most the size limit.
// Fills refusal with the whole line to show when it will not do, and returns false; the
// line shows no value of a file reached through a link, symbolic or hard.
bool read_drop_file(const std::string& path, DropFile& drop, std::string& refusal);

// The line refusing a caller whose terminal cannot show the program, or empty.
std::string emulation_refusal(const DropFile& drop);

// The directory the drop file is in, which is the node's own: "." for a bare name.
std::string drop_file_directory(std::string_view path);

}  // namespace platform
