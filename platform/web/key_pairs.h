// The page's keys as web/PROTOCOL.md gives them: two bytes a key, the character code then
// the scan code, as the PC's keyboard BIOS had them. A byte whose pair has not come yet
// waits for it.
#pragma once

#include <cstdint>
#include <span>

#include "platform/machine/key_sink.h"

namespace platform::web {

class KeyPairs {
public:
    // Each whole pair goes to keys: 0 or 0xE0 with a scan code is an extended key, (0, 0)
    // Ctrl-Break, any other character code that character.
    void feed(std::span<const std::uint8_t> bytes, KeySink& keys);
    // A first byte is waiting for its pair.
    bool waiting() const { return has_first_; }

private:
    std::uint8_t first_ = 0;
    bool has_first_ = false;
};

}  // namespace platform::web
