// The key decoder on arbitrary terminal input, read in chunks at times that let the Esc
// and sequence timeouts run out between some of them. Then the same input with a
// terminal report spliced in where the decoder stands between keys: the report must
// change nothing.
//
// Input: five header bytes (report kind, two report numbers, splice position high and
// low), then chunks of a time byte, a length byte and that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/terminal/key_decoder.h"

namespace {

using platform::KeyDecoder;

constexpr int break_event = -1;
constexpr int extended_base = 256;  // an extended key is recorded as 256 + scan code

struct Recorder : platform::KeySink {
    std::vector<int> events;
    void key(std::uint8_t code) override { events.push_back(code); }
    void extended_key(std::uint8_t scan_code) override {
        events.push_back(extended_base + scan_code);
    }
    void break_key() override { events.push_back(break_event); }
};

bool is_known_scan_code(int s) {
    using namespace platform::scan;
    return s == ctrl_at || s == shift_tab || (s >= f1 && s <= f1 + 9) || s == home || s == up ||
           s == page_up || s == left || s == right || s == end || s == down || s == page_down ||
           s == insert || s == del || s == f11 || s == f12;
}

// Below the Esc timeout, or around the sequence timeout.
std::int64_t gap_ms(std::uint8_t b) {
    return b < 128 ? b % 32 : static_cast<std::int64_t>(b - 128) * 16;
}

// What a terminal sends back when asked: position, mode and attribute reports.
std::string report(std::uint8_t kind, std::uint8_t a, std::uint8_t b) {
    static constexpr int attributes[] = {1, 2, 4, 6, 9, 15, 21, 22};
    std::string r = "\x1b[";
    switch (kind % 4) {
        case 0:  // cursor position: CSI row ; column R. Not row 1: "CSI 1 ; 2 R" is also
                 // what xterm sends for Shift-F3, and no decoder can tell them apart.
            r += std::to_string(2 + a) + ";" + std::to_string(1 + b) + "R";
            break;
        case 1:  // DECRPM: CSI ? mode ; value $ y
            r += "?" + std::to_string((a << 8 | b) % 10000) + ";" + std::to_string(a % 5) + "$y";
            break;
        case 2:  // primary device attributes: CSI ? class ; attributes c
            r += "?" + std::to_string(60 + a % 5);
            for (int i = 0; i < 8; ++i) {
                if (b >> i & 1) r += ";" + std::to_string(attributes[i]);
            }
            r += "c";
            break;
        default:  // secondary device attributes: CSI > type ; version ; 0 c
            r += ">" + std::to_string(a % 100) + ";" + std::to_string(b * 10) + ";0c";
            break;
    }
    return r;
}

std::vector<int> decode_at_once(const std::string& bytes) {
    KeyDecoder decoder;
    Recorder recorder;
    decoder.feed(bytes, 0, recorder);
    decoder.expire(10'000, recorder);
    return recorder.events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const std::uint8_t kind = data[0], a = data[1], b = data[2];
    const std::size_t splice_choice = static_cast<std::size_t>(data[3]) << 8 | data[4];

    // Chunks at their times.
    KeyDecoder decoder;
    Recorder recorder;
    std::string all;
    std::int64_t now = 0;
    for (std::size_t i = 5; i + 1 < size;) {
        now += gap_ms(data[i]);
        const std::size_t length = std::min<std::size_t>(data[i + 1] % 64, size - (i + 2));
        const std::string chunk(reinterpret_cast<const char*>(data + i + 2), length);
        i += 2 + length;
        decoder.feed(chunk, now, recorder);
        all += chunk;
        const std::int64_t deadline = decoder.deadline_ms();
        FUZZ_REQUIRE(deadline == -1 || deadline > now, "a timeout already past is pending");
    }
    decoder.expire(now + KeyDecoder::sequence_timeout_ms, recorder);
    FUZZ_REQUIRE(decoder.deadline_ms() == -1, "something pending after every timeout ran out");

    FUZZ_REQUIRE(recorder.events.size() <= all.size(), "more keys than bytes");
    std::size_t breaks = 0;
    for (int e : recorder.events) {
        if (e == break_event) {
            ++breaks;
        } else if (e >= extended_base) {
            FUZZ_REQUIRE(is_known_scan_code(e - extended_base), "unknown scan code");
        } else {
            FUZZ_REQUIRE(e >= 1 && e <= 255, "character code out of range");
        }
    }
    // Ctrl-C is a break wherever it comes, except among the raw bytes of an X10 mouse
    // report (CSI M and three bytes).
    const auto ctrl_cs = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\x03'));
    FUZZ_REQUIRE(breaks <= ctrl_cs, "a break without Ctrl-C");
    if (all.find('M') == std::string::npos) {
        FUZZ_REQUIRE(breaks == ctrl_cs, "a Ctrl-C lost");
    }

    // The same bytes read at once, with a report at the first point from the chosen one
    // where the decoder is between keys (nothing pending), or after a pause at the end.
    const std::vector<int> plain = decode_at_once(all);
    const std::string spliced = report(kind, a, b);
    KeyDecoder with_report;
    Recorder with_report_keys;
    std::size_t at = splice_choice % (all.size() + 1);
    with_report.feed(std::string_view(all).substr(0, at), 0, with_report_keys);
    while (at < all.size() && with_report.deadline_ms() != -1) {
        with_report.feed(std::string_view(all).substr(at++, 1), 0, with_report_keys);
    }
    std::int64_t t = 0;
    if (with_report.deadline_ms() != -1) {
        t = 5'000;
        with_report.expire(t, with_report_keys);
    }
    with_report.feed(spliced, t, with_report_keys);
    FUZZ_REQUIRE(with_report.deadline_ms() == -1, "a whole report left something pending");
    with_report.feed(std::string_view(all).substr(at), t, with_report_keys);
    with_report.expire(t + 10'000, with_report_keys);
    FUZZ_REQUIRE(with_report_keys.events == plain, "a terminal report changed the keys");
    return 0;
}
