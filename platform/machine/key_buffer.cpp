/*
 * Codes sit in a ring: head_ marks the oldest, and the next free slot is worked out from head_ and
 * count_, wrapping at size.
 */
#include "platform/machine/key_buffer.h"

#include "platform/machine/frame_path.h"

namespace platform {

std::uint8_t KeyBuffer::take() {
    const std::uint8_t code = codes_[head_];
    head_ = (head_ + 1) % size;
    --count_;
    return code;
}

KAVRO_FRAME_PATH bool KeyBuffer::take_overflow() {
    const bool overflowed = overflow_beep_;
    overflow_beep_ = false;
    return overflowed;
}

void KeyBuffer::key(std::uint8_t code) {
    if (count_ == size) {
        overflow_beep_ = true;  // a full buffer drops keys, as the BIOS did
        return;
    }
    codes_[(head_ + count_) % size] = code;
    ++count_;
}

void KeyBuffer::extended_key(std::uint8_t scan_code) {
    // Both bytes go in or neither: with 1023 codes held, only the 0 would fit, without its scan
    // code.
    if (count_ > size - 2) {
        overflow_beep_ = true;
        return;
    }
    key(0);
    key(scan_code);
}

}  // namespace platform
