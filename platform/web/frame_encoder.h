// The web machine's messages (web/PROTOCOL.md) as bytes: a frame message holds what
// differs between the adapter now and the adapter last sent, and the tones since; the
// end message the exit code, the archive's name and the last line. Pure: state in, bytes
// out, in fixed buffers, so a frame costs no allocation and a test needs no clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/machine/adapter.h"

namespace platform::web {

inline constexpr std::uint8_t message_frame = 0x46;
inline constexpr std::uint8_t message_end = 0x45;
inline constexpr std::uint8_t record_cells = 0x01;
inline constexpr std::uint8_t record_palette = 0x02;
inline constexpr std::uint8_t record_dac = 0x03;
inline constexpr std::uint8_t record_cursor = 0x04;
inline constexpr std::uint8_t record_tone = 0x05;
inline constexpr std::uint8_t record_whole = 0x06;

// A tone record: the speaker at hz (0: silent) from ms after the frame's start.
struct Tone {
    std::uint16_t hz = 0;
    std::uint16_t offset_ms = 0;
};

class FrameEncoder {
public:
    // Tones a frame message carries at most; the program turns the speaker a few times a
    // frame at the most (a beep is 30 ms).
    static constexpr int max_tones = 32;

    // The frame message for frame, or empty when nothing changed and no tone came. The
    // first (and the first after forget) carries everything. What it holds counts as sent.
    std::span<const std::uint8_t> frame(std::uint32_t number, const Adapter& now,
                                        std::span<const Tone> tones);
    // The end message; archive and line are cut to what the message can hold.
    std::span<const std::uint8_t> end(int exit_code, std::string_view archive,
                                      std::string_view line);
    // The next frame message is complete again.
    void forget() { sent_any_ = false; }
    // As forget, and the next frame message says so with a whole record first: a page
    // that comes back starts afresh from it, and a reader of the stream skips to it.
    void resend_all() {
        sent_any_ = false;
        mark_whole_ = true;
    }

private:
    // Frame header, the whole record, every cell in one run, the palette, all the DAC, the cursor,
    // the tones.
    static constexpr std::size_t capacity =
        3 + 4 + 1 + (5 + text_memory_bytes) + 17 + (3 + 256 * 3) + 5 + max_tones * 5;

    void put(std::uint8_t byte) { bytes_[size_++] = byte; }
    void put16(unsigned value) {
        put(static_cast<std::uint8_t>(value & 0xff));
        put(static_cast<std::uint8_t>((value >> 8) & 0xff));
    }
    void cells(const Adapter& now, bool all);
    void dac(const Adapter& now, bool all);

    std::array<std::uint8_t, capacity> bytes_{};
    std::size_t size_ = 0;
    Adapter sent_;
    bool sent_any_ = false;
    bool mark_whole_ = false;
};

}  // namespace platform::web
