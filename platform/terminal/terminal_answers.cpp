#include "platform/terminal/terminal_answers.h"

#include <algorithm>

namespace platform {

namespace {

constexpr char esc = '\x1b';
// What AnswerReader keeps of all it read, and the longest sequence it takes in.
constexpr std::size_t received_limit = 8192;
constexpr std::size_t sequence_limit = 256;

constexpr std::string_view questions =
    "\x1b[48;2;1;2;3m\x1bP$qm\x1b\\\x1b[0m"
    "\x1b]4;0;?\x1b\\\x1b]4;1;?\x1b\\\x1b]4;2;?\x1b\\\x1b]4;3;?\x1b\\"
    "\x1b]4;4;?\x1b\\\x1b]4;5;?\x1b\\\x1b]4;6;?\x1b\\\x1b]4;7;?\x1b\\"
    "\x1b]4;8;?\x1b\\\x1b]4;9;?\x1b\\\x1b]4;10;?\x1b\\\x1b]4;11;?\x1b\\"
    "\x1b]4;12;?\x1b\\\x1b]4;13;?\x1b\\\x1b]4;14;?\x1b\\\x1b]4;15;?\x1b\\"
    "\x1b]11;?\x1b\\\x1b[>c\x1b[c";

constexpr std::string_view screen_questions =
    "\x1bP"
    "\x1b]4;0;?\a\x1b]4;1;?\a\x1b]4;2;?\a\x1b]4;3;?\a\x1b]4;4;?\a\x1b]4;5;?\a\x1b]4;6;?\a"
    "\x1b]4;7;?\a\x1b]4;8;?\a\x1b]4;9;?\a\x1b]4;10;?\a\x1b]4;11;?\a\x1b]4;12;?\a"
    "\x1b]4;13;?\a\x1b]4;14;?\a\x1b]4;15;?\a\x1b]11;?\a\x1b[>c\x1b[c"
    "\x1b\\";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One channel of an X11 colour, 1 to 4 hex digits, scaled to 8 bits; -1 when malformed.
int channel(std::string_view digits) {
    if (digits.empty() || digits.size() > 4) return -1;
    long value = 0;
    for (char c : digits) {
        const int d = hex_digit(c);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    const long top = (1L << (4 * digits.size())) - 1;
    return static_cast<int>((value * 255 + top / 2) / top);
}

// "rgb:RRRR/GGGG/BBBB" as a colour; false when it is something else.
bool parse_rgb(std::string_view text, Rgb8& colour) {
    if (text.substr(0, 4) != "rgb:") return false;
    text.remove_prefix(4);
    int values[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t slash = text.find('/');
        const std::string_view part = i < 2 ? text.substr(0, slash) : text;
        if (i < 2 && slash == std::string_view::npos) return false;
        values[i] = channel(part);
        if (values[i] < 0) return false;
        if (i < 2) text.remove_prefix(slash + 1);
    }
    colour = {static_cast<std::uint8_t>(values[0]), static_cast<std::uint8_t>(values[1]),
              static_cast<std::uint8_t>(values[2])};
    return true;
}

// Bytes put together in place, without the heap: the palette check's are written while
// the program runs.
struct Text {
    char* out;
    std::size_t size = 0;
    void add(std::string_view bytes) {
        std::copy(bytes.begin(), bytes.end(), out + size);
        size += bytes.size();
    }
    void add_hex(unsigned value) {
        static constexpr char hex[] = "0123456789abcdef";
        out[size++] = hex[(value >> 4) & 15];
        out[size++] = hex[value & 15];
    }
};

void add_index(Text& text, int index) {
    if (index >= 10) text.add("1");
    const char digit = static_cast<char>('0' + index % 10);
    text.add({&digit, 1});
}

// OSC 4 for one entry: its colour, or a question when colour is null; ended by ST, or by
// BEL inside screen's DCS.
void check_entry(Text& text, int index, const Rgb8* colour, bool through_screen) {
    text.add("\x1b]4;");
    add_index(text, index);
    text.add(";");
    if (colour == nullptr) {
        text.add("?");
    } else {
        text.add("rgb:");
        text.add_hex(colour->red);
        text.add("/");
        text.add_hex(colour->green);
        text.add("/");
        text.add_hex(colour->blue);
    }
    text.add(through_screen ? "\a" : "\x1b\\");
}

// Inside GNU screen, a DCS that screen passes on (as platform::through_screen wraps it).
constexpr std::string_view screen_dcs_start = "\x1bP";
constexpr std::string_view screen_dcs_end = "\x1b[?2026l\x1b\\";

// The palette check's question and undo, at out (room for 192 bytes); their size.
std::size_t check_question(char* out, const std::array<Rgb8, 16>& reported, bool through_screen) {
    Text text{out};
    if (through_screen) text.add(screen_dcs_start);
    const Rgb8 shade = palette_check_colour(reported[palette_check_entry]);
    check_entry(text, palette_check_entry, &shade, through_screen);
    // The form entries in one OSC 4, as a frame would send them at best.
    text.add("\x1b]4;");
    for (const int index : palette_form_entries) {
        if (index != palette_form_entries[0]) text.add(";");
        add_index(text, index);
        const Rgb8 form_shade = palette_check_colour(reported[index]);
        text.add(";#");
        text.add_hex(form_shade.red);
        text.add_hex(form_shade.green);
        text.add_hex(form_shade.blue);
    }
    text.add("\a");
    check_entry(text, palette_check_entry, nullptr, through_screen);
    for (const int index : palette_form_entries) check_entry(text, index, nullptr, through_screen);
    text.add("\x1b[c");
    if (through_screen) text.add(screen_dcs_end);
    return text.size;
}

std::size_t check_undo(char* out, const std::array<Rgb8, 16>& reported, bool through_screen) {
    Text text{out};
    if (through_screen) text.add(screen_dcs_start);
    check_entry(text, palette_check_entry, &reported[palette_check_entry], through_screen);
    for (const int index : palette_form_entries) {
        check_entry(text, index, &reported[index], through_screen);
    }
    // xterm shows a palette change only once a byte after it is parsed; NUL does nothing.
    if (through_screen) {
        text.add(screen_dcs_end);
    } else {
        text.add(std::string_view("\0", 1));
    }
    return text.size;
}

bool near(Rgb8 x, Rgb8 y) {
    auto close = [](int a, int b) { return a - b <= 2 && b - a <= 2; };
    return close(x.red, y.red) && close(x.green, y.green) && close(x.blue, y.blue);
}

}  // namespace

const std::string_view terminal_questions = questions;

Rgb8 palette_check_colour(Rgb8 reported) {
    auto shift = [](std::uint8_t c) { return static_cast<std::uint8_t>(c ^ 8); };
    return {shift(reported.red), shift(reported.green), shift(reported.blue)};
}

const std::string_view terminal_questions_through_screen = screen_questions;

std::string palette_check_question(const std::array<Rgb8, 16>& reported, bool through_screen) {
    char out[192];
    return {out, check_question(out, reported, through_screen)};
}

std::string palette_check_undo(const std::array<Rgb8, 16>& reported, bool through_screen) {
    char out[192];
    return {out, check_undo(out, reported, through_screen)};
}

namespace {

bool read_back_as_set(const TerminalAnswers& a, int i) {
    return a.palette_known[i] && a.reread_known[i] &&
           near(a.reread[i], palette_check_colour(a.palette[i]));
}

}  // namespace

bool TerminalAnswers::palette_applies() const {
    return read_back_as_set(*this, palette_check_entry);
}

PaletteEntries TerminalAnswers::palette_entries() const {
    if (!read_back_as_set(*this, palette_form_entries[0])) return PaletteEntries::one_each_rgb;
    if (!read_back_as_set(*this, palette_form_entries[1])) return PaletteEntries::one_each_hash;
    return PaletteEntries::all_in_one;
}

AnswerReader::AnswerReader() {
    received_.reserve(received_limit);
    answers_.primary_attributes.reserve(sequence_limit);
    answers_.secondary_attributes.reserve(sequence_limit);
}

void AnswerReader::expect_palette_check() { attributes_expected_ = attributes_received_ + 1; }

bool TerminalAnswers::palette_complete() const {
    return std::all_of(palette_known.begin(), palette_known.end(), [](bool k) { return k; });
}

void AnswerReader::feed(std::string_view bytes, std::string& keys) {
    received_.append(bytes.substr(0, received_limit - std::min(received_limit, received_.size())));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char byte = bytes[i];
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
                    --i;
                }
                break;
            case State::csi:
                keep();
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
                end_string();
                if (byte == '\\') {
                    state_ = State::ground;
                } else {
                    // An Esc alone ended the string, as rxvt-unicode ends its answers, and
                    // this Esc begins the next; or a sequence cut the string short, and
                    // this byte is the one after its Esc.
                    state_ = State::escape;
                    length_ = 0;
                    overlong_ = false;
                    sequence_[length_++] = esc;
                    if (byte != esc) --i;
                }
                break;
        }
    }
}

