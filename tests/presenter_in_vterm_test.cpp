// The presenter's output read by libvterm, a terminal emulator made apart from this
// program: after each frame, every cell libvterm holds (glyph, colours, blinking) and its
// cursor must be the adapter's screen, in every output form. The bytes themselves (stray
// bytes, synchronized output) stay the house terminal model's to check.
#include <gtest/gtest.h>
#include <iconv.h>
#include <vterm.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/dos.h"
#include "fade_step.h"
#include "flow/entry.h"
#include "platform/headless/headless_machine.h"
#include "platform/machine/adapter.h"
#include "platform/machine/cp437.h"
#include "platform/terminal/terminal_presenter.h"

namespace {

using platform::Adapter;
using platform::ColourMode;
using platform::PaletteMode;
using platform::Rgb8;
using platform::screen_columns;
using platform::screen_rows;
using platform::TerminalPresenter;

// An output form of the presenter.
struct Form {
    ColourMode colours;
    PaletteMode palette;
    bool cp437;
    platform::PaletteEntries entries = platform::PaletteEntries::one_each_rgb;
};

std::string form_name(const Form& f) {
    const char* colours = f.colours == ColourMode::true_colour ? "true_colour"
                          : f.colours == ColourMode::xterm_256 ? "xterm_256"
                                                               : "ansi_16";
    const char* palette = f.palette == PaletteMode::osc4            ? "osc4"
                          : f.palette == PaletteMode::linux_console ? "linux_console"
                                                                    : "no_palette";
    const char* entries = f.entries == platform::PaletteEntries::all_in_one      ? "_all_in_one"
                          : f.entries == platform::PaletteEntries::one_each_hash ? "_one_each_hash"
                                                                                 : "";
    return std::string(colours) + "_" + palette + entries + (f.cp437 ? "_cp437" : "_utf8");
}

void PrintTo(const Form& f, std::ostream* os) { *os << form_name(f); }

std::vector<Form> every_form() {
    std::vector<Form> forms;
    for (ColourMode c : {ColourMode::true_colour, ColourMode::xterm_256, ColourMode::ansi_16}) {
        for (PaletteMode p : {PaletteMode::off, PaletteMode::osc4, PaletteMode::linux_console}) {
            for (bool cp437 : {false, true}) forms.push_back({c, p, cp437});
        }
        // OSC 4's other forms: each entry as #rrggbb, and all of a frame in one.
        for (auto entries :
             {platform::PaletteEntries::one_each_hash, platform::PaletteEntries::all_in_one}) {
            forms.push_back({c, PaletteMode::osc4, false, entries});
        }
    }
    return forms;
}

int rgb(Rgb8 c) { return (c.red << 16) | (c.green << 8) | c.blue; }
// What libvterm holds for a cell no SGR has coloured.
constexpr int default_foreground = -1, default_background = -2;

// Unicode of each code page 437 code as the PC draws it, made apart from the program's own
// table: the C library's IBM437 conversion for the printable codes, the PC's glyphs for the
// codes of controls (1-31, 127), a blank for 0.
const std::array<char32_t, 256>& code_page_437() {
    static const std::array<char32_t, 256> table = [] {
        constexpr std::u32string_view controls = U" ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼";
        std::array<char32_t, 256> t{};
        const iconv_t cd = iconv_open("WCHAR_T", "IBM437");
        if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv lacks IBM437");
        for (int code = 32; code < 256; ++code) {
            char in = static_cast<char>(code);
            wchar_t out = 0;  // 32 bits, Unicode, in glibc
            char* in_at = &in;
            char* out_at = reinterpret_cast<char*>(&out);
            std::size_t in_left = 1, out_left = sizeof out;
            if (iconv(cd, &in_at, &in_left, &out_at, &out_left) == static_cast<std::size_t>(-1)) {
                throw std::runtime_error("iconv refused an IBM437 byte");
            }
            t[code] = static_cast<char32_t>(out);
        }
        iconv_close(cd);
        for (int code = 0; code < 32; ++code) t[code] = controls[code];
        t[127] = U'⌂';
        return t;
    }();
    return table;
}

bool blank(char32_t u) { return u == U' ' || u == 0xA0; }

// xterm's colours 16-255 as its 256colres.pl makes them: a 6x6x6 cube whose levels are 0,
// then 55 + 40 a step, and a ramp of 24 greys from 8 in steps of 10.
int xterm_table(int index) {
    if (index >= 232) {
        const int grey = 8 + 10 * (index - 232);
        return (grey << 16) | (grey << 8) | grey;
    }
    auto level = [](int step) { return step == 0 ? 0 : 55 + 40 * step; };
    const int cube = index - 16;
    return (level(cube / 36) << 16) | (level(cube / 6 % 6) << 8) | level(cube % 6);
}

// libvterm as the terminal drawn on: 25 rows, 80 columns or more, UTF-8.
//
// No sequence changes libvterm 0.1.4's 16-colour palette: OSC 4 reaches the fallback below
// unapplied, and the Linux console's ESC ] P, which has no terminator, is read as an OSC
// string that swallows every byte up to the next ESC. So the palette entries the presenter
// sends are tracked here (OSC 4 as libvterm parsed it; ESC ] P and ESC ] R taken out of the
// bytes before libvterm sees them), and a cell naming entry 0-15 is resolved through them.
// libvterm's own colours 16-255 are not xterm's (its cube steps by 51, its greys run from
// 0 to 255): those resolve through xterm's.
//
// A code page 437 terminal is libvterm behind a translation of bytes 128-255 to UTF-8, as
// luit does it; bytes below 128 go through as they are, controls acting as controls.
class Vterm {
public:
    Vterm(const Form& form, const std::array<int, 16>& theme, int columns = screen_columns)
        : form_(form), columns_(columns), theme_(theme), palette_(theme) {
        vt_ = vterm_new(screen_rows, columns);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        state_ = vterm_obtain_state(vt_);
        callbacks_.settermprop = on_termprop;
        callbacks_.bell = on_bell;
        callbacks_.moverect = on_moverect;
        callbacks_.sb_pushline = on_pushline;
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        fallbacks_.control = on_control;
        fallbacks_.csi = on_csi;
        fallbacks_.osc = on_osc;
        fallbacks_.dcs = on_dcs;
        vterm_screen_set_unrecognised_fallbacks(screen_, &fallbacks_, this);
        vterm_screen_reset(screen_, 1);
    }
    ~Vterm() { vterm_free(vt_); }
    Vterm(const Vterm&) = delete;
    Vterm& operator=(const Vterm&) = delete;

