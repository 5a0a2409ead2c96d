#include "platform/terminal/terminal_presenter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/machine/cp437.h"
#include "platform/terminal/colour_tables.h"

namespace platform {

namespace {

constexpr std::string_view begin_sync = "\x1b[?2026h";
constexpr std::string_view end_sync = "\x1b[?2026l";
// Default colours first, so the clear leaves the terminal's own background.
constexpr std::string_view clear_terminal = "\x1b[0m\x1b[H\x1b[2J";

// What the eye sees of a glyph: code 0 shows as a space, like 32.
bool is_blank(char32_t glyph) { return glyph == U' ' || glyph == 0x00A0; }

// Each code's glyph in UTF-8, worked out once: a fade frame sends a thousand of them.
struct Utf8 {
    char bytes[4];
    std::size_t size;
};
const std::array<Utf8, 256>& utf8_glyphs() {
    static const std::array<Utf8, 256> table = [] {
        std::array<Utf8, 256> glyphs{};
        for (int code = 0; code < 256; ++code) {
            glyphs[code].size = encode_utf8(cp437_glyphs[code], glyphs[code].bytes);
        }
        return glyphs;
    }();
    return table;
}

}  // namespace

std::uint8_t cp437_output_byte(std::uint8_t code) {
    // Look-alikes for the glyphs of the control codes, in code page 437's printable range.
    static constexpr std::uint8_t controls[32] = {
        ' ', 'o', 'O',  'v', '*', '*', '*',  0xF9, 0xDB, 'o', 0xDB, 'o', 'o',  'd', 'd', '*',
        '>', '<', 0xB3, '!', 'P', 'S', 0xDC, 0xB3, '^',  'v', '>',  '<', 0xC0, '-', '^', 'v'};
    if (code < 32) return controls[code];
    return code == 127 ? '^' : code;
}

namespace {

template <typename Out>
void append_hex(Out& out, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 15];
}

}  // namespace

std::string x11_colour(Rgb8 colour) {
    std::string out = "rgb:";
    append_hex(out, colour.red, 2);
    out += '/';
    append_hex(out, colour.green, 2);
    out += '/';
    append_hex(out, colour.blue, 2);
    return out;
}

namespace {

// Sets palette entry index (ANSI order) to colour.
template <typename Out>
void append_palette_entry(Out& out, PaletteMode mode, int index, Rgb8 colour) {
    if (mode == PaletteMode::linux_console) {
        out += "\x1b]P";
        append_hex(out, static_cast<unsigned>(index), 1);
        append_hex(out, colour.red, 2);
        append_hex(out, colour.green, 2);
        append_hex(out, colour.blue, 2);
        return;
    }
    out += "\x1b]4;";
    if (index >= 10) out += '1';
    out += static_cast<char>('0' + index % 10);
    out += ';';
    out += "rgb:";
    append_hex(out, colour.red, 2);
    out += '/';
    append_hex(out, colour.green, 2);
    out += '/';
    append_hex(out, colour.blue, 2);
    // Inside screen's DCS (which append_palette opens and closes) an OSC ends with BEL.
    out += mode == PaletteMode::osc4_through_screen ? "\a" : "\x1b\\";
}

constexpr std::string_view dcs_start = "\x1bP";
// xterm shows OSC 4 changes once a later byte is parsed, and screen drops a NUL: the DCS
// ends with the end of synchronized output, which screen never starts, for that byte.
constexpr std::string_view dcs_end = "\x1b[?2026l\x1b\\";

}  // namespace

std::string through_screen(std::string_view osc_with_bel) {
    return std::string(dcs_start) + std::string(osc_with_bel) + std::string(dcs_end);
}

void append_palette_restore(std::string& out, PaletteMode mode, const std::array<bool, 16>& known,
                            const std::array<Rgb8, 16>& palette) {
    if (mode == PaletteMode::off) return;
    if (mode == PaletteMode::linux_console) {
        out += "\x1b]R";
        return;
    }
    const bool screen = mode == PaletteMode::osc4_through_screen;
    if (screen) out += dcs_start;
    out += screen ? "\x1b]104\a" : "\x1b]104\x1b\\";
    for (int i = 0; i < 16; ++i) {
        if (known[i]) append_palette_entry(out, mode, i, palette[i]);
    }
    if (screen) out += dcs_end;
}

