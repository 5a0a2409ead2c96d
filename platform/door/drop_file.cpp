#include "platform/door/drop_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/command_line/command_line.h"
#include "platform/dos/dos_files.h"

namespace platform {

namespace {

constexpr std::string_view blanks = " \t";
// Names longer than this are cut: they are only ever shown.
constexpr std::size_t longest_name = 64;
// A bad value is shown by this many characters at most: enough to see what is wrong.
constexpr std::size_t shown_value = 20;
// Nine digits, so either sign fits a 32-bit int.
constexpr int most = 999'999'999;
constexpr std::size_t door32_lines = 11;
// DOOR.SYS: its graphics mode is on line 20; the record number and the alias, further
// down, are read where the file has them.
constexpr std::size_t door_sys_least_lines = 20;

// Gives a view into the same text, which must outlive it; a line of blanks alone gives an empty
// view.
std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Compares without regard to case for ASCII letters only, so the result does not depend on the
// locale.
bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

// Lines end in CR LF, LF or CR; a DOS end-of-file mark ends the text.
std::vector<std::string_view> split_lines(std::string_view text) {
    // Without a mark, find gives npos and substr keeps the whole text.
    text = text.substr(0, text.find('\x1a'));
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        lines.push_back(text.substr(0, end));
        // The last line had no line end. Going on would call substr with npos, which throws.
        if (end == std::string_view::npos) break;
        // CR LF is removed as one line end, and empty lines are kept, because the fields are found
        // by line number: "a", CR LF, CR LF, "b" gives three lines, the second empty. A line end
        // at the very end of the text adds no line.
        text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
    }
    return lines;
}

// A name as it may be shown: printable ASCII, anything else as '?', cut to length.
std::string name_of(std::string_view line) {
    std::string name(trimmed(line).substr(0, longest_name));
    for (char& c : name) {
        // Where char is signed, bytes from 0x80 up are negative and fall under the first test;
        // where it is unsigned, the second catches them.
        if (c < 0x20 || c > 0x7e) c = '?';
    }
    return name;
}

// How a refusal speaks of a bad value: its head, escaped, where the file's values may be
// shown; nothing where the file is another's (a link).
std::string value_is(std::string_view value, bool show_values) {
    if (!show_values) return "is ";
    const bool cut = value.size() > shown_value;
    return "is '" + printable(value.substr(0, shown_value)) + (cut ? "...', " : "', ");
}

// One row of a format's table: the line counted from 1, its name for messages, the accepted range,
// and the DropFile member that receives the number. The member must be an int, which is why the
// emulation is read apart from the tables.
struct NumberField {
    std::size_t line;
    const char* what;
    int low, high;
    int DropFile::*field;
};

// Reads a whole number from low to high, or says what is wrong with the line.
std::string read_number(std::string_view line, std::size_t number, const char* what, int low,
                        int high, int& value, bool show_values) {
    const std::string_view text = trimmed(line);
    const std::string start =
        "line " + std::to_string(number) + " (" + what + ") " + value_is(text, show_values);
    std::size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
    if (at == text.size()) return start + "not a number";
    long long magnitude = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return start + "not a number";
        // Past ten digits it is out of range whatever it is.
        if (magnitude < 10'000'000'000) magnitude = magnitude * 10 + (text[at] - '0');
    }
    const long long signed_value = text[0] == '-' ? -magnitude : magnitude;
    if (signed_value < low || signed_value > high) {
        return start + "not from " + std::to_string(low) + " to " + std::to_string(high);
    }
    value = static_cast<int>(signed_value);
    return {};
}

// A file of one line gives "it has 1 line, and DOOR32.SYS has 11".
std::string lines_problem(std::size_t count, std::string_view wanted) {
    if (count == 0) return "it is empty";
    return "it has " + std::to_string(count) + (count == 1 ? " line" : " lines") + ", and " +
           std::string(wanted);
}

DropFileReading parse_door32(const std::vector<std::string_view>& lines, bool show_values) {
    DropFileReading reading;
    DropFile& drop = reading.drop;
    if (lines.size() < door32_lines) {
        reading.problem = lines_problem(lines.size(), "DOOR32.SYS has 11");
        return reading;
    }
    static const NumberField numbers[] = {
        {1, "comm type", 0, 2, &DropFile::comm_type},
        {2, "comm handle", -most, most, &DropFile::comm_handle},
        {3, "baud rate", 0, most, &DropFile::baud_rate},
        {5, "user record number", -most, most, &DropFile::user_record},
        {8, "security level", 0, most, &DropFile::security_level},
        {9, "minutes left", -most, most, &DropFile::minutes_left},
        {11, "node number", 0, most, &DropFile::node},
    };
    for (const NumberField& f : numbers) {
        reading.problem = read_number(lines[f.line - 1], f.line, f.what, f.low, f.high,
                                      drop.*f.field, show_values);
        if (!reading.problem.empty()) return reading;
    }
    int emulation = 0;
    reading.problem = read_number(lines[9], 10, "emulation", 0, 4, emulation, show_values);
    drop.emulation = static_cast<DropFile::Emulation>(emulation);
    drop.bbs_software = name_of(lines[3]);
    drop.real_name = name_of(lines[5]);
    drop.handle = name_of(lines[6]);
    return reading;
}

DropFileReading parse_door_sys(const std::vector<std::string_view>& lines, bool show_values) {
    DropFileReading reading;
    DropFile& drop = reading.drop;
    drop.format = DropFile::Format::door_sys;
    if (lines.size() < door_sys_least_lines) {
        reading.problem = lines_problem(lines.size(), "DOOR.SYS needs at least 20");
        return reading;
    }
    // COM0: is a local log-on; any other port, a caller on a serial line.
    const std::string_view port = trimmed(lines[0]);
    std::string_view digits = port.size() > 3 ? port.substr(3) : "";
    if (!digits.empty() && digits.back() == ':') digits.remove_suffix(1);
    if (!same_letters(port.substr(0, 3), "COM") || digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
        reading.problem =
            "line 1 (comm port) " + value_is(port, show_values) + "not a port like COM1:";
        return reading;
    }
    drop.comm_type = digits.find_first_not_of('0') == std::string_view::npos ? 0 : 1;

    const NumberField numbers[] = {
        {2, "baud rate", 0, most, &DropFile::baud_rate},
        {4, "node number", 0, most, &DropFile::node},
        {15, "security level", 0, most, &DropFile::security_level},
        {19, "minutes left", -most, most, &DropFile::minutes_left},
        {26, "user record number", -most, most, &DropFile::user_record},
    };
    for (const NumberField& f : numbers) {
        if (f.line > lines.size()) break;
        reading.problem = read_number(lines[f.line - 1], f.line, f.what, f.low, f.high,
                                      drop.*f.field, show_values);
        if (!reading.problem.empty()) return reading;
    }
    const std::string_view graphics = trimmed(lines[19]);
    if (same_letters(graphics, "GR")) {
        drop.emulation = DropFile::Emulation::ansi;
    } else if (same_letters(graphics, "RIP")) {
        drop.emulation = DropFile::Emulation::rip;
    } else if (same_letters(graphics, "NG") || same_letters(graphics, "7E")) {
        drop.emulation = DropFile::Emulation::ascii;
    } else {
        reading.problem =
            "line 20 (graphics mode) " + value_is(graphics, show_values) + "not GR, NG or 7E";
        return reading;
    }
    drop.real_name = name_of(lines[9]);
    drop.handle = lines.size() >= 36 ? name_of(lines[35]) : drop.real_name;
    if (drop.handle.empty()) drop.handle = drop.real_name;
    return reading;
}

std::string_view base_name(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

DropFileReading parse_drop_file(std::string_view text, std::string_view file_name,
                                bool show_values) {
    const std::vector<std::string_view> lines = split_lines(text);
    const std::string_view first = lines.empty() ? "" : trimmed(lines[0]);
    const bool door_sys =
        same_letters(base_name(file_name), "DOOR.SYS") || same_letters(first.substr(0, 3), "COM");
    return door_sys ? parse_door_sys(lines, show_values) : parse_door32(lines, show_values);
}

bool read_drop_file(const std::string& path, DropFile& drop, std::string& refusal) {
    // The caller reads this line: the drop file by its name alone, not the host's path.
    const std::string start =
        "kavro-appgen: cannot use the drop file '" + printable(base_name(path)) + "': ";
    // Non-blocking, so that a FIFO put in its place cannot hold the run up.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW);
    // A link is followed, as a BBS may link a node's drop file, but what the file it names
    // holds is never shown: it may be anything on the host (/etc/passwd).
    bool linked = fd < 0 && errno == ELOOP;
    if (linked) fd = ::open(path.c_str(), flags);
    std::string text;
    std::string problem;
    int os_error = fd < 0 ? errno : 0;
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) != 0) os_error = errno;
    if (fd >= 0 && os_error == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1) linked = true;
    if (fd >= 0 && os_error == 0 && !S_ISREG(info.st_mode)) problem = "it is not a regular file";
    while (fd >= 0 && os_error == 0 && problem.empty()) {
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) os_error = errno;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > drop_file_size_limit) {
            problem = "it is larger than " + std::to_string(drop_file_size_limit) +
                      " bytes, too large for a drop file";
        }
    }
    if (fd >= 0) ::close(fd);
    if (os_error != 0) {
        char reason[160];
        describe_os_error(os_error, reason, sizeof reason);
        problem = reason;
    }
    if (problem.empty()) {
        DropFileReading reading = parse_drop_file(text, path, !linked);
        drop = reading.drop;
        problem = reading.problem;
    }
    if (problem.empty()) return true;
    refusal = start + problem +
              (linked ? " (it is reached through a link, so its lines are not shown)." : ".");
    return false;
}

// Only ascii is refused; every other emulation passes.
std::string emulation_refusal(const DropFile& drop) {
    if (drop.emulation != DropFile::Emulation::ascii) return {};
    return "kavro-appgen needs ANSI graphics; the drop file says this caller's terminal shows "
           "plain ASCII only.";
}

std::string drop_file_directory(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return ".";
    // For "/DOOR.SYS" the slash itself is kept, giving the root rather than an empty path;
    // "node1/DOOR32.SYS" gives "node1".
    return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace platform