    // What the terminal showed before: text in odd colours and attributes on every cell,
    // the cursor hidden and a bar.
    void scribble() {
        std::string junk = "\x1b[H\x1b[1;4;7;38;2;1;2;3;48;5;100m";
        junk.append(static_cast<std::size_t>(columns_ * screen_rows), '#');
        junk += "\x1b[?25l\x1b[5 q\x1b[5;5H";
        vterm_input_write(vt_, junk.data(), junk.size());
        scrolls = 0;
    }

    void feed(std::string_view bytes) {
        std::string passed;
        for (std::size_t i = 0; i < bytes.size();) {
            if (form_.palette == PaletteMode::linux_console && bytes.substr(i, 3) == "\x1b]R") {
                palette_ = theme_;
                i += 3;
                continue;
            }
            if (form_.palette == PaletteMode::linux_console && bytes.substr(i, 3) == "\x1b]P") {
                // ESC ] P, the entry in one hex digit, the colour in six.
                const std::string_view entry = bytes.substr(i + 3, 7);
                const int index = entry.empty() ? -1 : hex(entry.substr(0, 1));
                const int colour = entry.size() < 7 ? -1 : hex(entry.substr(1));
                if (index < 0 || colour < 0) {
                    unexpected.push_back("ESC ] P " + std::string(entry));
                } else {
                    palette_[index] = colour;
                }
                i += 3 + entry.size();
                continue;
            }
            const auto b = static_cast<std::uint8_t>(bytes[i++]);
            if (form_.cp437 && b >= 0x80) {
                char utf8[4];
                passed.append(utf8, platform::encode_utf8(code_page_437()[b], utf8));
            } else {
                passed += static_cast<char>(b);
            }
        }
        vterm_input_write(vt_, passed.data(), passed.size());
    }

    struct Seen {
        char32_t glyph;
        int foreground, background;
        bool blink;
        bool plain;  // no bold, underline, italic, reverse, strike-out or other font
        bool one_wide;
    };

