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
#include "platform/machine/frame_path.h"
#include "platform/terminal/colour_tables.h"

namespace platform {

namespace {

constexpr std::string_view begin_sync = "\x1b[?2026h";
constexpr std::string_view end_sync = "\x1b[?2026l";
// Default colours first, so the clear leaves the terminal's own background.
constexpr std::string_view clear_terminal = "\x1b[0m\x1b[H\x1b[2J";

// Each code's glyph in UTF-8, worked out once at start: a fade frame sends a thousand of
// them, and a frame that sends none does not look at the table (no guard to check).
struct Utf8 {
    char bytes[4];
    std::size_t size;
};
const std::array<Utf8, 256> utf8_glyphs = [] {
    std::array<Utf8, 256> glyphs{};
    for (int code = 0; code < 256; ++code) {
        glyphs[code].size = encode_utf8(cp437_glyphs[code], glyphs[code].bytes);
    }
    return glyphs;
}();

}  // namespace

std::uint8_t cp437_output_byte(std::uint8_t code) {
    // Look-alikes for the glyphs of the control codes, in code page 437's printable range.
    static constexpr std::uint8_t controls[32] = {
        ' ', 'o', 'O',  'v', '*', '*', '*',  0xF9, 0xDB, 'o', 0xDB, 'o', 'o',  'd', 'd', '*',
        '>', '<', 0xB3, '!', 'P', 'S', 0xDC, 0xB3, '^',  'v', '>',  '<', 0xC0, '-', '^', 'v'};
    if (code < 32) return controls[code];
    return code == 127 ? '^' : code;
}

void FrameBytes::overflow() {
    std::fputs("terminal presenter: a frame larger than the screen can need\n", stderr);
    std::abort();
}

TerminalPresenter::TerminalPresenter(ColourMode mode, PaletteMode palette, bool cp437,
                                     bool linux_console)
    : mode_(mode), palette_mode_(palette), cp437_(cp437), linux_console_(linux_console) {}

KAVRO_FRAME_PATH void TerminalPresenter::append_palette(const Adapter& adapter,
                                                        bool text_as_before) {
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
            if (!blank_shows_nothing(cp437_glyphs[code])) in_use_ |= 1u << (attribute & 15);
        }
    }
    const unsigned in_use = in_use_;
    const std::size_t start = out_.size();
    const bool screen = palette_mode_ == PaletteMode::osc4_through_screen;
    if (screen) out_ += dcs_start;
    const std::size_t entries_start = out_.size();
    // The Linux console has a form of its own; a terminal that took #rrggbb in the palette
    // check gets it, ended by BEL, and all of a frame in one OSC 4 where it took that too.
    const PaletteEntries form = palette_mode_ == PaletteMode::linux_console
                                    ? PaletteEntries::one_each_rgb
                                    : palette_entries_;
    int in_this_osc = 0;
    for (int colour = 0; colour < 16; ++colour) {
        if (!(in_use & (1u << colour))) continue;
        const Rgb8 rgb = to_rgb8(adapter.colour_of_register(colour));
        const std::uint32_t key =
            (std::uint32_t{rgb.red} << 16) | (std::uint32_t{rgb.green} << 8) | rgb.blue;
        const int index = ansi_index_of_attribute_colour(colour);
        if (sent_palette_[index] == key) continue;
        sent_palette_[index] = key;
        if (form == PaletteEntries::one_each_rgb) {
            append_palette_entry(out_, palette_mode_, index, rgb);
            continue;
        }
        const bool first = out_.size() == entries_start;
        if (first || form == PaletteEntries::one_each_hash || in_this_osc == osc4_entries_most) {
            if (!first) out_ += '\a';
            out_ += "\x1b]4;";
            in_this_osc = 0;
        } else {
            out_ += ';';
        }
        append_palette_pair(out_, index, rgb, true);
        ++in_this_osc;
    }
    if (form != PaletteEntries::one_each_rgb && out_.size() > entries_start) out_ += '\a';
    if (screen && out_.size() == start + dcs_start.size()) out_.resize(start);
    if (screen && out_.size() > start) out_ += dcs_end;
}

void TerminalPresenter::repaint_all() { repaint_ = true; }

KAVRO_FRAME_PATH std::uint32_t TerminalPresenter::colour_key(Rgb6 colour, int count) const {
    // Every DAC colour's matches were worked out when the program was built.
    if (mode_ == ColourMode::xterm_256) return xterm_colour_of_dac[dac_colour_index(colour)];
    if (mode_ == ColourMode::ansi_16) {
        const std::uint8_t both = ansi_colours_of_dac[dac_colour_index(colour)];
        return count == 8 ? both >> 4 : both & 15;
    }
    const Rgb8 c = to_rgb8(colour);
    return (std::uint32_t{c.red} << 16) | (std::uint32_t{c.green} << 8) | c.blue;
}

KAVRO_FRAME_PATH void TerminalPresenter::append_number(int n) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (count > 0) out_.push_back(digits[--count]);
}

KAVRO_FRAME_PATH void TerminalPresenter::move_to(int column, int row) {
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

KAVRO_FRAME_PATH void TerminalPresenter::append_colour(int sgr_base, std::uint32_t key) {
    if (mode_ == ColourMode::ansi_16 || palette_mode_ != PaletteMode::off) {
        // 30-37 and 90-97 for the foreground, 40-47 for the background.
        const int k = static_cast<int>(key);
        // The Linux console takes 90-97 as bold and a colour and leaves the bold on
        // through 30-37: a dark colour after a bright one turns it off first.
        if (sgr_base == 38 && linux_console_ && k < 8 && pen_foreground_ != unknown &&
            pen_foreground_ >= 8) {
            out_ += "22;";
        }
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

KAVRO_FRAME_PATH void TerminalPresenter::set_pen(std::uint32_t foreground, std::uint32_t background,
                                                 bool blink, bool blank) {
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

KAVRO_FRAME_PATH std::string_view TerminalPresenter::compose(const Adapter& adapter) {
    if (!repaint_ && palette_mode_ == PaletteMode::off && shows_as_sent(adapter)) return {};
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
        // Code page 437 bytes on the Linux console go through its own CP437 map, not
        // its UTF-8; every ending gives its UTF-8 back.
        if (linux_console_ && cp437_) out_ += linux_console_cp437_map;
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
        if (r < 8) {
            background_keys[r] =
                palette_mode ? register_keys[r] : background_key(colour, register_keys[r]);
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
                     blank_shows_nothing(glyph),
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

    const std::array<Utf8, 256>& glyphs = utf8_glyphs;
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
    move_to(std::clamp(adapter.cursor_column, 1, screen_columns),
            std::clamp(adapter.cursor_row, 1, screen_rows));
    const int visible = look == CursorLook::hidden ? 0 : 1;
    if (visible && sent_shape_ != static_cast<int>(look)) {
        // DECSCUSR: the PC cursor blinks, a block (1) or an underline (3). The Linux
        // console's cursor blinks as the VGA's and takes its own sizes.
        if (linux_console_) {
            out_ +=
                look == CursorLook::block ? linux_console_block_cursor : linux_console_small_cursor;
        } else {
            out_ += look == CursorLook::block ? "\x1b[1 q" : "\x1b[3 q";
        }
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