std::string palette_restore_sequence(PaletteMode mode, const std::array<bool, 16>& known,
                                     const std::array<Rgb8, 16>& palette) {
    std::string out;
    append_palette_restore(out, mode, known, palette);
    return out;
}

void append_background_restore(std::string& out, PaletteMode mode, Rgb8 reported) {
    if (mode != PaletteMode::osc4 && mode != PaletteMode::osc4_through_screen) return;
    const bool screen = mode == PaletteMode::osc4_through_screen;
    const char* end = screen ? "\a" : "\x1b\\";
    if (screen) out += dcs_start;
    out += "\x1b]111";
    out += end;
    out += "\x1b]11;rgb:";
    append_hex(out, reported.red, 2);
    out += '/';
    append_hex(out, reported.green, 2);
    out += '/';
    append_hex(out, reported.blue, 2);
    out += end;
    if (screen) out += dcs_end;
}

std::string background_restore_sequence(PaletteMode mode, Rgb8 reported) {
    std::string out;
    append_background_restore(out, mode, reported);
    return out;
}

void FrameBytes::overflow() {
    std::fputs("terminal presenter: a frame larger than the screen can need\n", stderr);
    std::abort();
}

TerminalPresenter::TerminalPresenter(ColourMode mode, PaletteMode palette, bool cp437)
    : mode_(mode), palette_mode_(palette), cp437_(cp437) {}

void TerminalPresenter::append_palette(const Adapter& adapter, bool text_as_before) {
    // Only the entries some cell shows: the background of every cell, the foreground of
    // those that are not blank. An entry out of sight is sent when a cell comes to use it,
    // in the frame that draws that cell; a fade of a sparse screen costs a few entries.
    // The text as last time shows the same entries.
    if (!text_as_before) {
        in_use_ = 0;
        for (int i = 0; i < text_memory_bytes; i += 2) {
            const std::uint8_t attribute = adapter.text[i + 1];
            in_use_ |= 1u << ((attribute >> 4) & 7);
            const std::uint8_t code = cp437_ ? cp437_output_byte(adapter.text[i]) : adapter.text[i];
            if (!is_blank(cp437_glyphs[code])) in_use_ |= 1u << (attribute & 15);
        }
    }
    const unsigned in_use = in_use_;
    const std::size_t start = out_.size();
    const bool screen = palette_mode_ == PaletteMode::osc4_through_screen;
    if (screen) out_ += dcs_start;
    for (int colour = 0; colour < 16; ++colour) {
        if (!(in_use & (1u << colour))) continue;
        const Rgb8 rgb = to_rgb8(adapter.colour_of_register(colour));
        const std::uint32_t key =
            (std::uint32_t{rgb.red} << 16) | (std::uint32_t{rgb.green} << 8) | rgb.blue;
        const int index = ansi_index_of_attribute_colour(colour);
        if (sent_palette_[index] == key) continue;
        append_palette_entry(out_, palette_mode_, index, rgb);
        sent_palette_[index] = key;
    }
    if (screen && out_.size() == start + dcs_start.size()) out_.resize(start);
    if (screen && out_.size() > start) out_ += dcs_end;
}

void TerminalPresenter::repaint_all() { repaint_ = true; }

std::uint32_t TerminalPresenter::colour_key(Rgb6 colour, int count) const {
    // Every DAC colour's matches were worked out when the program was built.
    if (mode_ == ColourMode::xterm_256) return xterm_colour_of_dac[dac_colour_index(colour)];
    if (mode_ == ColourMode::ansi_16) {
        const std::uint8_t both = ansi_colours_of_dac[dac_colour_index(colour)];
        return count == 8 ? both >> 4 : both & 15;
    }
    const Rgb8 c = to_rgb8(colour);
    return (std::uint32_t{c.red} << 16) | (std::uint32_t{c.green} << 8) | c.blue;
}