    Seen at(int column, int row) const {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, {row - 1, column - 1}, &cell);
        const VTermScreenCellAttrs& a = cell.attrs;
        // An erased cell holds no character; it shows as a blank.
        return {cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]),
                resolve(cell.fg),
                resolve(cell.bg),
                a.blink != 0,
                !a.bold && !a.underline && !a.italic && !a.reverse && !a.strike && !a.font,
                cell.width == 1 && (cell.chars[0] == 0 || cell.chars[1] == 0)};
    }

    int cursor_column() const {
        VTermPos pos;
        vterm_state_get_cursorpos(state_, &pos);
        return pos.col + 1;
    }
    int cursor_row() const {
        VTermPos pos;
        vterm_state_get_cursorpos(state_, &pos);
        return pos.row + 1;
    }
    int columns() const { return columns_; }

    bool cursor_visible = true, cursor_blink = true;
    int cursor_shape = VTERM_PROP_CURSORSHAPE_BLOCK;
    int scrolls = 0, bells = 0;
    // Sequences and controls libvterm did not take, and palette sequences of another form.
    std::vector<std::string> unexpected;

private:
    int resolve(const VTermColor& c) const {
        if (VTERM_COLOR_IS_DEFAULT_FG(&c)) return default_foreground;
        if (VTERM_COLOR_IS_DEFAULT_BG(&c)) return default_background;
        if (VTERM_COLOR_IS_RGB(&c)) return (c.rgb.red << 16) | (c.rgb.green << 8) | c.rgb.blue;
        return c.indexed.idx < 16 ? palette_[c.indexed.idx] : xterm_table(c.indexed.idx);
    }

    // A hex number of the whole of digits, or -1.
    static int hex(std::string_view digits) {
        int value = 0;
        for (char d : digits) {
            const bool digit = d >= '0' && d <= '9', lower = d >= 'a' && d <= 'f',
                       upper = d >= 'A' && d <= 'F';
            if (!digit && !lower && !upper) return -1;
            value = value * 16 + (digit ? d - '0' : (lower ? d - 'a' : d - 'A') + 10);
        }
        return digits.empty() ? -1 : value;
    }

    // OSC 4 ; entry ; colour, one or more pairs, the colour rgb:r/g/b (each channel 1-4 hex
    // digits as XParseColor takes them) or #rrggbb; entries 0-15 alone, the presenter's.
    bool apply_osc4(std::string_view s) {
        if (s.substr(0, 2) != "4;") return false;
        s.remove_prefix(2);
        auto take = [&s](char until) {
            const std::size_t end = s.find(until);
            const std::string_view field = s.substr(0, end);
            s = end == std::string_view::npos ? std::string_view{} : s.substr(end + 1);
            return field;
        };
        while (!s.empty()) {
            const std::string_view entry = take(';');
            std::string_view colour_text = take(';');
            int index = entry.empty() || entry.size() > 2 ? -1 : 0;
            for (char d : entry)
                index = d >= '0' && d <= '9' && index >= 0 ? index * 10 + d - '0' : -1;
            if (index < 0 || index > 15) return false;
            if (colour_text.size() == 7 && colour_text[0] == '#') {
                const int colour = hex(colour_text.substr(1));
                if (colour < 0) return false;
                palette_[index] = colour;
                continue;
            }
            if (colour_text.substr(0, 4) != "rgb:") return false;
            colour_text.remove_prefix(4);
            int colour = 0;
            for (int channel = 0; channel < 3; ++channel) {
                const std::size_t end = colour_text.find('/');
                const std::string_view digits = colour_text.substr(0, end);
                const int value = digits.size() <= 4 ? hex(digits) : -1;
                if (value < 0 || (channel < 2) == (end == std::string_view::npos)) return false;
                const int top = (1 << (4 * digits.size())) - 1;
                colour = colour << 8 | (value * 255 + top / 2) / top;
                colour_text = end == std::string_view::npos ? std::string_view{}
                                                            : colour_text.substr(end + 1);
            }
            palette_[index] = colour;
        }
        return true;
    }

    static Vterm& self(void* user) { return *static_cast<Vterm*>(user); }
    static int on_termprop(VTermProp prop, VTermValue* value, void* user) {
        if (prop == VTERM_PROP_CURSORVISIBLE) self(user).cursor_visible = value->boolean;
        if (prop == VTERM_PROP_CURSORBLINK) self(user).cursor_blink = value->boolean;
        if (prop == VTERM_PROP_CURSORSHAPE) self(user).cursor_shape = value->number;
        return 1;
    }
    static int on_bell(void* user) { return ++self(user).bells, 1; }
    static int on_moverect(VTermRect, VTermRect, void* user) { return ++self(user).scrolls, 1; }
    static int on_pushline(int, const VTermScreenCell*, void* user) {
        return ++self(user).scrolls, 1;
    }
    static int on_control(unsigned char control, void* user) {
        self(user).unexpected.push_back("control " + std::to_string(control));
        return 1;
    }
    static int on_csi(const char* leader, const long args[], int count, const char* intermediate,
                      char command, void* user) {
        std::string s = "CSI ";
        if (leader) s += leader;
        for (int i = 0; i < count; ++i) s += std::to_string(CSI_ARG(args[i])) + ";";
        if (intermediate) s += intermediate;
        self(user).unexpected.push_back(s + command);
        return 1;
    }
    static int on_osc(const char* command, std::size_t length, void* user) {
        const std::string_view s(command, length);
        if (self(user).form_.palette == PaletteMode::osc4 && self(user).apply_osc4(s)) return 1;
        self(user).unexpected.push_back("OSC " + std::string(s));
        return 1;
    }
    static int on_dcs(const char* command, std::size_t length, void* user) {
        self(user).unexpected.push_back("DCS " + std::string(command, length));
        return 1;
    }

    Form form_;
    int columns_;
    std::array<int, 16> theme_, palette_;
    VTerm* vt_;
    VTermScreen* screen_;
    VTermState* state_;
    VTermScreenCallbacks callbacks_{};
    VTermParserCallbacks fallbacks_{};
};

