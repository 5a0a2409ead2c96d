// The drop file a BBS writes for a door: DOOR32.SYS and DOOR.SYS as BBSes write them, and
// every way one can be broken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/door/drop_file.h"

namespace {

using platform::DropFile;
using Emulation = DropFile::Emulation;
using Format = DropFile::Format;

const std::vector<std::string> door32_lines = {
    "2",  "7", "38400", "Lantern BBS 1.12", "12", "Jane Q Applicant", "Dark Star", "50",
    "60", "1", "3"};

// Puts `end` after every line, the last one included, so a text whose last line is open has to go
// through chopped().
std::string joined(const std::vector<std::string>& lines, const std::string& end) {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

// Drops a single byte, which removes a whole line end only when that end is "\n" or "\r"; after
// "\r\n" a "\r" would stay. The text must not be empty, since pop_back() on an empty string is
// undefined.
std::string chopped(std::string text) {
    text.pop_back();
    return text;
}

// DOOR32.SYS with line `number` (from 1) replaced.
std::string door32_with(std::size_t number, const std::string& line) {
    // A copy, so the shared lines stay as they are for the other cases.
    std::vector<std::string> lines = door32_lines;
    // `number` must be from 1 to 11: the index is not checked, and 0 would wrap round to a huge
    // one.
    lines[number - 1] = line;
    return joined(lines, "\r\n");
}

// A whole 52-line DOOR.SYS, with the first `count` lines kept and line `number` replaced.
std::string door_sys(std::size_t count, std::size_t number = 0, const std::string& line = "") {
    // The lines the expected fields come from are 1 (port, COM1: giving comm type 1), 4 (node), 10
    // (real name), 15 (security level, 110), 19 (minutes left, 126), 20 (graphics mode), 26 (user
    // record number) and 36 (alias). Lines must not be added or taken out in the middle, because
    // the cases and the problems they expect go by these numbers.
    std::vector<std::string> lines = {"COM1:",
                                      "19200",
                                      "8",
                                      "4",
                                      "19200",
                                      "Y",
                                      "N",
                                      "Y",
                                      "Y",
                                      "Sam Q Sysop",
                                      "Austin, Tx",
                                      "512 555-0111",
                                      "512 555-0122",
                                      "SECRET",
                                      "110",
                                      "1456",
                                      "03/14/93",
                                      "7560",
                                      "126",
                                      "GR",
                                      "25",
                                      "Y",
                                      "1,2,3",
                                      "1",
                                      "01/01/99",
                                      "33",
                                      "Z",
                                      "0",
                                      "0",
                                      "0",
                                      "999999",
                                      "10/22/70",
                                      "C:\\BBS\\MAIN",
                                      "C:\\BBS\\GEN",
                                      "Sysop",
                                      "Sysop Sam",
                                      "00:05",
                                      "Y",
                                      "N",
                                      "Y",
                                      "14",
                                      "10",
                                      "07/07/93",
                                      "14:32",
                                      "07:30",
                                      "6",
                                      "3",
                                      "23456",
                                      "76329",
                                      "A comment",
                                      "10",
                                      "10283"};
    // Replaced while all 52 lines are still there, so any `number` up to 52 is a valid index even
    // when `count` is smaller; a replaced line past `count` is then cut off again. The default 0
    // replaces nothing.
    if (number != 0) lines[number - 1] = line;
    lines.resize(count);
    return joined(lines, "\r\n");
}

// Repeats a whole string, which the std::string(n, char) constructor can't do. The cases need it
// for the four-character escape "\\x1b" and for a whole line of text.
std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Rows fill this by position, so the order of the members is part of the table: a new member in
// the middle would shift the values of every row.
struct Case {
    // Also becomes the end of the test's name, so it has to be unique and hold only letters,
    // digits and underscores.
    const char* name;
    std::string file_name;
    std::string text;
    std::string problem;  // empty: read, with the fields below
    // From here on the members have defaults, so a row for a refused text can stop after
    // `problem`; the test returns before it looks at them.
    Format format = Format::door32_sys;
    int comm_type = 0, baud_rate = 0, node = 0, security_level = 0, minutes_left = 0;
    Emulation emulation = Emulation::ansi;
    std::string real_name = {}, handle = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Failures then show the row's name instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Must stay below door32_lines, which has to be constructed before these rows copy from it. Two
// limits are worked out in the rows. In names_made_printable, nine characters come from the odd
// bytes, each non-ASCII byte giving its own '?', and 55 of the 70 x's fill up to 64. In
// endless_bad_number, the cut after 20 counts bytes of the value, not characters shown: 20 escapes
// of four characters each stand before the dots.
const Case cases[] = {
    {"door32_as_bbses_write_it", "DOOR32.SYS", joined(door32_lines, "\r\n"), "", Format::door32_sys,
     2, 38400, 3, 50, 60, Emulation::ansi, "Jane Q Applicant", "Dark Star"},
    // LF lines, blanks around numbers, no last line end, more lines than 11, a DOS end mark.
    {"door32_loosely_written", "door32.sys",
     "0\n-1\n 0\nBBS\n1\nA\nB\n\t255 \n0\n4\n1\nextra\nlines\n\x1a"
     "garbage",
     "", Format::door32_sys, 0, 0, 1, 255, 0, Emulation::max_graphics, "A", "B"},
    {"door32_cr_lines", "DOOR32.SYS", joined(door32_lines, "\r"), "", Format::door32_sys, 2, 38400,
     3, 50, 60, Emulation::ansi, "Jane Q Applicant", "Dark Star"},
    {"door32_without_a_last_line_end", "DOOR32.SYS", chopped(joined(door32_lines, "\n")), "",
     Format::door32_sys, 2, 38400, 3, 50, 60, Emulation::ansi, "Jane Q Applicant", "Dark Star"},
    {"ascii_caller_is_read", "DOOR32.SYS", door32_with(10, "0"), "", Format::door32_sys, 2, 38400,
     3, 50, 60, Emulation::ascii, "Jane Q Applicant", "Dark Star"},
    // Names are only shown: printable ASCII, the rest as '?', at most 64 characters.
    {"names_made_printable", "DOOR32.SYS",
     door32_with(7, "\x1b[2J\xe9t\xc3\xa9 " + std::string(70, 'x')), "", Format::door32_sys, 2,
     38400, 3, 50, 60, Emulation::ansi, "Jane Q Applicant", "?[2J?t?? " + std::string(55, 'x')},

    {"empty", "DOOR32.SYS", "", "it is empty"},
    {"only_an_end_mark", "DOOR32.SYS", "\x1a\r\n", "it is empty"},
    {"one_line", "DOOR32.SYS", "2\r\n", "it has 1 line, and DOOR32.SYS has 11"},
    {"lines_missing", "DOOR32.SYS", joined({"2", "7", "38400", "BBS", "1", "A", "B"}, "\r\n"),
     "it has 7 lines, and DOOR32.SYS has 11"},
    {"bad_baud_rate", "DOOR32.SYS", door32_with(3, "fast"),
     "line 3 (baud rate) is 'fast', not a number"},
    {"blank_number", "DOOR32.SYS", door32_with(8, "  "),
     "line 8 (security level) is '', not a number"},
    {"a_sign_alone", "DOOR32.SYS", door32_with(2, "-"),
     "line 2 (comm handle) is '-', not a number"},
    {"plus_sign", "DOOR32.SYS", door32_with(9, "+5"),
     "line 9 (minutes left) is '+5', not a number"},
    {"comm_type_out_of_range", "DOOR32.SYS", door32_with(1, "3"),
     "line 1 (comm type) is '3', not from 0 to 2"},
    {"emulation_out_of_range", "DOOR32.SYS", door32_with(10, "5"),
     "line 10 (emulation) is '5', not from 0 to 4"},
    {"negative_node", "DOOR32.SYS", door32_with(11, "-1"),
     "line 11 (node number) is '-1', not from 0 to 999999999"},
    {"number_too_long", "DOOR32.SYS", door32_with(3, "123456789012345678901234"),
     "line 3 (baud rate) is '12345678901234567890...', not from 0 to 999999999"},
    // A bad value is shown by its head alone, whatever its length.
    {"endless_node_number", "DOOR32.SYS", door32_with(11, std::string(16000, '7')),
     "line 11 (node number) is '77777777777777777777...', not from 0 to 999999999"},
    {"endless_bad_number", "DOOR32.SYS", door32_with(8, std::string(16000, '\x1b')),
     "line 8 (security level) is '" + repeated("\\x1b", 20) + "...', not a number"},
    {"control_bytes_in_a_number_shown", "DOOR32.SYS", door32_with(11, std::string("1\x1b[2J\0", 6)),
     "line 11 (node number) is '1\\x1b[2J\\x00', not a number"},

    // DOOR.SYS, by its name or by its first line; line 36 is the alias.
    {"door_sys_as_bbses_write_it", "DOOR.SYS", door_sys(52), "", Format::door_sys, 1, 19200, 4, 110,
     126, Emulation::ansi, "Sam Q Sysop", "Sysop Sam"},
    {"door_sys_told_by_its_first_line", "drop.txt", door_sys(52, 1, "COM0:"), "", Format::door_sys,
     0, 19200, 4, 110, 126, Emulation::ansi, "Sam Q Sysop", "Sysop Sam"},
    {"door_sys_short_has_the_real_name_as_handle", "DOOR.SYS", door_sys(20), "", Format::door_sys,
     1, 19200, 4, 110, 126, Emulation::ansi, "Sam Q Sysop", "Sam Q Sysop"},
    {"door_sys_non_graphics", "DOOR.SYS", door_sys(52, 20, "NG"), "", Format::door_sys, 1, 19200, 4,
     110, 126, Emulation::ascii, "Sam Q Sysop", "Sysop Sam"},
    {"door_sys_rip", "DOOR.SYS", door_sys(52, 20, "rip"), "", Format::door_sys, 1, 19200, 4, 110,
     126, Emulation::rip, "Sam Q Sysop", "Sysop Sam"},
    {"door_sys_lines_missing", "DOOR.SYS", door_sys(19),
     "it has 19 lines, and DOOR.SYS needs at least 20"},
    {"door_sys_bad_port", "DOOR.SYS", door_sys(52, 1, "LPT1:"),
     "line 1 (comm port) is 'LPT1:', not a port like COM1:"},
    {"door_sys_bad_graphics", "DOOR.SYS", door_sys(52, 20, "XX"),
     "line 20 (graphics mode) is 'XX', not GR, NG or 7E"},
    {"door_sys_bad_record_number", "DOOR.SYS", door_sys(52, 26, "x1"),
     "line 26 (user record number) is 'x1', not a number"},
};

// Adds nothing to the base; it ties the parameter type to a suite name that TEST_P and the
// instantiation share.
class DropFileTable : public testing::TestWithParam<Case> {};

TEST_P(DropFileTable, ReadsTheFieldsOrSaysWhatIsWrong) {
    const Case& c = GetParam();
    // The name goes in with the text because either can settle the format: drop.txt is taken as
    // DOOR.SYS by its first line, "COM0:".
    const platform::DropFileReading reading = platform::parse_drop_file(c.text, c.file_name);
    // Compared for good rows too, where it must be empty, so an unexpected refusal shows its
    // reason ahead of the field mismatches that follow.
    EXPECT_EQ(reading.problem, c.problem);
    if (!c.problem.empty()) return;
    const DropFile& d = reading.drop;
    EXPECT_EQ(d.format, c.format);
    EXPECT_EQ(d.comm_type, c.comm_type);
    EXPECT_EQ(d.baud_rate, c.baud_rate);
    EXPECT_EQ(d.node, c.node);
    EXPECT_EQ(d.security_level, c.security_level);
    EXPECT_EQ(d.minutes_left, c.minutes_left);
    EXPECT_EQ(d.emulation, c.emulation);
    EXPECT_EQ(d.real_name, c.real_name);
    EXPECT_EQ(d.handle, c.handle);
}

// Without the name generator the tests would be numbered by position, and a new row would rename
// those after it.
INSTANTIATE_TEST_SUITE_P(Texts, DropFileTable, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The file itself: what is there to read, and the whole line a refusal is.
TEST(DropFile, ReadsOnlyARegularFileOfADropFilesSize) {
    // A writable array, since mkdtemp() puts the directory's real name over the X's in place.
    char scratch[] = "/tmp/drop-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string dir = scratch;
    const auto write = [&](const std::string& name, const std::string& text) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed on to be read.
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
        return dir + "/" + name;
    };
    // Padded with lines after the eleventh to the limit exactly, then one byte more.
    std::string full = joined(door32_lines, "\r\n");
    // The eleven lines take 78 bytes, so with a limit of 16384 this adds 16304 x's and a two-byte
    // line end.
    full += std::string(platform::drop_file_size_limit - full.size() - 2, 'x') + "\r\n";
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string start = "kavro-appgen: cannot use the drop file '";
    const std::string host_file =
        write("PASSWORDS", repeated("root:x:0:0:Vesper Lanthorne:/root:/bin/sh\n", 11));
    const auto linked = [&](const std::string& name, bool hard) {
        const std::string path = dir + "/" + name;
        // The symbolic link's target is relative and resolves from the link's own directory; the
        // hard link needs the full path.
        EXPECT_EQ(hard ? link(host_file.c_str(), path.c_str()) : symlink("PASSWORDS", path.c_str()),
                  0);
        return path;
    };
    struct FileCase {
        std::string path;
        std::string refusal;  // empty: read
    };
    // The files are made while this table is built, row by row.
    const FileCase file_cases[] = {
        {write("DOOR32.SYS", full), ""},
        {write("BIG.SYS", full + "x"),
         start + "BIG.SYS': it is larger than 16384 bytes, too large for a drop file."},
        {write("SHORT.SYS", "2\r\n"), start + "SHORT.SYS': it has 1 line, and DOOR32.SYS has 11."},
        {dir + "/MISSING.SYS", start + "MISSING.SYS': no such file or directory."},
        {dir, start + dir.substr(dir.rfind('/') + 1) + "': it is not a regular file."},
        // A FIFO with no writer would hold up an ordinary open.
        {fifo, start + "fifo': it is not a regular file."},
        {dir + "/\x1b[2J", start + "\\x1b[2J': no such file or directory."},
        // Through a link, symbolic or hard, the file may be anything on the host: what is
        // wrong with it is told, never what it holds.
        {linked("SYMBOLIC.SYS", false),
         start + "SYMBOLIC.SYS': line 1 (comm type) is not a number (it is reached through a "
                 "link, so its lines are not shown)."},
        {linked("HARD.SYS", true),
         start + "HARD.SYS': line 1 (comm type) is not a number (it is reached through a link, "
                 "so its lines are not shown)."},
    };
    for (const FileCase& c : file_cases) {
        // Fresh for each row, so nothing left from an earlier file can satisfy the checks.
        DropFile drop;
        std::string refusal;
        EXPECT_EQ(platform::read_drop_file(c.path, drop, refusal), c.refusal.empty()) << c.path;
        EXPECT_EQ(refusal, c.refusal) << c.path;
        // A refusal must leave the handle empty as well.
        EXPECT_EQ(drop.handle, c.refusal.empty() ? "Dark Star" : "") << c.path;
    }
    // rmdir() removes only an empty directory, so a row that creates another file needs its name
    // here. Removing a link leaves its target, so PASSWORDS is listed too.
    for (const char* name :
         {"DOOR32.SYS", "BIG.SYS", "SHORT.SYS", "fifo", "PASSWORDS", "SYMBOLIC.SYS", "HARD.SYS"}) {
        std::remove((dir + "/" + name).c_str());
    }
    rmdir(dir.c_str());
}

TEST(DropFile, TheNodesDirectoryIsWhereTheDropFileIs) {
    // The last slash is cut off with the file name, except where it is the root itself:
    // "/DOOR32.SYS" gives "/", not an empty string. A bare name gives ".", and ".." is kept as
    // written.
    const std::pair<const char*, const char*> cases[] = {
        {"/bbs/node1/DOOR32.SYS", "/bbs/node1"},
        {"node2/door32.sys", "node2"},
        {"DOOR32.SYS", "."},
        {"/DOOR32.SYS", "/"},
        {"../nodes/3/DOOR.SYS", "../nodes/3"},
    };
    for (const auto& [path, directory] : cases) {
        EXPECT_EQ(platform::drop_file_directory(path), directory) << path;
    }
}

}  // namespace