namespace {

// A cell's kind: its attribute, and whether its glyph is blank (which shows no foreground).
int kind_of(const std::array<std::uint8_t, text_memory_bytes>& text, int index, bool cp437) {
    const std::uint8_t code = cp437 ? cp437_output_byte(text[index * 2]) : text[index * 2];
    return text[index * 2 + 1] * 2 + (is_blank(cp437_glyphs[code]) ? 1 : 0);
}

// Where the cells of a kind go when grouped by colours: background, then foreground
// (none for a blank), then blink.
std::uint64_t group_order(int kind, const std::array<std::uint32_t, 16>& register_keys,
                          const std::array<std::uint32_t, 8>& background_keys) {
    const int attribute = kind / 2;
    const bool blank = kind & 1;
    const std::uint64_t foreground = blank ? 0 : std::uint64_t{register_keys[attribute & 15]} + 1;
    return std::uint64_t{background_keys[(attribute >> 4) & 7]} << 26 | foreground << 1 |
           ((attribute & 0x80) ? 1u : 0u);
}

}  // namespace

void TerminalPresenter::in_row_order(std::size_t from, std::size_t to) {
    // Cells, each at most once, put in row order by a bit for each cell of the screen.
    constexpr int words = (screen_columns * screen_rows + 63) / 64;
    std::array<std::uint64_t, words> marked{};
    for (std::size_t i = from; i < to; ++i)
        marked[changed_[i] / 64] |= std::uint64_t{1} << (changed_[i] % 64);
    std::size_t at = from;
    for (int w = 0; w < words; ++w) {
        for (std::uint64_t bits = marked[w]; bits != 0; bits &= bits - 1) {
            changed_[at++] = static_cast<std::uint16_t>(w * 64 + std::countr_zero(bits));
        }
    }
}

void TerminalPresenter::note_sent_by_kind() {
    for (std::size_t k = 0; k < pending_count_; ++k) {
        const int kind = pending_kinds_[k];
        const SentCell& shown = kind_sent_[kind];
        for (int i = kind_begin_[kind]; i < kind_begin_[kind + 1]; ++i) {
            SentCell& sent = sent_[cells_by_kind_[i]];
            sent.foreground = shown.foreground;
            sent.background = shown.background;
            sent.blink = shown.blink;
        }
        kind_sent_pending_[kind] = false;
    }
    pending_count_ = 0;
}

void TerminalPresenter::know_kinds() {
    if (kinds_known_) return;
    std::array<std::uint16_t, 513> count{};
    for (int index = 0; index < screen_columns * screen_rows; ++index) {
        ++count[kind_of(composed_text_, index, cp437_) + 1];
    }
    kind_count_ = 0;
    for (int kind = 0; kind < 512; ++kind) {
        if (count[kind + 1] > 0) kinds_present_[kind_count_++] = static_cast<std::uint16_t>(kind);
        count[kind + 1] = static_cast<std::uint16_t>(count[kind + 1] + count[kind]);
    }
    kind_begin_ = count;
    for (int index = 0; index < screen_columns * screen_rows; ++index) {
        cells_by_kind_[count[kind_of(composed_text_, index, cp437_)]++] =
            static_cast<std::uint16_t>(index);
    }
    kinds_known_ = true;
    run_bytes_known_.fill(false);
    run_bytes_used_ = 0;
}

