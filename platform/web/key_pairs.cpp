/*
 * Splits the page's byte stream into pairs and sends each to the key sink as one event, keeping an
 * odd last byte in first_ for the next call.
 */
#include "platform/web/key_pairs.h"

namespace platform::web {

void KeyPairs::feed(std::span<const std::uint8_t> bytes, KeySink& keys) {
    for (const std::uint8_t byte : bytes) {
        if (!has_first_) {
            first_ = byte;
            has_first_ = true;
            continue;
        }
        has_first_ = false;
        const std::uint8_t character = first_, scan = byte;
        if (character == 0 && scan == 0) {
            keys.break_key();
        } else if ((character == 0 || character == 0xE0) && scan != 0) {
            keys.extended_key(scan);
        } else {
            // The scan code is dropped: (0x0D, 0x1C) gives 0x0D, and (0xE0, 0) gives 0xE0.
            keys.key(character);
        }
    }
}

}  // namespace platform::web
