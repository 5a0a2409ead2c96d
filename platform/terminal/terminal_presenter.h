// Composes the bytes that bring a terminal from what it shows to what the adapter shows:
// the cells whose glyph or colour changed, then the cursor, wrapped in synchronized
// output. Keeps what it sent, so an unchanged screen costs nothing. Pure: the caller
// writes the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/machine/adapter.h"
#include "platform/terminal/colour_match.h"
#include "platform/terminal/palette_sequences.h"

namespace platform {

// The rungs of the colour ladder: 24-bit SGR, xterm's 256 colours, the 16 ANSI colours.
enum class ColourMode { true_colour, xterm_256, ansi_16 };

// The ANSI palette entry of an attribute colour: VGA has blue in bit 0, ANSI red.
constexpr int ansi_index_of_attribute_colour(int colour) {
    return (colour & 8) | ((colour & 1) << 2) | (colour & 2) | ((colour & 4) >> 2);
}

// Code page 437 output: the byte a cell's code goes out as. The codes of controls (0-31,
// 127) would act on the terminal: they go out as a look-alike that does not.
std::uint8_t cp437_output_byte(std::uint8_t code);

// What the eye sees of a glyph: code 0 shows as a space, like 32.
inline bool is_blank_glyph(char32_t glyph) { return glyph == U' ' || glyph == 0x00A0; }

// Gives the terminal back its own colours, cursor shape and a visible cursor, with
// synchronized output off.
inline constexpr std::string_view terminal_restore_sequence = "\x1b[?2026l\x1b[0m\x1b[0 q\x1b[?25h";

// The Linux console's own cursor sizes (CSI ? n c): it ignores DECSCUSR. 6 lights the
// whole cell, 2 is its underline, 0 its default.
inline constexpr std::string_view linux_console_block_cursor = "\x1b[?6c";
inline constexpr std::string_view linux_console_small_cursor = "\x1b[?2c";
inline constexpr std::string_view linux_console_default_cursor = "\x1b[?0c";
// The Linux console out of UTF-8 into its code page 437 map (G0 as IBM PC), for a run
// that sends code page 437 bytes; and back, to UTF-8 or to 8 bits with its Latin-1 map.
inline constexpr std::string_view linux_console_cp437_map = "\x1b%@\x1b(U";
inline constexpr std::string_view linux_console_utf8_again = "\x1b(B\x1b%G";
inline constexpr std::string_view linux_console_latin1_again = "\x1b(B";
// Gives the Linux console back its default cursor and, after a run in code page 437,
// the character set it had.
inline void append_linux_console_restore(std::string& out, bool cp437, bool console_utf8) {
    out += linux_console_default_cursor;
    if (cp437) out += console_utf8 ? linux_console_utf8_again : linux_console_latin1_again;
}

// The bytes of one frame, in place: appends without reallocating, up to the largest frame
// there can be (every cell with a cursor move, a full SGR and a glyph, and the palette).
class FrameBytes {
public:
    // The worst cell: a cursor move, a full SGR of blink and two 24-bit colours, a 3-byte
    // glyph; sixteen palette entries; the cursor, the wrappers and a repaint's clear.
    static constexpr std::size_t capacity =
        screen_columns * screen_rows *
            (sizeof "\x1b[25;80H" + sizeof "\x1b[25;38;2;255;255;255;48;2;255;255;255m" + 3) +
        16 * sizeof "\x1b]4;15;rgb:ff/ff/ff\x1b\\" + 256;

    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    void resize(std::size_t size) { size_ = size < size_ ? size : size_; }
    void append(const char* bytes, std::size_t count) {
        char* at = room(count);
        for (std::size_t i = 0; i < count; ++i) at[i] = bytes[i];
    }
    FrameBytes& operator+=(std::string_view bytes) {
        append(bytes.data(), bytes.size());
        return *this;
    }
    FrameBytes& operator+=(char byte) {
        *room(1) = byte;
        return *this;
    }
    void push_back(char byte) { *room(1) = byte; }
    operator std::string_view() const { return {bytes_.data(), size_}; }

private:
    // Room for count more bytes; a frame larger than any there can be is a fault.
    char* room(std::size_t count) {
        if (count > capacity - size_) overflow();
        char* at = bytes_.data() + size_;
        size_ += count;
        return at;
    }
    [[noreturn]] static void overflow();

    // The size first: a small frame's bytes are on the same page.
    std::size_t size_ = 0;
    std::array<char, capacity> bytes_;
};

class TerminalPresenter {
public:
    // linux_console: the Linux console's ways (its intensity, its cursor sizes, its code
    // page 437 map), where TERM says linux or the output is a virtual console.
    explicit TerminalPresenter(ColourMode mode, PaletteMode palette = PaletteMode::off,
                               bool cp437 = false, bool linux_console = false);

    // The bytes of the next frame, empty when the terminal already shows the adapter.
    // The view is good until the next call.
    std::string_view compose(const Adapter& adapter);

    // The next frame clears the terminal and paints every cell (at start, after a resize).
    void repaint_all();
    // In palette mode by OSC 4, every full paint sets the terminal's default background
    // black first: xterm repaints its whole window on a palette change, clearing it to
    // that background, and a white one showed through in flashes mid-fade.
    void set_black_background(bool black) { black_background_ = black; }

    // How palette mode by OSC 4 sends a frame's entries: as the palette check saw the
    // terminal take them.
    void set_palette_entries(PaletteEntries entries) { palette_entries_ = entries; }

    ColourMode mode() const { return mode_; }
    PaletteMode palette_mode() const { return palette_mode_; }
    bool cp437() const { return cp437_; }
    bool linux_console() const { return linux_console_; }

private:
    // A colour as sent: 0xRRGGBB, or an xterm index; unknown matches nothing sent.
    static constexpr std::uint32_t unknown = 0xFFFFFFFF;

