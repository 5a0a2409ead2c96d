// The drop-file parser on arbitrary text, which another program writes: the first byte
// chooses the file's name (DOOR.SYS or DOOR32.SYS), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/door/drop_file.h"

namespace {

using platform::DropFile;
using platform::DropFileReading;

bool printable_ascii(std::string_view text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

bool same(const DropFileReading& a, const DropFileReading& b) {
    const DropFile &x = a.drop, &y = b.drop;
    return a.problem == b.problem && x.format == y.format && x.comm_type == y.comm_type &&
           x.comm_handle == y.comm_handle && x.baud_rate == y.baud_rate &&
           x.bbs_software == y.bbs_software && x.user_record == y.user_record &&
           x.real_name == y.real_name && x.handle == y.handle &&
           x.security_level == y.security_level && x.minutes_left == y.minutes_left &&
           x.emulation == y.emulation && x.node == y.node;
}

// The text's lines (split at LF, CRs dropped) joined again with the given line end.
std::string with_line_ends(std::string_view text, std::string_view end) {
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            out += end;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > platform::drop_file_size_limit + 1) return 0;
    const std::string_view file_name = (data[0] & 1) ? "DOOR.SYS" : "DOOR32.SYS";
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const DropFileReading reading = platform::parse_drop_file(text, file_name);

    // The problem is shown to the caller as it stands: no control codes, no escapes.
    FUZZ_REQUIRE(printable_ascii(reading.problem), "the problem holds a control code");
    if (reading.problem.empty()) {
        const DropFile& drop = reading.drop;
        for (const std::string* name : {&drop.real_name, &drop.handle, &drop.bbs_software}) {
            FUZZ_REQUIRE(printable_ascii(*name) && name->size() <= 64,
                         "a name is not printable ASCII of at most 64 characters");
        }
        FUZZ_REQUIRE(drop.comm_type >= 0 && drop.comm_type <= 2, "comm type out of range");
        FUZZ_REQUIRE(drop.baud_rate >= 0 && drop.node >= 0 && drop.security_level >= 0,
                     "a number taken out of its range");
        FUZZ_REQUIRE(drop.emulation >= DropFile::Emulation::ascii &&
                         drop.emulation <= DropFile::Emulation::max_graphics,
                     "emulation out of range");
    }
    // A DOS end-of-file mark ends the text: what follows it changes nothing.
    std::string marked(text.substr(0, text.find('\x1a')));
    marked += "\x1a";
    marked += "COM1:\r\n38400\r\n";
    FUZZ_REQUIRE(same(platform::parse_drop_file(marked, file_name), reading),
                 "what follows the end-of-file mark changed the reading");
    // CR LF, LF and CR line ends read alike.
    const std::string_view before_mark = text.substr(0, text.find('\x1a'));
    const DropFileReading lf =
        platform::parse_drop_file(with_line_ends(before_mark, "\n"), file_name);
    FUZZ_REQUIRE(
        same(platform::parse_drop_file(with_line_ends(before_mark, "\r\n"), file_name), lf),
        "CR LF line ends read otherwise than LF");
    FUZZ_REQUIRE(same(platform::parse_drop_file(with_line_ends(before_mark, "\r"), file_name), lf),
                 "CR line ends read otherwise than LF");
    return 0;
}
