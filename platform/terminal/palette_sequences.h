// What palette mode tells the terminal of its palette and background: entries set in
// OSC 4 (or the Linux console's ESC ] P, or OSC 4 passed through GNU screen), and the
// terminal's own palette and background given back at the end.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/machine/adapter.h"

namespace platform {

// Palette mode: the terminal's 16 palette entries stand for the adapter's palette, cells
// name one of the 16, and a fade frame rewrites only the entries that changed: OSC 4
// (xterm, VTE, kitty, foot and the like), the Linux console's ESC ] P, or OSC 4 inside
// GNU screen, which passes it to the terminal screen runs in when it comes in a DCS.
enum class PaletteMode { off, osc4, linux_console, osc4_through_screen };

// How a frame's palette entries go out in OSC 4, from what the palette check saw the
// terminal take: each in an OSC 4 of its own as rgb:rr/gg/bb ended by ST (every terminal
// that takes OSC 4); each in its own as #rrggbb ended by BEL (st 0.9 reads one entry an
// OSC 4 and drops the rest); or all of a frame in one OSC 4 as #rrggbb ended by BEL (in as
// few as osc4_entries_most allows).
enum class PaletteEntries { one_each_rgb, one_each_hash, all_in_one };
// The most entries one OSC 4 carries, 15 parameters with its 4: alacritty 0.11's parser
// keeps 16 of an OSC and drops the rest, and alacritty then ignores the whole OSC 4 for its
// even count (a frame of 8 entries or more left its palette as it was).
inline constexpr int osc4_entries_most = 7;

// A colour as X11 names it in OSC 4 and OSC 11: rgb:rr/gg/bb.
std::string x11_colour(Rgb8 colour);

// Bytes for the terminal GNU screen runs in: screen passes a DCS string's contents on
// as they are; an OSC inside it ends with BEL, as ST would end the DCS.
std::string through_screen(std::string_view osc_with_bel);

// Gives the terminal back its own palette after palette mode: the entries it reported,
// else its defaults.
std::string palette_restore_sequence(PaletteMode mode, const std::array<bool, 16>& known,
                                     const std::array<Rgb8, 16>& palette);

// Gives the terminal back the default background it reported, after a run that set it
// black (palette mode by OSC 4 only).
std::string background_restore_sequence(PaletteMode mode, Rgb8 reported);
// The same two, added to out: a run settles them while it runs, out's room taken before.
void append_palette_restore(std::string& out, PaletteMode mode, const std::array<bool, 16>& known,
                            const std::array<Rgb8, 16>& palette);
void append_background_restore(std::string& out, PaletteMode mode, Rgb8 reported);

// The DCS that carries an OSC through GNU screen to the terminal it runs in.
inline constexpr std::string_view dcs_start = "\x1bP";
// xterm shows OSC 4 changes once a later byte is parsed, and screen drops a NUL: the DCS
// ends with the end of synchronized output, which screen never starts, for that byte.
inline constexpr std::string_view dcs_end = "\x1b[?2026l\x1b\\";

// value as digits lower-case hex digits, as X11 colours are written.
template <typename Out>
void append_hex(Out& out, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 15];
}

// OSC 4's "index;colour", index in ANSI order, the colour as #rrggbb or rgb:rr/gg/bb.
template <typename Out>
void append_palette_pair(Out& out, int index, Rgb8 colour, bool hash) {
    if (index >= 10) out += '1';
    out += static_cast<char>('0' + index % 10);
    out += hash ? ";#" : ";rgb:";
    append_hex(out, colour.red, 2);
    if (!hash) out += '/';
    append_hex(out, colour.green, 2);
    if (!hash) out += '/';
    append_hex(out, colour.blue, 2);
}

// Sets palette entry index (ANSI order) to colour, in an OSC 4 of its own as rgb: (or the
// Linux console's ESC ] P).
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
    append_palette_pair(out, index, colour, false);
    // Inside screen's DCS (which append_palette opens and closes) an OSC ends with BEL.
    out += mode == PaletteMode::osc4_through_screen ? "\a" : "\x1b\\";
}

}  // namespace platform