std::size_t TerminalPresenter::recoloured_cells(
    bool group_by_colours, const std::array<std::uint32_t, 16>& register_keys,
    const std::array<std::uint32_t, 8>& background_keys) {
    know_kinds();
    run_count_ = 0;
    // The kinds whose colours changed, in the order they are sent in.
    std::array<std::uint16_t, 512> kinds;
    std::size_t count = 0;
    for (std::size_t k = 0; k < kind_count_; ++k) {
        const int kind = kinds_present_[k];
        const int attribute = kind / 2;
        const bool background = background_keys[(attribute >> 4) & 7] !=
                                composed_background_keys_[(attribute >> 4) & 7];
        const bool foreground =
            !(kind & 1) && register_keys[attribute & 15] != composed_register_keys_[attribute & 15];
        if (background || foreground) kinds[count++] = static_cast<std::uint16_t>(kind);
    }
    auto order = [&](int kind) { return group_order(kind, register_keys, background_keys); };
    if (group_by_colours) {
        std::sort(kinds.begin(), kinds.begin() + count,
                  [&](int x, int y) { return order(x) < order(y); });
    }
    std::size_t changed = 0;
    std::size_t group_start = 0;
    // Kinds in the group under way before this one: one kind's cells are in row order.
    int kinds_in_group = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const int kind = kinds[k];
        // Every cell of the kind shows the colours composed last time, and those changed:
        // all of them go out. What they show then is noted for the kind, not cell by cell.
        for (int i = kind_begin_[kind]; i < kind_begin_[kind + 1]; ++i) {
            changed_[changed++] = cells_by_kind_[i];
        }
        if (!kind_sent_pending_[kind]) {
            kind_sent_pending_[kind] = true;
            pending_kinds_[pending_count_++] = static_cast<std::uint16_t>(kind);
        }
        kind_sent_[kind] = {0, register_keys[(kind >> 1) & 15], background_keys[(kind >> 5) & 7],
                            (kind & 0x100) != 0};
        // Kinds that share their colours make one group, in row order.
        const bool group_ends =
            !group_by_colours || k + 1 == count || order(kinds[k + 1]) != order(kind);
        if (group_by_colours && group_ends) {
            if (kinds_in_group > 0) in_row_order(group_start, changed);
            // A group of one kind sends the same bytes from its first cell on as last time.
            if (kinds_in_group == 0 && changed > group_start) {
                runs_[run_count_++] = {static_cast<std::uint16_t>(group_start),
                                       static_cast<std::uint16_t>(changed),
                                       static_cast<std::uint16_t>(kind)};
            }
            group_start = changed;
            kinds_in_group = 0;
        } else {
            ++kinds_in_group;
        }
    }
    if (!group_by_colours) in_row_order(0, changed);
    return changed;
}

void TerminalPresenter::group_changed(const Adapter& adapter, std::size_t count,
                                      const std::array<std::uint32_t, 16>& register_keys,
                                      const std::array<std::uint32_t, 8>& background_keys) {
    // The changed cells in order of background, then foreground (blanks, which show none,
    // first), then blink, each group in row order. All cells of one attribute, blank or
    // not, fall in one group: a counting sort by group, after the few kinds in use are
    // put in order, keeps row order within each.
    std::array<std::uint16_t, 512> group_of;
    std::array<std::uint16_t, 512> kinds;
    std::array<std::uint8_t, 512> used{};
    std::size_t kind_count = 0;
    auto order_of = [&](int kind) { return group_order(kind, register_keys, background_keys); };
    for (std::size_t i = 0; i < count; ++i) {
        const int kind = kind_of(adapter.text, changed_[i], cp437_);
        kind_at_[i] = static_cast<std::uint16_t>(kind);
        if (!used[kind]) {
            used[kind] = 1;
            kinds[kind_count++] = static_cast<std::uint16_t>(kind);
        }
    }
    std::sort(kinds.begin(), kinds.begin() + kind_count,
              [&](int x, int y) { return order_of(x) < order_of(y); });
    // Kinds of the same colours share a group; the groups' first places in the order.
    std::array<std::uint16_t, 512> group_start;
    std::array<std::uint16_t, 512> group_size{};
    std::size_t groups = 0;
    for (std::size_t k = 0; k < kind_count; ++k) {
        if (k == 0 || order_of(kinds[k]) != order_of(kinds[k - 1])) ++groups;
        group_of[kinds[k]] = static_cast<std::uint16_t>(groups - 1);
    }
    for (std::size_t i = 0; i < count; ++i) ++group_size[group_of[kind_at_[i]]];
    std::size_t place = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        group_start[g] = static_cast<std::uint16_t>(place);
        place += group_size[g];
    }
    for (std::size_t i = 0; i < count; ++i) {
        grouped_[group_start[group_of[kind_at_[i]]]++] = changed_[i];
    }
    std::copy(grouped_.begin(), grouped_.begin() + count, changed_.begin());
}

void TerminalPresenter::append_number(int n) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (count > 0) out_.push_back(digits[--count]);
}

