/*
 * Holds the questions sent to a terminal and the state machine that separates its answers from
 * keys typed meanwhile. feed takes bytes in pieces of any size and collects one sequence at a time
 * in a fixed buffer; end_csi and end_string then turn a finished sequence into answers or, for a
 * control sequence that is no answer, into keys. State lasts between calls, so an answer may be
 * split across reads. Once the caller stops waiting, finish hands over whatever was still
 * incomplete and leaves the answers as they are.
 */
#include "platform/terminal_answers.h"

#include <algorithm>

namespace platform {

namespace {

constexpr char esc = '\x1b';

// The background colour 1;2;3 set here must stay the same as the one end_string looks for, or
// direct_colour would never become true.
constexpr std::string_view questions =
    "\x1b[48;2;1;2;3m\x1bP$qm\x1b\\\x1b[0m"
    "\x1b]4;0;?\x1b\\\x1b]4;1;?\x1b\\\x1b]4;2;?\x1b\\\x1b]4;3;?\x1b\\"
    "\x1b]4;4;?\x1b\\\x1b]4;5;?\x1b\\\x1b]4;6;?\x1b\\\x1b]4;7;?\x1b\\"
    "\x1b]4;8;?\x1b\\\x1b]4;9;?\x1b\\\x1b]4;10;?\x1b\\\x1b]4;11;?\x1b\\"
    "\x1b]4;12;?\x1b\\\x1b]4;13;?\x1b\\\x1b]4;14;?\x1b\\\x1b]4;15;?\x1b\\"
    "\x1b[c";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One channel of an X11 colour, 1 to 4 hex digits, scaled to 8 bits; -1 when malformed.
int channel(std::string_view digits) {
    // At most four digits keeps the value within 65535, so the scaling below cannot overflow a
    // long.
    if (digits.empty() || digits.size() > 4) return -1;
    long value = 0;
    for (char c : digits) {
        const int d = hex_digit(c);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    // top is the largest value this many digits can hold, and adding top / 2 rounds to the nearest
    // step. One digit 8 gives (8 * 255 + 7) / 15 = 136, while 8000 gives 128, so short and long
    // forms both span 0 to 255.
    const long top = (1L << (4 * digits.size())) - 1;
    return static_cast<int>((value * 255 + top / 2) / top);
}

// "rgb:RRRR/GGGG/BBBB" as a colour; false when it is something else.
bool parse_rgb(std::string_view spec, Rgb8& colour) {
    if (spec.substr(0, 4) != "rgb:") return false;
    spec.remove_prefix(4);
    int values[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t slash = spec.find('/');
        // The last part takes all that is left, so a third slash ends up among its digits and
        // makes channel fail.
        const std::string_view part = i < 2 ? spec.substr(0, slash) : spec;
        if (i < 2 && slash == std::string_view::npos) return false;
        values[i] = channel(part);
        if (values[i] < 0) return false;
        if (i < 2) spec.remove_prefix(slash + 1);
    }
    // Written only after all three channels have parsed, so a failure leaves the caller's colour
    // untouched.
    colour = {static_cast<std::uint8_t>(values[0]), static_cast<std::uint8_t>(values[1]),
              static_cast<std::uint8_t>(values[2])};
    return true;
}

}  // namespace

const std::string_view terminal_questions = questions;

bool TerminalAnswers::palette_complete() const {
    return std::all_of(palette_known.begin(), palette_known.end(), [](bool k) { return k; });
}

void AnswerReader::feed(std::string_view bytes, std::string& keys) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char byte = bytes[i];
        // Past the buffer's end bytes are dropped and only the flag remembers it; the state
        // machine still runs on to the sequence's real end, so the tail does not leak into the
        // keys.
        auto keep = [&] {
            if (length_ < sequence_.size()) {
                sequence_[length_++] = byte;
            } else {
                overlong_ = true;
            }
        };
        switch (state_) {
            case State::ground:
                if (byte == esc) {
                    state_ = State::escape;
                    length_ = 0;
                    overlong_ = false;
                    keep();
                } else {
                    keys += byte;
                }
                break;
            case State::escape:
                if (byte == '[') {
                    state_ = State::csi;
                    keep();
                } else if (byte == ']' || byte == 'P') {
                    state_ = State::string;
                    keep();
                } else {
                    // Not an answer: the Esc and what follows are keys.
                    keys += esc;
                    state_ = State::ground;
                    // Reads the same byte again in the ground state, so a second Esc can start a
                    // sequence of its own. At i == 0 the unsigned index wraps and the loop's ++i
                    // brings it back to 0.
                    --i;
                }
                break;
            case State::csi:
                keep();
                // A byte in this range ends the sequence. The opening [ lies in it too, which is
                // why it is kept in the escape state and never reaches this test.
                if (byte >= 0x40 && byte <= 0x7E) {
                    end_csi(keys);
                    state_ = State::ground;
                }
                break;
            case State::string:
                if (byte == '\a') {
                    end_string();
                    state_ = State::ground;
                } else if (byte == esc) {
                    state_ = State::string_escape;
                } else {
                    keep();
                }
                break;
            case State::string_escape:
                if (byte == '\\') {
                    end_string();
                    state_ = State::ground;
                } else {
                    // A new sequence cut the string short: drop the string, and read
                    // this byte as the one after that Esc.
                    state_ = State::escape;
                    length_ = 0;
                    overlong_ = false;
                    sequence_[length_++] = esc;
                    --i;
                }
                break;
        }
    }
}

