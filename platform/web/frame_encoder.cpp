/*
 * Builds each message in one fixed buffer and returns a view of it, so a span from frame or end
 * holds only until the next call of either. A frame is compared with the adapter state kept from
 * the last frame message, gets a record for each part that differs, and then has its body length
 * filled in. The kept state changes only when a message results. Until the first one, and after
 * forget or resend_all, the comparison is bypassed and all state goes out.
 */
#include "platform/web/frame_encoder.h"

#include <algorithm>

namespace platform::web {

namespace {

constexpr int cell_count = screen_columns * screen_rows;
// A run's header costs what this many unchanged cells (two bytes each) or DAC entries
// (three) do: a gap no longer goes out inside the run rather than as a new record.
constexpr int cell_gap_joined = 2;
constexpr int dac_gap_joined = 1;

bool cell_changed(const Adapter& now, const Adapter& sent, int cell) {
    return now.text[cell * 2] != sent.text[cell * 2] ||
           now.text[cell * 2 + 1] != sent.text[cell * 2 + 1];
}

std::uint8_t clamp_byte(int value, int low, int high) {
    return static_cast<std::uint8_t>(std::clamp(value, low, high));
}

}  // namespace

// Splitting never costs more than one full run: a new record adds 5 bytes of header but skips at
// least three cells, 6 bytes. The buffer's capacity counts on this, since put checks no bounds.
void FrameEncoder::cells(const Adapter& now, bool all) {
    int cell = 0;
    while (cell < cell_count) {
        if (!all && !cell_changed(now, sent_, cell)) {
            ++cell;
            continue;
        }
        // A run from here to its last changed cell, across gaps too short to part it.
        int last = cell;
        // With cells 10 and 13 changed, 13 - 10 is 3, so one run of four goes out; had it been 14,
        // the loop would stop and 14 would start its own record.
        for (int next = cell + 1; next < cell_count && next - last <= cell_gap_joined + 1; ++next) {
            if (all || cell_changed(now, sent_, next)) last = next;
        }
        const int count = last - cell + 1;
        put(record_cells);
        put16(static_cast<unsigned>(cell));
        put16(static_cast<unsigned>(count));
        for (int i = cell; i <= last; ++i) {
            put(now.text[i * 2]);
            put(now.text[i * 2 + 1]);
        }
        cell = last + 1;
    }
}

void FrameEncoder::dac(const Adapter& now, bool all) {
    int entry = 0;
    while (entry < 256) {
        if (!all && now.dac[entry] == sent_.dac[entry]) {
            ++entry;
            continue;
        }
        int last = entry;
        for (int next = entry + 1; next < 256 && next - last <= dac_gap_joined + 1; ++next) {
            if (all || now.dac[next] != sent_.dac[next]) last = next;
        }
        put(record_dac);
        put(static_cast<std::uint8_t>(entry));
        // The count less one, so that all 256 entries fit a byte as 255.
        put(static_cast<std::uint8_t>(last - entry));
        for (int i = entry; i <= last; ++i) {
            put(now.dac[i].red & 63);
            put(now.dac[i].green & 63);
            put(now.dac[i].blue & 63);
        }
        entry = last + 1;
    }
}

std::span<const std::uint8_t> FrameEncoder::frame(std::uint32_t number, const Adapter& now,
                                                  std::span<const Tone> tones) {
    const bool all = !sent_any_;
    size_ = 0;
    put(message_frame);
    put16(0);  // the body's length, once known
    put16(number & 0xffff);
    put16(number >> 16);
    const std::size_t header = size_;

    if (mark_whole_) put(record_whole);
    cells(now, all);
    if (all || now.palette_registers != sent_.palette_registers) {
        put(record_palette);
        for (const std::uint8_t r : now.palette_registers) put(r);
    }
    dac(now, all);
    if (all || now.cursor_column != sent_.cursor_column || now.cursor_row != sent_.cursor_row ||
        now.cursor_start != sent_.cursor_start || now.cursor_end != sent_.cursor_end) {
        put(record_cursor);
        put(clamp_byte(now.cursor_column, 1, screen_columns));
        put(clamp_byte(now.cursor_row, 1, screen_rows));
        put(now.cursor_start);
        put(now.cursor_end);
    }
    // Tones past max_tones are dropped, as the buffer has room for no more.
    for (const Tone& tone : tones.first(std::min<std::size_t>(tones.size(), max_tones))) {
        put(record_tone);
        put16(tone.hz);
        put16(tone.offset_ms);
    }
    if (size_ == header) return {};
    // The type and the length itself are not counted, the frame number is: a cursor change alone
    // makes 7 + 5 = 12 bytes, body 9.
    const std::size_t body = size_ - 3;
    bytes_[1] = static_cast<std::uint8_t>(body & 0xff);
    bytes_[2] = static_cast<std::uint8_t>(body >> 8);
    sent_ = now;
    sent_any_ = true;
    mark_whole_ = false;
    return {bytes_.data(), size_};
}

std::span<const std::uint8_t> FrameEncoder::end(int exit_code, std::string_view archive,
                                                std::string_view line) {
    archive = archive.substr(0, 255);
    // The archive's name, cut first so its length fits a byte, has precedence; the line gets what
    // room remains.
    line = line.substr(0, capacity - 3 - 1 - 1 - archive.size() - 2);
    size_ = 0;
    put(message_end);
    put16(static_cast<unsigned>(1 + 1 + archive.size() + 2 + line.size()));
    put(static_cast<std::uint8_t>(exit_code & 0xff));
    put(static_cast<std::uint8_t>(archive.size()));
    for (const char c : archive) put(static_cast<std::uint8_t>(c));
    put16(static_cast<unsigned>(line.size()));
    for (const char c : line) put(static_cast<std::uint8_t>(c));
    return {bytes_.data(), size_};
}

}  // namespace platform::web