// The terminal's 16 colours before the presenter sets any. With the 16 ANSI colours and no
// palette mode, the VGA's colours the presenter assumes; otherwise a theme of colours no DAC
// value gives (green 3), so an entry that a cell uses but was never sent shows.
std::array<int, 16> theme_for(const Form& form) {
    std::array<int, 16> theme{};
    for (int i = 0; i < 16; ++i) {
        theme[i] = form.colours == ColourMode::ansi_16 && form.palette == PaletteMode::off
                       ? rgb(platform::ansi_colour(i))
                       : (i * 16 + 5) << 16 | 3 << 8 | (250 - i);
    }
    return theme;
}

// The colour a terminal of this form shows for an adapter colour: the colour itself where
// it goes as 24-bit or as a palette entry, else the colour the presenter chose for it.
int wanted_colour(Rgb8 v, const Form& form, bool background) {
    if (form.palette != PaletteMode::off || form.colours == ColourMode::true_colour) return rgb(v);
    if (form.colours == ColourMode::xterm_256) {
        return rgb(platform::xterm_colour(platform::nearest_xterm_colour(v)));
    }
    // With 16 colours a background is one of the first eight.
    return rgb(platform::ansi_colour(platform::nearest_ansi_colour(v, background ? 8 : 16)));
}

std::string hex_colour(int c) {
    if (c == default_foreground) return "default-fg";
    if (c == default_background) return "default-bg";
    char s[8];
    std::snprintf(s, sizeof s, "%06x", c);
    return s;
}

// libvterm shows the adapter's screen and cursor, and nothing else happened: no scroll,
// no bell, nothing it did not take.
void expect_shows(const Vterm& vt, const Adapter& a, const Form& form) {
    int wrong = 0;
    for (int r = 1; r <= screen_rows; ++r) {
        for (int c = 1; c <= screen_columns; ++c) {
            const platform::ShownCell s = a.shown_cell(c, r);
            // In code page 437 a cell is the byte it goes out as: a control's look-alike.
            const std::uint8_t code =
                form.cp437 ? platform::cp437_output_byte(s.character) : s.character;
            const char32_t glyph = code_page_437()[code];
            const int foreground = wanted_colour(s.foreground, form, false);
            const int background = wanted_colour(s.background, form, true);
            const Vterm::Seen seen = vt.at(c, r);
            // A blank shows neither its foreground nor its blinking.
            const bool right =
                seen.glyph == glyph && seen.one_wide && seen.plain &&
                seen.background == background &&
                (blank(glyph) || (seen.foreground == foreground && seen.blink == s.blink));
            if (!right && ++wrong <= 5) {
                ADD_FAILURE() << "cell " << c << "," << r << " (code " << int(s.character)
                              << ", attribute " << int(s.attribute) << ") shows U+" << std::hex
                              << std::uint32_t{seen.glyph} << " fg " << hex_colour(seen.foreground)
                              << " bg " << hex_colour(seen.background) << " blink " << seen.blink
                              << " plain " << seen.plain << " one wide " << seen.one_wide
                              << "; wanted U+" << std::uint32_t{glyph} << " fg "
                              << hex_colour(foreground) << " bg " << hex_colour(background)
                              << " blink " << s.blink << std::dec;
            }
        }
        for (int c = screen_columns + 1; c <= vt.columns(); ++c) {
            EXPECT_EQ(vt.at(c, r).glyph, U' ') << "right of the screen at " << c << "," << r;
        }
    }
    EXPECT_EQ(wrong, 0);
    auto clamp = [](int v, int high) { return v < 1 ? 1 : (v > high ? high : v); };
    EXPECT_EQ(vt.cursor_column(), clamp(a.cursor_column, screen_columns));
    EXPECT_EQ(vt.cursor_row(), clamp(a.cursor_row, screen_rows));
    const platform::CursorLook look = a.cursor_look();
    EXPECT_EQ(vt.cursor_visible, look != platform::CursorLook::hidden);
    if (look != platform::CursorLook::hidden) {
        // The PC cursor blinks.
        EXPECT_TRUE(vt.cursor_blink);
        EXPECT_EQ(vt.cursor_shape, look == platform::CursorLook::block
                                       ? VTERM_PROP_CURSORSHAPE_BLOCK
                                       : VTERM_PROP_CURSORSHAPE_UNDERLINE);
    }
    EXPECT_EQ(vt.scrolls, 0);
    EXPECT_EQ(vt.bells, 0);
    for (const std::string& s : vt.unexpected) ADD_FAILURE() << "libvterm did not take: " << s;
}