// The shortest match is ESC [ ? c, hence the size of 4. An arrow key such as ESC [ A goes to the
// keys whole, while an overlong sequence is dropped, since only its start was stored.
void AnswerReader::end_csi(std::string& keys) {
    const std::string_view sequence(sequence_.data(), length_);
    // Device attributes: ESC [ ? ... c.
    if (!overlong_ && sequence.size() >= 4 && sequence[2] == '?' && sequence.back() == 'c') {
        answers_.answered = true;
        return;
    }
    // A key, or a report the key decoder drops.
    if (!overlong_) keys.append(sequence);
}

void AnswerReader::end_string() {
    if (overlong_ || length_ < 2) return;
    // Byte 0 is the Esc and byte 1 is P or ], the only two that lead into the string state. The
    // terminator is not stored, so the body ends with the answer's own last byte.
    const char kind = sequence_[1];
    std::string_view body(sequence_.data() + 2, length_ - 2);
    if (kind == 'P') {
        // DECRQSS: "1$r" then the SGR as the terminal holds it. xterm writes the colour
        // with colons and an empty colour space (48:2::1:2:3), kitty 48:2:1:2:3.
        if (body.substr(0, 3) != "1$r" || body.back() != 'm') return;
        std::string sgr;
        // Colons become semicolons, and a colon right after a separator is skipped, which closes
        // up the empty colour space: 48:2::1:2:3m and 48:2:1:2:3m both become 48;2;1;2;3m.
        for (char c : body.substr(3)) {
            if (c == ':' && !sgr.empty() && sgr.back() == ';') continue;
            sgr += c == ':' ? ';' : c;
        }
        const std::string wanted = "48;2;1;2;3";
        const std::size_t at = sgr.find(wanted);
        if (at == std::string::npos) return;
        const std::size_t after = at + wanted.size();
        // Both edges are checked so that 148;2;1;2;3 or 48;2;1;2;30 does not match. sgr[after]
        // exists because the text ends in m, which the wanted part does not contain.
        if ((at == 0 || sgr[at - 1] == ';') && (sgr[after] == ';' || sgr[after] == 'm')) {
            answers_.direct_colour = true;
        }
        return;
    }
    // OSC 4: "4;N;rgb:..." with one or more entries.
    if (body.substr(0, 2) != "4;") return;
    body.remove_prefix(2);
    while (!body.empty()) {
        const std::size_t semicolon = body.find(';');
        if (semicolon == std::string_view::npos) return;
        int index = 0;
        const std::string_view number = body.substr(0, semicolon);
        // Three digits at most keeps the index below 1000, so it cannot overflow.
        if (number.empty() || number.size() > 3) return;
        for (char c : number) {
            if (c < '0' || c > '9') return;
            index = index * 10 + (c - '0');
        }
        body.remove_prefix(semicolon + 1);
        const std::size_t next = body.find(';');
        Rgb8 colour;
        if (!parse_rgb(body.substr(0, next), colour)) return;
        // An entry above 15 is skipped but the loop goes on to the next pair. A malformed pair
        // ends the loop instead, and entries stored before it stay.
        if (index < 16) {
            answers_.palette[index] = colour;
            answers_.palette_known[index] = true;
        }
        if (next == std::string_view::npos) return;
        body.remove_prefix(next + 1);
    }
}

void AnswerReader::finish(std::string& keys) {
    // A lone Esc is handed over as a key. An overlong sequence gives only its first two bytes,
    // enough to show its kind, and an Esc seen inside a string is added back because it was never
    // stored.
    if (state_ != State::ground) {
        // The decoder drops a string and times out a sequence; it needs their start.
        keys.append(sequence_.data(), overlong_ ? 2 : length_);
        if (state_ == State::string_escape) keys += esc;
    }
    state_ = State::ground;
    length_ = 0;
}

}  // namespace platform
