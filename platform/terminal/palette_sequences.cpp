/*
 * Builds escape strings and writes nothing to the terminal itself. The append functions do the
 * work, adding to whatever out already holds, and the two sequence functions run them on an empty
 * string. Except on the Linux console, a restore resets first and sets reported colours after, so
 * the later bytes win.
 */
#include "platform/terminal/palette_sequences.h"

namespace platform {

// Two digits a channel, zeros kept: {170, 85, 0} gives rgb:aa/55/00.
std::string x11_colour(Rgb8 colour) {
    std::string out = "rgb:";
    append_hex(out, colour.red, 2);
    out += '/';
    append_hex(out, colour.green, 2);
    out += '/';
    append_hex(out, colour.blue, 2);
    return out;
}

std::string through_screen(std::string_view osc_with_bel) {
    return std::string(dcs_start) + std::string(osc_with_bel) + std::string(dcs_end);
}

void append_palette_restore(std::string& out, PaletteMode mode, const std::array<bool, 16>& known,
                            const std::array<Rgb8, 16>& palette) {
    if (mode == PaletteMode::off) return;
    // The console's reset takes no colours, so known and palette go unused here.
    if (mode == PaletteMode::linux_console) {
        out += "\x1b]R";
        return;
    }
    const bool screen = mode == PaletteMode::osc4_through_screen;
    if (screen) out += dcs_start;
    // Must precede the entries: a reset after them would undo them. Entries not known stay at the
    // terminal's defaults.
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
    // Off and the Linux console add nothing, leaving out as it was.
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

}  // namespace platform