void TerminalPresenter::move_to(int column, int row) {
    if (cursor_known_ && cursor_row_ == row && cursor_column_ == column) return;
    if (cursor_known_ && cursor_row_ == row && column > cursor_column_) {
        // Forward on the same row: CUF is shorter than CUP.
        out_ += "\x1b[";
        if (column - cursor_column_ > 1) append_number(column - cursor_column_);
        out_ += 'C';
    } else if (cursor_known_ && cursor_row_ == row && column < cursor_column_) {
        // Back on the same row: CUB.
        out_ += "\x1b[";
        if (cursor_column_ - column > 1) append_number(cursor_column_ - column);
        out_ += 'D';
    } else {
        out_ += "\x1b[";
        if (row > 1 || column > 1) append_number(row);
        if (column > 1) {
            out_ += ';';
            append_number(column);
        }
        out_ += 'H';
    }
    cursor_known_ = true;
    cursor_column_ = column;
    cursor_row_ = row;
}

void TerminalPresenter::append_colour(int sgr_base, std::uint32_t key) {
    if (mode_ == ColourMode::ansi_16 || palette_mode_ != PaletteMode::off) {
        // 30-37 and 90-97 for the foreground, 40-47 for the background.
        const int k = static_cast<int>(key);
        append_number(sgr_base == 38 ? (k < 8 ? 30 + k : 90 + k - 8) : 40 + k);
        return;
    }
    append_number(sgr_base);
    if (mode_ == ColourMode::xterm_256) {
        out_ += ";5;";
        append_number(static_cast<int>(key));
        return;
    }
    out_ += ";2;";
    append_number(static_cast<int>(key >> 16));
    out_ += ';';
    append_number(static_cast<int>((key >> 8) & 0xFF));
    out_ += ';';
    append_number(static_cast<int>(key & 0xFF));
}

void TerminalPresenter::set_pen(std::uint32_t foreground, std::uint32_t background, bool blink,
                                bool blank) {
    // A blank shows neither its foreground nor its blinking: keep the pen as it is.
    const bool change_foreground = !blank && foreground != pen_foreground_;
    const bool change_blink = !blank && blink != pen_blink_;
    const bool change_background = background != pen_background_;
    if (!change_foreground && !change_blink && !change_background) return;
    out_ += "\x1b[";
    bool first = true;
    auto separate = [&] {
        if (!first) out_ += ';';
        first = false;
    };
    if (change_blink) {
        separate();
        out_ += blink ? "5" : "25";
        pen_blink_ = blink;
    }
    if (change_foreground) {
        separate();
        append_colour(38, foreground);
        pen_foreground_ = foreground;
    }
    if (change_background) {
        separate();
        append_colour(48, background);
        pen_background_ = background;
    }
    out_ += 'm';
}

