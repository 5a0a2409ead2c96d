#include "platform/terminal/key_decoder.h"

#include <algorithm>

#include "platform/machine/cp437.h"
#include "platform/machine/frame_path.h"

namespace platform {

namespace {

constexpr std::uint8_t esc = 0x1B;
constexpr std::uint8_t ctrl_c = 3;

bool is_parameter_byte(std::uint8_t b) { return b >= 0x30 && b <= 0x3F; }
bool is_intermediate_byte(std::uint8_t b) { return b >= 0x20 && b <= 0x2F; }
bool is_final_byte(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }

// Keys sent as CSI <number> ~ (VT220, xterm, linux console, tmux) and, with $ ^ @ for
// the modifiers, rxvt, whose Home and End are 7 and 8. 0 where the number names no key
// of the PC keyboard.
std::uint8_t tilde_key(int number) {
    using namespace scan;
    // clang-format off
    static constexpr std::uint8_t keys[] = {
        0, home, insert, del, end, page_up, page_down, home, end,  // 0-8
        0, 0, f1, f1 + 1, f1 + 2, f1 + 3, f1 + 4,                 // 9-15
        0, f1 + 5, f1 + 6, f1 + 7, f1 + 8, f1 + 9,                // 16-21
        0, f11, f12};                                             // 22-24
    // clang-format on
    return number >= 0 && number < static_cast<int>(sizeof keys) ? keys[number] : 0;
}

// Final bytes shared by CSI and SS3: cursor keys (lower case is rxvt with a modifier),
// Home, End and F1-F4.
std::uint8_t cursor_or_function_key(std::uint8_t final_byte) {
    switch (final_byte) {
        case 'A':
        case 'a': return scan::up;
        case 'B':
        case 'b': return scan::down;
        case 'C':
        case 'c': return scan::right;
        case 'D':
        case 'd': return scan::left;
        case 'H': return scan::home;
        case 'F': return scan::end;
        case 'P':
        case 'Q':
        case 'R':
        case 'S': return static_cast<std::uint8_t>(scan::f1 + final_byte - 'P');
        default: return 0;
    }
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::int64_t now_ms, KeySink& sink) {
    // Bytes read after the timeout do not continue what came before them.
    expire(now_ms, sink);
    now_ms_ = now_ms;
    for (char c : bytes) feed_byte(static_cast<std::uint8_t>(c), sink);
    last_byte_ms_ = now_ms;
}

KAVRO_FRAME_PATH void KeyDecoder::expire(std::int64_t now_ms, KeySink& sink) {
    const std::int64_t deadline = deadline_ms();
    if (deadline < 0 || now_ms < deadline) return;
    if (state_ == State::escape) sink.key(esc);
    state_ = State::ground;
}

KAVRO_FRAME_PATH std::int64_t KeyDecoder::deadline_ms() const {
    switch (state_) {
        case State::ground: return -1;
        case State::escape: return started_ms_ + escape_timeout_ms;
        case State::after_cr: return started_ms_ + sequence_timeout_ms;
        default:
            return std::min(started_ms_ + sequence_timeout_ms, last_byte_ms_ + sequence_pause_ms);
    }
}

void KeyDecoder::start_sequence(State state) {
    state_ = state;
    parameter_count_ = 0;
    overlong_ = false;
}

void KeyDecoder::collect(std::uint8_t byte) {
    if (parameter_count_ < static_cast<int>(sizeof parameters_)) {
        parameters_[parameter_count_++] = static_cast<char>(byte);
    } else {
        overlong_ = true;
    }
}

int KeyDecoder::first_parameter() const {
    int value = 0;
    for (int i = 0; i < parameter_count_ && parameters_[i] >= '0' && parameters_[i] <= '9'; ++i) {
        value = value * 10 + (parameters_[i] - '0');
        if (value > 9999) return 0;
    }
    return value;
}

void KeyDecoder::feed_byte(std::uint8_t byte, KeySink& sink) {
    switch (state_) {
        case State::ground: ground_byte(byte, sink); return;

        case State::after_cr:
            state_ = State::ground;
            if (byte != '\n' && byte != 0) ground_byte(byte, sink);
            return;

        case State::escape:
            if (byte == '[') {
                start_sequence(State::csi);
            } else if (byte == 'O') {
                start_sequence(State::ss3);
            } else if (byte == ']' || byte == 'P') {
                // A terminal's answer as a string (OSC, DCS) that came too late for the
                // questions at start: dropped to its end.
                start_sequence(State::string);
            } else if (byte < 0x20) {
                // Esc then a control key (another Esc, Enter): the Esc key was pressed.
                sink.key(esc);
                state_ = State::ground;
                ground_byte(byte, sink);
            } else if (byte < 0x80) {
                // Alt with a key: the PC gave extended codes we do not make; dropped.
                state_ = State::ground;
            } else {
                state_ = State::ground;
                ground_byte(byte, sink);
            }
            return;

        case State::csi:
            if (parameter_count_ == 0 && byte == '[') {
                state_ = State::linux_function;
            } else if (parameter_count_ == 0 && byte == 'M') {
                // An X10 mouse report: three raw bytes follow.
                state_ = State::mouse;
                mouse_bytes_left_ = 3;
            } else if (byte == '$' && parameter_count_ > 0 && first_parameter() > 0 &&
                       only_digits()) {
                // rxvt ends Shift with a key with $ (CSI 2 $), which is no intermediate;
                // after more than a number it is one, of a mode report (CSI 4;2$y).
                state_ = State::ground;
                finish_csi('~', sink);
            } else if (is_parameter_byte(byte) || is_intermediate_byte(byte)) {
                collect(byte);
            } else if (is_final_byte(byte)) {
                state_ = State::ground;
                finish_csi(byte, sink);
            } else {
                // A control or non-ASCII byte cuts the sequence short: drop it, take the byte.
                state_ = State::ground;
                ground_byte(byte, sink);
            }
            return;

        case State::ss3:
            // Some terminals put a modifier between SS3 and the final byte (SS3 5 P).
            if ((byte >= '0' && byte <= '9') || byte == ';') {
                collect(byte);
            } else if (is_final_byte(byte)) {
                state_ = State::ground;
                if (!overlong_) finish_ss3(byte, sink);
            } else {
                state_ = State::ground;
                ground_byte(byte, sink);
            }
            return;

        case State::linux_function:
            // The linux console's F1-F5: CSI [ A to CSI [ E.
            state_ = State::ground;
            if (byte >= 'A' && byte <= 'E') {
                sink.extended_key(static_cast<std::uint8_t>(scan::f1 + byte - 'A'));
            } else if (byte < 0x20 || byte >= 0x80) {
                ground_byte(byte, sink);
            }
            return;

        case State::mouse:
            if (--mouse_bytes_left_ == 0) state_ = State::ground;
            return;

        case State::string:
            if (byte == '\a') {
                state_ = State::ground;
            } else if (byte == esc) {
                state_ = State::string_escape;
            } else if (byte < 0x20 || byte >= 0x7F) {
                // No answer holds a control, Delete or a byte beyond ASCII; a key does
                // (Enter, Backspace, a letter typed in UTF-8), so this was Alt with ] or P,
                // or a stray start, after all: take the key.
                state_ = State::ground;
                ground_byte(byte, sink);
            }
            return;

        case State::string_escape:
            // ST ends the string. An Esc alone ends it too, as rxvt-unicode ends its
            // answers, and a second Esc begins the next; any other byte continues a
            // sequence that began with that Esc.
            state_ = State::ground;
            if (byte != '\\') {
                ground_byte(esc, sink);
                if (byte != esc) feed_byte(byte, sink);
            }
            return;

        case State::utf8:
            if ((byte & 0xC0) != 0x80) {
                state_ = State::ground;
                ground_byte(byte, sink);
                return;
            }
            utf8_value_ = (utf8_value_ << 6) | (byte & 0x3F);
            if (--utf8_needed_ == 0) {
                state_ = State::ground;
                finish_utf8(sink);
            }
            return;
    }
}

void KeyDecoder::finish_utf8(KeySink& sink) {
    const char32_t u = utf8_value_;
    const bool valid = u >= utf8_minimum_ && u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF);
    // Only codes 128-255: the glyph of a code below 32 or of 127 must not act as a control key.
    const int code = valid ? cp437_code_of(u) : -1;
    if (code >= 128) sink.key(static_cast<std::uint8_t>(code));
}

void KeyDecoder::ground_byte(std::uint8_t byte, KeySink& sink) {
    if (byte == esc) {
        state_ = State::escape;
        started_ms_ = now_ms_;
        return;
    }
    if (byte >= 0x80) {
        if (byte >= 0xC2 && byte <= 0xDF) {
            utf8_needed_ = 1;
            utf8_value_ = byte & 0x1F;
            utf8_minimum_ = 0x80;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            utf8_needed_ = 2;
            utf8_value_ = byte & 0x0F;
            utf8_minimum_ = 0x800;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            utf8_needed_ = 3;
            utf8_value_ = byte & 0x07;
            utf8_minimum_ = 0x10000;
        } else {
            return;  // a stray continuation or a byte UTF-8 never uses
        }
        state_ = State::utf8;
        started_ms_ = now_ms_;
        return;
    }
    if (byte == 0) {
        sink.extended_key(scan::ctrl_at);
    } else if (byte == ctrl_c) {
        sink.break_key();
    } else if (byte == '\r') {
        sink.key('\r');
        state_ = State::after_cr;
        started_ms_ = now_ms_;
    } else if (byte == '\n') {
        sink.key('\r');  // a line feed (Ctrl-J, pasted lines) is Enter
    } else if (byte == 0x7F) {
        sink.key('\b');  // most terminals send DEL for Backspace, some BS
    } else {
        sink.key(byte);
    }
}

bool KeyDecoder::only_digits() const {
    for (int i = 0; i < parameter_count_; ++i) {
        if (parameters_[i] < '0' || parameters_[i] > '9') return false;
    }
    return true;
}

bool KeyDecoder::looks_like_key(bool letter_final) const {
    // A key has at most a key number and a modifier (1 to 16): "CSI 1;5A", "CSI 15;2~".
    // Anything else is a report: a cursor position report "CSI 12;40R" ends as F3 does.
    int values[2] = {-1, -1};
    int field = 0;
    for (int i = 0; i < parameter_count_; ++i) {
        if (parameters_[i] == ';') {
            if (++field == 2) return false;
            continue;
        }
        if (parameters_[i] < '0' || parameters_[i] > '9') return false;
        int& value = values[field];
        value = (value < 0 ? 0 : value) * 10 + (parameters_[i] - '0');
        if (value > 999) return false;
    }
    if (values[1] >= 0 && (values[1] < 1 || values[1] > 16)) return false;
    // Before a letter the key number is 1, or absent.
    return !letter_final || values[0] <= 1;
}

void KeyDecoder::finish_csi(std::uint8_t final_byte, KeySink& sink) {
    if (overlong_) return;
    // Private markers (< = > ?) and intermediates mark reports and modes, not keys.
    for (int i = 0; i < parameter_count_; ++i) {
        const std::uint8_t b = static_cast<std::uint8_t>(parameters_[i]);
        if (b >= 0x3C || is_intermediate_byte(b)) return;
    }
    if (!looks_like_key(final_byte != '~' && final_byte != '^' && final_byte != '@')) return;
    std::uint8_t scan_code = 0;
    switch (final_byte) {
        case '~':
        case '^':
        case '@': scan_code = tilde_key(first_parameter()); break;
        case 'Z': scan_code = scan::shift_tab; break;
        default: scan_code = cursor_or_function_key(final_byte); break;
    }
    if (scan_code != 0) sink.extended_key(scan_code);
}

void KeyDecoder::finish_ss3(std::uint8_t final_byte, KeySink& sink) {
    // The keypad in application mode: Enter, operators and digits.
    if (final_byte == 'M') return sink.key(13);
    if (final_byte == 'X') return sink.key('=');
    if (final_byte >= 'j' && final_byte <= 'o') return sink.key("*+,-./"[final_byte - 'j']);
    if (final_byte >= 'p' && final_byte <= 'y') {
        return sink.key(static_cast<std::uint8_t>('0' + final_byte - 'p'));
    }
    const std::uint8_t scan_code = cursor_or_function_key(final_byte);
    if (scan_code != 0) sink.extended_key(scan_code);
}

}  // namespace platform