void put(Adapter& a, int column, int row, std::uint8_t code, std::uint8_t attribute) {
    a.cell(column, row)[0] = code;
    a.cell(column, row)[1] = attribute;
}

// Every code 0-255 many times over, in all 256 attributes (blinking ones too), codes and
// colours shifting from row to row so the last column gets many of both.
Adapter busy_screen() {
    Adapter a;
    for (int i = 0; i < screen_columns * screen_rows; ++i) {
        const int row = i / screen_columns;
        a.text[2 * i] = static_cast<std::uint8_t>(i + 7 * row);
        a.text[2 * i + 1] = static_cast<std::uint8_t>(i * 37 + row);
    }
    a.cursor_column = 17;
    a.cursor_row = 9;
    return a;
}

// A frame: what changes on the adapter, and whether the terminal was scribbled on and
// the presenter told to repaint (a resize).
struct Frame {
    const char* what;
    void (*change)(Adapter&);
    bool repaint = false;
};

// Composes each frame in turn and checks libvterm after each.
void play(const Form& form, Adapter a, const std::vector<Frame>& frames,
          int columns = screen_columns) {
    TerminalPresenter presenter(form.colours, form.palette, form.cp437);
    presenter.set_palette_entries(form.entries);
    Vterm vt(form, theme_for(form), columns);
    vt.scribble();
    for (const Frame& frame : frames) {
        SCOPED_TRACE(frame.what);
        frame.change(a);
        if (frame.repaint) {
            vt.scribble();
            presenter.repaint_all();
        }
        vt.feed(presenter.compose(a));
        expect_shows(vt, a, form);
    }
}

// A few cells, the controls that would act on a terminal among them, in the last column
// down to the bottom right corner, where a glyph that wrapped would scroll the screen.
void change_last_column(Adapter& a) {
    const std::uint8_t codes[] = {0x1B, 0x0A, 0x0D, 0x08, 0x07, 0x00, 0xFF, 0x7F, 0x09, 0xDB};
    for (int i = 0; i < 10; ++i) {
        put(a, 80, i + 1, codes[i], static_cast<std::uint8_t>(0x1E + 0x11 * i));
        put(a, 80, 16 + i, codes[9 - i], static_cast<std::uint8_t>(0x9C - 0x07 * i));
    }
    for (int c = 71; c <= 80; ++c) put(a, c, 12, static_cast<std::uint8_t>('a' + c - 71), 0x4F);
    put(a, 1, 13, 0x01, 0x0C);
    a.cursor_column = 80;
    a.cursor_row = 25;
}

