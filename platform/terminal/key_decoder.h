// Turns the bytes a terminal sends for keys into the codes of the PC keyboard buffer: a
// character code, or 0 and a scan code for an extended key. Knows the escape sequences of
// xterm, VT220, rxvt, the linux console and tmux. Pure: bytes and the time they were read
// go in, codes come out; the caller owns the clock and the buffer.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/machine/key_sink.h"
#include "platform/machine/keyboard.h"

namespace platform {

class KeyDecoder {
public:
    // An Esc with nothing after it for this long is the Esc key, not the start of a
    // sequence. Terminals send a sequence in one write, so tens of ms are plenty.
    static constexpr std::int64_t escape_timeout_ms = 25;
    // A sequence or character begun but not finished for this long is dropped, so that a
    // stray start never swallows a key pressed much later; an LF or NUL this long after a
    // CR is a key of its own. Long, for slow links.
    static constexpr std::int64_t sequence_timeout_ms = 1000;
    // A sequence whose next byte has not come this long after its last is given up too: a
    // terminal sends one in a single write, so bytes after a pause were typed, and a stray
    // start (ESC [1;2, ESC ]0;title) must not swallow them.
    static constexpr std::int64_t sequence_pause_ms = 50;

    // Bytes read from the terminal at now_ms.
    void feed(std::string_view bytes, std::int64_t now_ms, KeySink& sink);
    // Gives a lone Esc, or drops an unfinished sequence, once its timeout has passed.
    void expire(std::int64_t now_ms, KeySink& sink);
    // When expire has something to do, or -1 when nothing is pending.
    std::int64_t deadline_ms() const;

private:
    enum class State {
        ground,
        // Just after a CR: telnet sends Enter as CR LF or CR NUL, one key.
        after_cr,
        escape,
        csi,
        ss3,
        linux_function,
        mouse,
        utf8,
        string,
        string_escape
    };

    void feed_byte(std::uint8_t byte, KeySink& sink);
    void ground_byte(std::uint8_t byte, KeySink& sink);
    void start_sequence(State state);
    void finish_csi(std::uint8_t final_byte, KeySink& sink);
    void finish_ss3(std::uint8_t final_byte, KeySink& sink);
    void finish_utf8(KeySink& sink);
    void collect(std::uint8_t byte);
    // The first numeric parameter of the sequence collected so far, or 0 when there is none.
    int first_parameter() const;
    bool only_digits() const;
    // The parameters could belong to a key, not to a terminal's report.
    bool looks_like_key(bool letter_final) const;

    State state_ = State::ground;
    // When the bytes being fed were read, when the sequence under way began, and when its
    // last byte came.
    std::int64_t now_ms_ = 0;
    std::int64_t started_ms_ = 0;
    std::int64_t last_byte_ms_ = 0;
    // Parameter and intermediate bytes of the sequence under way; a longer one is dropped.
    char parameters_[16] = {};
    int parameter_count_ = 0;
    bool overlong_ = false;
    // Bytes of an X10 mouse report still to skip.
    int mouse_bytes_left_ = 0;
    // The UTF-8 character under way.
    char32_t utf8_value_ = 0;
    int utf8_needed_ = 0;
    char32_t utf8_minimum_ = 0;
};

}  // namespace platform