void AnswerReader::end_csi(std::string& keys) {
    const std::string_view sequence(sequence_.data(), length_);
    // Device attributes: ESC [ ? ... c, and the secondary ones, ESC [ > ... c.
    if (!overlong_ && sequence.size() >= 4 && sequence[2] == '?' && sequence.back() == 'c') {
        if (!answers_.answered) {
            answers_.primary_attributes.assign(sequence.substr(3, sequence.size() - 4));
        }
        answers_.answered = true;
        ++attributes_received_;
        return;
    }
    if (!overlong_ && sequence.size() >= 4 && sequence[2] == '>' && sequence.back() == 'c') {
        answers_.secondary_attributes.assign(sequence.substr(3, sequence.size() - 4));
        return;
    }
    // A key, or a report the key decoder drops.
    if (!overlong_) keys.append(sequence);
}

void AnswerReader::end_string() {
    if (overlong_ || length_ < 2) return;
    const char kind = sequence_[1];
    std::string_view body(sequence_.data() + 2, length_ - 2);
    if (kind == 'P') {
        // DECRQSS: "1$r" then the SGR as the terminal holds it. xterm writes the colour
        // with colons and an empty colour space (48:2::1:2:3), kitty 48:2:1:2:3.
        if (body.substr(0, 3) != "1$r" || body.back() != 'm') return;
        std::string sgr;
        for (char c : body.substr(3)) {
            if (c == ':' && !sgr.empty() && sgr.back() == ';') continue;
            sgr += c == ':' ? ';' : c;
        }
        const std::string wanted = "48;2;1;2;3";
        const std::size_t at = sgr.find(wanted);
        if (at == std::string::npos) return;
        const std::size_t after = at + wanted.size();
        if ((at == 0 || sgr[at - 1] == ';') && (sgr[after] == ';' || sgr[after] == 'm')) {
            answers_.direct_colour = true;
        }
        return;
    }
    // OSC 11: "11;rgb:...", the default background.
    if (body.substr(0, 3) == "11;") {
        Rgb8 colour;
        if (parse_rgb(body.substr(3), colour)) {
            answers_.background = colour;
            answers_.background_known = true;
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
        if (number.empty() || number.size() > 3) return;
        for (char c : number) {
            if (c < '0' || c > '9') return;
            index = index * 10 + (c - '0');
        }
        body.remove_prefix(semicolon + 1);
        const std::size_t next = body.find(';');
        Rgb8 colour;
        if (!parse_rgb(body.substr(0, next), colour)) return;
        // The first report of an entry is its colour; a later one, a read-back.
        if (index < 16 && !answers_.palette_known[index]) {
            answers_.palette[index] = colour;
            answers_.palette_known[index] = true;
        } else if (index < 16) {
            answers_.reread[index] = colour;
            answers_.reread_known[index] = true;
        }
        if (next == std::string_view::npos) return;
        body.remove_prefix(next + 1);
    }
}

void AnswerReader::finish(std::string& keys) {
    // A string and an Esc at the end: an answer ended by the Esc alone.
    if (state_ == State::string_escape) {
        end_string();
        state_ = State::ground;
    }
    if (state_ != State::ground) {
        // The decoder drops a string and times out a sequence; it needs their start.
        keys.append(sequence_.data(), overlong_ ? 2 : length_);
    }
    state_ = State::ground;
    length_ = 0;
}

AnswerWait::AnswerWait(bool through_screen, std::int64_t asked_ns)
    : through_screen_(through_screen),
      waiting_(true),
      deadline_ns_(asked_ns + answer_timeout_ms * 1'000'000) {}

std::string_view AnswerWait::write(std::string_view bytes) {
    out_size_ = std::min(bytes.size(), out_.size());
    std::copy_n(bytes.begin(), out_size_, out_.begin());
    return {out_.data(), out_size_};
}

std::string_view AnswerWait::feed(std::string_view bytes, std::int64_t now_ns, std::string& keys) {
    if (!waiting_) {
        keys.append(bytes);
        return {};
    }
    reader_.feed(bytes, keys);
    if (!reader_.done()) return {};
    // A terminal that reports its whole palette may still show its theme's colours
    // whatever is set (konsole, PuTTY): one entry is set a shade off and read back, then
    // set as it was.
    if (!checking_ && reader_.answers().palette_complete()) {
        checking_ = true;
        reader_.expect_palette_check();
        deadline_ns_ = now_ns + answer_timeout_ms * 1'000'000;
        char question[192];
        const std::size_t size =
            check_question(question, reader_.answers().palette, through_screen_);
        return write({question, size});
    }
    return end(keys);
}

std::string_view AnswerWait::tick(std::int64_t now_ns, std::string& keys) {
    if (!waiting_ || now_ns < deadline_ns_) return {};
    return end(keys);
}

std::string_view AnswerWait::end(std::string& keys) {
    if (!waiting_) return {};
    waiting_ = false;
    reader_.finish(keys);
    if (!checking_) return {};
    char undo[192];
    const std::size_t size = check_undo(undo, reader_.answers().palette, through_screen_);
    return write({undo, size});
}

}  // namespace platform