std::string_view TerminalPresenter::compose(const Adapter& adapter) {
    out_.clear();
    out_ += begin_sync;
    const std::size_t body_start = out_.size();
    const bool cleared = repaint_;
    if (repaint_) {
        // The terminal's own background black first, so that the clear and every repaint
        // the terminal makes of its own show black where the VGA shows black.
        if (black_background_ && palette_mode_ == PaletteMode::osc4) {
            out_ += "\x1b]11;rgb:00/00/00\x1b\\";
        }
        if (black_background_ && palette_mode_ == PaletteMode::osc4_through_screen) {
            out_ += through_screen("\x1b]11;rgb:00/00/00\a");
        }
        out_ += clear_terminal;
        pen_foreground_ = pen_background_ = unknown;
        pen_blink_ = false;
        cursor_known_ = true;
        cursor_column_ = cursor_row_ = 1;
        sent_visible_ = sent_shape_ = -1;
        note_sent_by_kind();
        sent_.fill(SentCell{});
        sent_palette_.fill(unknown);
        repaint_ = false;
    }

    // Sixteen colours serve all 2000 cells: resolve each palette register once a frame.
    // In palette mode a cell names its palette entry, whatever colour that holds now.
    const bool palette_mode = palette_mode_ != PaletteMode::off;
    // One look at the whole text tells whether any cell's glyph or attribute changed.
    const bool text_same = !cleared && adapter.text == composed_text_;
    if (palette_mode) append_palette(adapter, text_same);
    const std::size_t palette_end = out_.size();
    // A register showing the colour it showed last time keeps its keys.
    std::array<std::uint32_t, 16> register_keys = composed_register_keys_;
    std::array<std::uint32_t, 8> background_keys = composed_background_keys_;
    for (int r = 0; r < 16; ++r) {
        const Rgb6 colour = adapter.colour_of_register(r);
        if (!cleared && colour == composed_colours_[r]) continue;
        composed_colours_[r] = colour;
        register_keys[r] = palette_mode
                               ? static_cast<std::uint32_t>(ansi_index_of_attribute_colour(r))
                               : colour_key(colour, 16);
        // With 16 colours a background is one of the first eight.
        if (r < 8) {
            background_keys[r] = mode_ == ColourMode::ansi_16 && !palette_mode
                                     ? colour_key(colour, 8)
                                     : register_keys[r];
        }
    }

    // A cell as it is to be shown, by its index in row order.
    struct Shown {
        std::uint8_t code;
        char32_t glyph;
        bool blank, blink;
        std::uint32_t foreground, background;
    };
    auto shown_at = [&](int index) {
        const std::uint8_t attribute = adapter.text[index * 2 + 1];
        // In code page 437 a cell is the byte it goes out as.
        const std::uint8_t code =
            cp437_ ? cp437_output_byte(adapter.text[index * 2]) : adapter.text[index * 2];
        const char32_t glyph = cp437_glyphs[code];
        return Shown{code,
                     glyph,
                     is_blank(glyph),
                     (attribute & 0x80) != 0,
                     register_keys[attribute & 0x0F],
                     background_keys[(attribute >> 4) & 0x07]};
    };

    // The cells whose look changed, in row order; with long colour sequences (24-bit,
    // 256 colours) grouped by colours, each group in row order, since a colour change
    // costs more than the cursor moves that grouping adds: a fade frame of the intro art
    // halves.
    const bool group_by_colours = !palette_mode && mode_ != ColourMode::ansi_16;
    std::size_t changed_count = 0;
    // With the colours as last time, only cells whose bytes changed can look different:
    // a frame of a banner, or of a fade in palette mode, looks at a few cells, not 2000.
    const bool colours_as_before = !cleared && register_keys == composed_register_keys_ &&
                                   background_keys == composed_background_keys_;
    // With the text as last time and some colours not, only cells of an attribute whose
    // colours changed can look different: a fade frame looks at the cells its registers
    // show and leaves the rest (and what was sent for them) untouched.
    bool noted_by_kind = false;
    if (colours_as_before && text_same) {
        // Nothing a cell shows changed.
    } else if (text_same) {
        changed_count = recoloured_cells(group_by_colours, register_keys, background_keys);
        noted_by_kind = true;
    } else {
        // Cell by cell from here: what the kinds' cells show goes into sent_ first.
        note_sent_by_kind();
        for (int index = 0; index < screen_columns * screen_rows; ++index) {
            if (colours_as_before && index % screen_columns == 0 &&
                std::memcmp(&adapter.text[index * 2], &composed_text_[index * 2], bytes_per_row) ==
                    0) {
                index += screen_columns - 1;  // the whole row as before
                continue;
            }
            if (colours_as_before && adapter.text[index * 2] == composed_text_[index * 2] &&
                adapter.text[index * 2 + 1] == composed_text_[index * 2 + 1]) {
                continue;
            }
            const Shown cell = shown_at(index);
            const SentCell& sent = sent_[index];
            const bool same =
                sent.glyph == cell.glyph && sent.background == cell.background &&
                (cell.blank || (sent.foreground == cell.foreground && sent.blink == cell.blink));
            if (same) continue;
            changed_[changed_count++] = static_cast<std::uint16_t>(index);
        }
        if (group_by_colours) group_changed(adapter, changed_count, register_keys, background_keys);
        // The cells by kind are worked out again when a frame of colours alone needs them.
        kinds_known_ = false;
        composed_text_ = adapter.text;
    }
    composed_register_keys_ = register_keys;
    composed_background_keys_ = background_keys;

    const std::array<Utf8, 256>& glyphs = utf8_glyphs();
    std::size_t next_run = 0;
    // Where the bytes of a run of one kind begin, while they are sent cell by cell.
    std::size_t run_bytes_from = 0;
    for (std::size_t i = 0; i < changed_count; ++i) {
        const int index = changed_[i];
        const Shown cell = shown_at(index);
        const int row = index / screen_columns + 1, column = index % screen_columns + 1;
        move_to(column, row);
        set_pen(cell.foreground, cell.background, cell.blink, cell.blank);
        const bool run_starts = noted_by_kind && next_run < run_count_ && runs_[next_run].from == i;
        if (run_starts && run_bytes_known_[runs_[next_run].kind]) {
            // The run's glyphs and the moves between them, as sent before: the pen is the
            // same for all its cells, and the cursor ends after the last.
            const Run& run = runs_[next_run++];
            out_.append(run_bytes_.data() + run_bytes_at_[run.kind], run_bytes_size_[run.kind]);
            const int last = changed_[run.to - 1];
            const int last_column = last % screen_columns + 1;
            cursor_known_ = last_column < screen_columns;
            cursor_column_ = last_column + 1;
            cursor_row_ = last / screen_columns + 1;
            i = run.to - 1;
            continue;
        }
        if (run_starts) run_bytes_from = out_.size();
        if (cp437_) {
            out_ += static_cast<char>(cell.code);
        } else {
            const Utf8& glyph = glyphs[cell.code];
            out_.append(glyph.bytes, glyph.size);
        }
        if (!noted_by_kind)
            sent_[index] = {cell.glyph, pen_foreground_, pen_background_, pen_blink_};
        // After column 80, xterm, VTE and tmux hold the cursor there (pending wrap) and
        // a wider terminal moves on to 81: position explicitly from here.
        if (column < screen_columns) {
            ++cursor_column_;
        } else {
            cursor_known_ = false;
        }
        // A run sent cell by cell: its bytes from its first glyph on are kept for the next.
        if (noted_by_kind && next_run < run_count_ && runs_[next_run].to == i + 1) {
            const Run& run = runs_[next_run++];
            const std::string_view sent = std::string_view(out_).substr(run_bytes_from);
            if (sent.size() <= run_bytes_.size() - run_bytes_used_) {
                std::copy(sent.begin(), sent.end(), run_bytes_.begin() + run_bytes_used_);
                run_bytes_at_[run.kind] = static_cast<std::uint32_t>(run_bytes_used_);
                run_bytes_size_[run.kind] = static_cast<std::uint32_t>(sent.size());
                run_bytes_used_ += sent.size();
                run_bytes_known_[run.kind] = true;
            }
        }
    }

    const CursorLook look = adapter.cursor_look();
    auto clamp = [](int v, int high) { return v < 1 ? 1 : (v > high ? high : v); };
    move_to(clamp(adapter.cursor_column, screen_columns), clamp(adapter.cursor_row, screen_rows));
    const int visible = look == CursorLook::hidden ? 0 : 1;
    if (visible && sent_shape_ != static_cast<int>(look)) {
        // DECSCUSR: the PC cursor blinks, a block (1) or an underline (3).
        out_ += look == CursorLook::block ? "\x1b[1 q" : "\x1b[3 q";
        sent_shape_ = static_cast<int>(look);
    }
    if (visible != sent_visible_) {
        out_ += visible ? "\x1b[?25h" : "\x1b[?25l";
        sent_visible_ = visible;
    }

    if (out_.size() == body_start) {
        out_.clear();
        return {};
    }
    // A fade frame in palette mode: the palette entries alone, no wrapping needed. xterm
    // shows a palette change only once a byte after it is parsed: a NUL, which terminals
    // ignore, is that byte.
    if (out_.size() == palette_end && palette_end > body_start && !cleared) {
        if (palette_mode_ == PaletteMode::osc4) out_ += '\0';
        return std::string_view(out_).substr(body_start);
    }
    out_ += end_sync;
    return std::string_view(out_);
}

}  // namespace platform