const std::vector<Frame> busy_frames = {
    {"the first paint over what the terminal showed", [](Adapter&) {}},
    {"a fade step", [](Adapter& a) { fade_step(a, 40, 87); }},
    {"the next fade step", [](Adapter& a) { fade_step(a, 41, 87); }},
    {"a few cells, the last column, the cursor to 80,25", change_last_column},
    {"the cursor hidden and moved",
     [](Adapter& a) {
         a.cursor_start = 0x26;
         a.cursor_column = 1;
         a.cursor_row = 1;
     }},
    {"the cursor shown as a block",
     [](Adapter& a) {
         a.cursor_start = 0;
         a.cursor_column = 40;
         a.cursor_row = 13;
     }},
    {"the cursor an underline, the palette back to the standard",
     [](Adapter& a) {
         a.cursor_start = 6;
         fade_step(a, 0, 87);
     }},
    {"a blank screen in one background",
     [](Adapter& a) {
         for (int i = 0; i < platform::text_memory_bytes; i += 2) {
             a.text[i] = i % 3 == 0 ? 0 : (i % 3 == 1 ? ' ' : 0xFF);
             a.text[i + 1] = static_cast<std::uint8_t>(0x10 | (i / 2 % 16));
         }
     }},
    {"a repaint after a resize", [](Adapter& a) { a = busy_screen(); }, true},
};

class PresenterInVterm : public testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, PresenterInVterm, testing::ValuesIn(every_form()),
                         [](const auto& info) { return form_name(info.param); });

TEST_P(PresenterInVterm, EveryCodeAndColourOverFramesInARow) {
    play(GetParam(), busy_screen(), busy_frames);
}

// The intro as the program shows it in the headless machine: frames of its fade-in, then
// the art at full colour.
const std::vector<Adapter>& intro_frames() {
    static const std::vector<Adapter> frames = [] {
        platform::HeadlessMachine machine;
        // The fade-in runs from about 1.75 s to 3 s; frames are 14.3 ms apart, and a step
        // of 87 need not change every DAC entry: two frames apart.
        for (int k = 0; k < 5; ++k) machine.plan_snapshot(2000 + 30 * k);
        machine.plan_snapshot(3500);
        platform::run_headless(machine, [] {
            start_program();
            run_intro();
            end_process(0);
        });
        std::vector<Adapter> shots;
        for (const platform::Snapshot& s : machine.planned_snapshots()) shots.push_back(s.adapter);
        return shots;
    }();
    return frames;
}

TEST_P(PresenterInVterm, TheIntroArtThroughItsFadeAndAColourItDoesNotUse) {
    const std::vector<Adapter>& shots = intro_frames();
    ASSERT_EQ(shots.size(), 6u);
    // Each a step of the fade on the art, the last at full colour.
    for (std::size_t k = 0; k + 1 < shots.size(); ++k) {
        ASSERT_EQ(shots[k].text, shots.back().text);
        ASSERT_TRUE(shots[k].dac != shots[k + 1].dac) << k;
    }
    ASSERT_TRUE(shots.back().dac == Adapter().dac);

    const Form form = GetParam();
    TerminalPresenter presenter(form.colours, form.palette, form.cp437);
    presenter.set_palette_entries(form.entries);
    Vterm vt(form, theme_for(form));
    vt.scribble();
    for (std::size_t k = 0; k < shots.size(); ++k) {
        SCOPED_TRACE("intro frame " + std::to_string(k));
        vt.feed(presenter.compose(shots[k]));
        expect_shows(vt, shots[k], form);
    }
    // Yellow, which the art does not use, changes out of sight, then a word in it on blue
    // comes in, in the last column too, with the cursor there.
    Adapter a = shots.back();
    a.dac[a.palette_registers[14]] = {50, 45, 5};
    vt.feed(presenter.compose(a));
    expect_shows(vt, a, form);
    for (int c = 76; c <= 80; ++c) put(a, c, 23, static_cast<std::uint8_t>("Vexin"[c - 76]), 0x1E);
    a.cursor_start = 0;
    a.cursor_column = 80;
    a.cursor_row = 23;
    SCOPED_TRACE("a word in yellow");
    vt.feed(presenter.compose(a));
    expect_shows(vt, a, form);
}

TEST(PresenterInVtermWider, TheLastColumnIsPositionedOnATerminalWiderThan80) {
    // A wider terminal moves on to column 81 after column 80 instead of holding there.
    for (int columns : {81, 132}) {
        for (const Form form : {Form{ColourMode::true_colour, PaletteMode::off, false},
                                Form{ColourMode::ansi_16, PaletteMode::off, true}}) {
            SCOPED_TRACE(std::to_string(columns) + " columns, " + form_name(form));
            play(form, busy_screen(),
                 {{"the first paint", [](Adapter&) {}},
                  {"the last column", change_last_column},
                  {"a repaint", [](Adapter&) {}, true}},
                 columns);
        }
    }
}

}  // namespace
