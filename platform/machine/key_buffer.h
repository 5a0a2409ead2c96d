// The keyboard buffer as the BIOS kept it: codes typed ahead of the program, an extended
// key as 0 then its scan code, and Ctrl-Break apart from the codes. Every front end
// keeps its keys in one, so typing ahead and overflow are the same everywhere.
#pragma once

#include <array>
#include <cstdint>

#include "platform/machine/key_sink.h"

namespace platform {

class KeyBuffer final : public KeySink {
public:
    // Codes typed ahead of the program: a pasted paragraph, or a whole road typed ahead
    // (the group road is some 600). What overflows is dropped with a beep, as the PC's
    // keyboard buffer did; a paste into a full field then costs 30 ms a key at most.
    static constexpr int size = 1024;

    bool ready() const { return count_ > 0; }
    int count() const { return count_; }
    // The oldest code; the buffer must not be empty.
    std::uint8_t take();
    void clear() { head_ = count_ = 0; }
    bool break_pressed() const { return break_; }
    // Keys were dropped since last asked: ring once.
    bool take_overflow();

    // KeySink
    void key(std::uint8_t code) override;
    void extended_key(std::uint8_t scan_code) override;
    void break_key() override { break_ = true; }

private:
    std::array<std::uint8_t, size> codes_{};
    int head_ = 0, count_ = 0;
    bool break_ = false;
    bool overflow_beep_ = false;
};

}  // namespace platform
