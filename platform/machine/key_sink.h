// Where keys go as a front end reads them: a terminal's decoder, the web page's key
// messages or a test's script.
#pragma once

#include <cstdint>

namespace platform {

class KeySink {
public:
    // A character code (never 0).
    virtual void key(std::uint8_t code) = 0;
    // An extended key: 0 then scan_code in the buffer.
    virtual void extended_key(std::uint8_t scan_code) = 0;
    // Ctrl-C, which takes the place of Ctrl-Break: not a key in the buffer.
    virtual void break_key() = 0;

protected:
    ~KeySink() = default;
};

}  // namespace platform