    struct SentCell {
        std::uint32_t glyph = unknown;  // Unicode
        std::uint32_t foreground = unknown, background = unknown;
        bool blink = false;
    };

    // The key of a DAC colour in this mode; with 16 colours, the nearest of the first count.
    std::uint32_t colour_key(Rgb6 colour, int count) const;
    // A background's key, for a register's colour and its key (out of palette mode): with
    // 16 colours a background is one of the first eight.
    std::uint32_t background_key(Rgb6 colour, std::uint32_t register_key) const {
        return mode_ == ColourMode::ansi_16 ? colour_key(colour, 8) : register_key;
    }
    // Whether the terminal already shows the adapter as it is, told on a short path that
    // reads little: the text and the cursor as sent, and every register whose colour
    // changed still at the terminal colour it was sent as (most steps of a fade in 16 or
    // 256 colours). Then the new colours are noted as composed.
    bool shows_as_sent(const Adapter& adapter);
    // In a frame of new colours on the text as before: puts the cells that look different
    // in changed_, in the order they are sent in, and says how many.
    std::size_t recoloured_cells(bool group_by_colours,
                                 const std::array<std::uint32_t, 16>& register_keys,
                                 const std::array<std::uint32_t, 8>& background_keys);
    // The cells of composed_text_ by kind (attribute, and whether blank), in row order.
    void know_kinds();
    // Puts changed_[from, to) in row order.
    void in_row_order(std::size_t from, std::size_t to);
    // What the kinds' cells were sent in frames of colours alone, put into sent_.
    void note_sent_by_kind();
    // Puts the first count of changed_ in the order they are sent in when grouped by colours.
    void group_changed(const Adapter& adapter, std::size_t count,
                       const std::array<std::uint32_t, 16>& register_keys,
                       const std::array<std::uint32_t, 8>& background_keys);
    // The palette entries that changed, at the end of out_.
    void append_palette(const Adapter& adapter, bool text_as_before);
    void move_to(int column, int row);
    void set_pen(std::uint32_t foreground, std::uint32_t background, bool blink, bool blank);
    void append_colour(int sgr_base, std::uint32_t key);
    // Whether a blank cell shows no foreground and no blink, so that they need not be
    // sent: not on the Linux console in palette mode, whose cells are the VGA's own text
    // memory, a blank's foreground its attribute too (and the cursor's colour).
    bool blank_shows_nothing(char32_t glyph) const {
        return is_blank_glyph(glyph) && palette_mode_ != PaletteMode::linux_console;
    }
    void append_number(int n);

    // The members a frame of colours alone reads come first, within a few pages: after
    // 14 ms asleep each page touched is a TLB miss.
    ColourMode mode_;
    PaletteMode palette_mode_;
    PaletteEntries palette_entries_ = PaletteEntries::one_each_rgb;
    bool cp437_;
    bool linux_console_;
    bool repaint_ = true;
    bool black_background_ = false;
    // The terminal's pen and cursor as the bytes sent so far leave them.
    std::uint32_t pen_foreground_ = unknown, pen_background_ = unknown;
    bool pen_blink_ = false;
    bool cursor_known_ = false;
    int cursor_column_ = 1, cursor_row_ = 1;
    // Cursor look as last sent; unknown until the first frame.
    int sent_visible_ = -1;
    int sent_shape_ = -1;
    // The terminal's palette entries as sent in palette mode, 0xRRGGBB or unknown.
    std::array<std::uint32_t, 16> sent_palette_{};
    // Text memory and colours as last composed: what sent_ shows, every change sent.
    std::array<std::uint32_t, 16> composed_register_keys_{};
    std::array<std::uint32_t, 8> composed_background_keys_{};
    // The registers' colours as last composed, and the palette entries the text shows.
    std::array<Rgb6, 16> composed_colours_{};
    unsigned in_use_ = 0;
    std::array<std::uint8_t, text_memory_bytes> composed_text_{};
    FrameBytes out_;
    std::array<SentCell, screen_columns * screen_rows> sent_{};
    // The cells to send in a frame, by index, and room to put them in order.
    std::array<std::uint16_t, screen_columns * screen_rows> changed_{};
    std::array<std::uint16_t, screen_columns * screen_rows> grouped_{};
    std::array<std::uint16_t, screen_columns * screen_rows> kind_at_{};
    // composed_text_'s cells by kind: those of kind k at kind_begin_[k] to kind_begin_[k + 1].
    bool kinds_known_ = false;
    std::array<std::uint16_t, screen_columns * screen_rows> cells_by_kind_{};
    std::array<std::uint16_t, 513> kind_begin_{};
    std::array<std::uint16_t, 512> kinds_present_{};
    std::size_t kind_count_ = 0;
    // Kinds whose cells all show kind_sent_'s colours, not yet noted in sent_.
    std::array<bool, 512> kind_sent_pending_{};
    std::array<SentCell, 512> kind_sent_{};
    std::array<std::uint16_t, 512> pending_kinds_{};
    std::size_t pending_count_ = 0;
    // The groups of one kind in changed_ of a frame of colours alone: [from, to).
    struct Run {
        std::uint16_t from, to, kind;
    };
    std::array<Run, 512> runs_{};
    std::size_t run_count_ = 0;
    // The bytes a kind's run sent from its first glyph to its last, while the kinds hold.
    std::array<char, screen_columns * screen_rows * 12> run_bytes_{};
    std::array<std::uint32_t, 512> run_bytes_at_{};
    std::array<std::uint32_t, 512> run_bytes_size_{};
    std::array<bool, 512> run_bytes_known_{};
    std::size_t run_bytes_used_ = 0;
};

}  // namespace platform
