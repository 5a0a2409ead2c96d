/*
 * Turns what was learned about a terminal into a plain text report, returned as one string. The
 * small helpers word single values, and terminal_report joins them under three headings: what was
 * found, what the terminal answered when asked, and what was chosen from that. The later sections
 * depend on flags in the facts: answers are reported only if the terminal was asked, and the
 * chosen modes only if nothing would refuse a run.
 */
#include "platform/terminal/terminal_report.h"

#include <cstdio>

#include "platform/command_line/command_line.h"
#include "platform/terminal/refusal.h"
#include "platform/terminal/terminal_answers.h"

namespace platform {

namespace {

// An empty value reads the same as one never set. The quotes show where a value begins and ends,
// so stray spaces can be seen.
std::string shown(std::string_view value) {
    return value.empty() ? "(not set)" : "'" + printable(value) + "'";
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string hex_colour(Rgb8 colour) {
    // Eight bytes hold the #, two hex digits for each of three channels and the closing NUL: 255,
    // 128, 0 gives #ff8000.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
    return text;
}

// The bytes received, one answer a line: a new line before every Esc that does not end
// a string, as ESC \ does and an Esc alone before the next one (rxvt-unicode).
std::string received_lines(std::string_view bytes) {
    std::string out;
    std::size_t start = 0;
    // Starting at 1 keeps a leading Esc from cutting off an empty first piece, and going on to
    // size() flushes the last one. Empty input never enters the loop and gives an empty string.
    for (std::size_t i = 1; i <= bytes.size(); ++i) {
        const bool boundary = i == bytes.size() || (bytes[i] == '\x1b' && i + 1 < bytes.size() &&
                                                    bytes[i + 1] != '\\' && bytes[i + 1] != '\x1b');
        if (!boundary) continue;
        out += "    " + printable(bytes.substr(start, i - start)) + "\n";
        start = i;
    }
    return out;
}

std::string colours_name(ColourMode mode) {
    switch (mode) {
        case ColourMode::true_colour: return "24-bit";
        case ColourMode::xterm_256: return "xterm's 256 colours";
        case ColourMode::ansi_16: return "the 16 ANSI colours";
    }
    // Reached only by a value that none of the cases names.
    return "";
}

std::string palette_name(PaletteMode mode) {
    switch (mode) {
        case PaletteMode::off: return "off";
        case PaletteMode::osc4: return "on, the 16 entries set by OSC 4";
        case PaletteMode::linux_console: return "on, the Linux console's ESC ] P";
        case PaletteMode::osc4_through_screen:
            return "on, OSC 4 through GNU screen to the terminal it runs in";
    }
    return "";
}

std::string palette_entries_name(PaletteEntries entries) {
    switch (entries) {
        case PaletteEntries::one_each_rgb: return "each in an OSC 4 of its own, as rgb:";
        case PaletteEntries::one_each_hash: return "each in an OSC 4 of its own, as #RRGGBB";
        case PaletteEntries::all_in_one: return "all of a frame in one OSC 4, as #RRGGBB";
    }
    return "";
}

}  // namespace

std::string terminal_report(const TerminalReportFacts& r) {
    const TerminalFacts& f = r.facts;
    const TerminalAnswers& a = f.answers;
    std::string out = "kavro-appgen terminal report (" + version_line().substr(13);
    // The closing bracket overwrites the last character of the version text, so that text must end
    // in one that can be lost. It must also be longer than the 13 characters dropped above, as
    // many as "kavro-appgen " has.
    out.back() = ')';
    out += "\n\nFound:\n";
    out += "  standard input a terminal: " + yes_no(r.input_is_terminal) + "\n";
    out += "  standard output a terminal: " + yes_no(r.output_is_terminal) + "\n";
    // Only zero for both counts as unknown; a single zero is printed as it is, such as 0x25.
    out +=
        "  size: " +
        (r.columns == 0 && r.rows == 0 ? std::string("not known")
                                       : std::to_string(r.columns) + "x" + std::to_string(r.rows)) +
        "\n";
    out += "  TERM: " + shown(f.term) + "\n";
    out += "  COLORTERM: " + shown(f.colorterm) + "\n";
    out += "  KAVRO_TERMINAL: " + shown(f.forced) + "\n";
    out += "  character set of the locale: " + shown(f.charset) + "\n";
    out += "  a Linux virtual console: " + yes_no(f.virtual_console) + "\n";
    out += "  inside GNU screen: " + yes_no(f.inside_screen) + "\n";
    if (f.terminfo_found) {
        out += "  terminfo: found; moves the cursor: " + yes_no(f.addresses_cursor) +
               "; colours: " + std::to_string(f.colours) +
               "; RGB or Tc: " + yes_no(f.direct_colour) + "\n";
    } else {
        out += "  terminfo: no entry for TERM\n";
    }

    out += "\nAsked:\n";
    // Without a question the answer fields mean nothing, so they are all passed over rather than
    // listed as "no answer".
    if (!r.asked) {
        out += "  nothing: a terminal of this kind is not asked\n";
    } else {
        char wait[32];
        std::snprintf(wait, sizeof wait, "%.1f ms", static_cast<double>(r.wait_ns) / 1e6);
        out += "  the answers took " + std::string(wait) +
               (a.answered ? "" : " (the wait's end: no device attributes came)") + "\n";
        // received_lines ends each line itself, so only the empty case adds a newline here.
        out += "  received, " + std::to_string(r.received.size()) + " bytes" +
               (r.received.empty() ? "\n" : ":\n" + received_lines(r.received));
        out += "  device attributes: " +
               (a.answered ? printable(a.primary_attributes) : std::string("no answer")) + "\n";
        out += "  secondary device attributes: " +
               (a.secondary_attributes.empty() ? std::string("no answer")
                                               : printable(a.secondary_attributes)) +
               "\n";
        const std::string_view known = known_by_answers(a);
        out += "  known by its answers as a 24-bit terminal: " +
               (known.empty() ? std::string("no") : std::string(known)) + "\n";
        out += "  24-bit background read back as set: " + yes_no(a.direct_colour) + "\n";
        int reported = 0;
        std::string palette;
        // Entries not reported are skipped, and the colours are listed in index order without
        // their numbers.
        for (int i = 0; i < 16; ++i) {
            if (!a.palette_known[i]) continue;
            ++reported;
            palette += " " + hex_colour(a.palette[i]);
        }
        out += "  palette entries reported: " + std::to_string(reported) + " of 16" +
               (palette.empty() ? "" : ":" + palette) + "\n";
        out += "  default background reported: " +
               (a.background_known ? hex_colour(a.background) : std::string("no")) + "\n";
        const int e = palette_check_entry;
        std::string check = "not asked (the palette was not reported whole)";
        // The colour the entry was set to is worked out again from the one it first reported,
        // which is known only when the palette is complete.
        if (a.palette_complete()) {
            check =
                !a.reread_known[e]
                    ? "no answer"
                    : "set to " + hex_colour(palette_check_colour(a.palette[e])) +
                          ", read back as " + hex_colour(a.reread[e]) +
                          (a.palette_applies() ? ": changes are shown" : ": changes are not shown");
        }
        out += "  palette entry " + std::to_string(e) + " set and read back: " + check + "\n";
        if (a.palette_complete()) {
            std::string form;
            for (const int i : palette_form_entries) {
                std::string seen = "nothing";
                if (a.reread_known[i]) seen = hex_colour(a.reread[i]);
                // "(unchanged)" means the entry still holds the colour it first reported, so the
                // setting did not take there. Each entry is judged alone, since a terminal may
                // take one pair of the OSC 4 and not the other.
                if (a.reread_known[i] && a.reread[i] == a.palette[i]) seen += " (unchanged)";
                form += (form.empty() ? "" : ", ") + std::to_string(i) + " read back as " + seen;
            }
            out += "  palette entries " + std::to_string(palette_form_entries[0]) + " and " +
                   std::to_string(palette_form_entries[1]) +
                   " set in one OSC 4 as #RRGGBB: " + form + "\n";
        }
    }

    out += "\nChosen:\n";
    if (const std::string warning = setting_warning(r.facts.forced); !warning.empty()) {
        // Drops the prefix up to the first colon and space, then splits at the newline. The cut +
        // 3 skips the newline and two characters of indent, which the report replaces with its
        // own: "x: first\n  second" gives "first" and "second". The warning must keep that
        // two-line shape.
        const std::string said = warning.substr(warning.find(": ") + 2);
        const std::size_t cut = said.find('\n');
        out += "  warning: " + said.substr(0, cut) + "\n  " + said.substr(cut + 3) + "\n";
    }
    // A refusal ends the report here, before the input, output and size are checked, so only the
    // first obstacle is named.
    if (!r.choice.refusal.empty()) {
        out += "  nothing: a run would be refused with\n  " + r.choice.refusal + "\n";
        return out;
    }
    if (const std::string problem =
            terminal_problem(r.input_is_terminal, r.output_is_terminal, r.columns, r.rows);
        !problem.empty()) {
        out += "  nothing: a run would be refused with\n  " + problem + "\n";
        return out;
    }
    out += "  colours: " + colours_name(r.choice.mode) + "\n";
    out += "  palette mode: " + palette_name(r.choice.palette) + "\n";
    // The form matters only for OSC 4: the presenter sends no entries with palette mode off and
    // always uses the console's own form on the Linux console.
    if (r.choice.palette == PaletteMode::osc4 ||
        r.choice.palette == PaletteMode::osc4_through_screen) {
        out += "  palette entries: " + palette_entries_name(r.choice.palette_entries) + "\n";
    }
    out += "  characters: " + std::string(r.choice.cp437 ? "code page 437 bytes" : "UTF-8") + "\n";
    return out;
}

}  // namespace platform
