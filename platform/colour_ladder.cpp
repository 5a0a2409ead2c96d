/*
 * Settles how many colours to use, or why the terminal is refused, in two separate steps.
 * read_terminal_facts gathers the environment and terminfo without judging them; choose_colours
 * decides from those facts alone, so it can be run on made-up ones. A caller must look at refusal
 * first, since mode keeps its default when the terminal is refused.
 */
#include "platform/colour_ladder.h"

#include <unistd.h>

#include <cstdlib>

// Last: term.h defines macros with everyday names (lines, columns).
#include <term.h>

namespace platform {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

std::string environment(const char* name) {
    // getenv gives null for an unset variable, so unset and empty look the same from here on.
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

ColourChoice choose_colours(const TerminalFacts& facts) {
    ColourChoice choice;
    const std::string refusal = "kavro-appgen needs a terminal that can move its cursor; ";
    if (facts.term.empty()) {
        choice.refusal = refusal + "TERM is not set.";
        return choice;
    }
    if (facts.term == "dumb") {
        choice.refusal = refusal + "TERM is dumb.";
        return choice;
    }
    // The colour word of the setting, if it has one: words apart by blanks or commas.
    std::string forced;
    const std::string words = lower(facts.forced);
    for (std::size_t at = 0; at < words.size();) {
        // "nopalette, 256" gives "nopalette", an empty word between comma and blank, then "256".
        // Words that are not colours are passed over, and the last colour word wins.
        const std::size_t end = words.find_first_of(" ,", at);
        const std::string word = words.substr(at, end == std::string::npos ? end : end - at);
        if (word == "24bit" || word == "truecolor" || word == "256" || word == "16") forced = word;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // A forced mode skips the terminfo tests below, but not the refusals above for an empty or
    // dumb TERM.
    if (forced == "24bit" || forced == "truecolor") {
        choice.mode = ColourMode::true_colour;
    } else if (forced == "256") {
        choice.mode = ColourMode::xterm_256;
    } else if (forced == "16") {
        choice.mode = ColourMode::ansi_16;
    } else {
        // What the terminal says: no entry, or an entry without cursor addressing, will
        // not do unless the user says which colours to use.
        if (!facts.terminfo_found || !facts.addresses_cursor) {
            choice.refusal = refusal + "terminfo knows no such terminal as TERM=" + facts.term +
                             " (set KAVRO_TERMINAL to 24bit, 256 or 16 to try anyway).";
            return choice;
        }
        const std::string colorterm = lower(facts.colorterm);
        if (colorterm == "truecolor" || colorterm == "24bit" || facts.direct_colour) {
            choice.mode = ColourMode::true_colour;
        } else if (facts.colours >= 256) {
            choice.mode = ColourMode::xterm_256;
        } else {
            // Also reached with 8 colours, or with -1 when terminfo gives no number.
            choice.mode = ColourMode::ansi_16;
        }
    }
    return choice;
}

TerminalFacts read_terminal_facts() {
    TerminalFacts facts;
    facts.term = environment("TERM");
    facts.colorterm = environment("COLORTERM");
    facts.forced = environment("KAVRO_TERMINAL");
    if (facts.term.empty()) return facts;
    int error = 0;
    // Given a place for the error, setupterm returns on failure instead of ending the program; 1
    // there means the entry was found.
    if (setupterm(facts.term.c_str(), STDOUT_FILENO, &error) != 0 || error != 1) return facts;
    facts.terminfo_found = true;
    char cup[] = "cup", rgb[] = "RGB", tc[] = "Tc", colors[] = "colors";
    const char* address = tigetstr(cup);
    // tigetstr gives null for an absent capability and -1 for a name that is not a string
    // capability.
    facts.addresses_cursor = address != nullptr && address != reinterpret_cast<char*>(-1);
    // Compared with 1 because tigetflag gives -1, which would count as true, for a name that is
    // not a flag.
    facts.direct_colour = tigetflag(rgb) == 1 || tigetflag(tc) == 1;
    facts.colours = tigetnum(colors);
    // Must follow the last lookup, as the tiget calls read from cur_term.
    del_curterm(cur_term);
    return facts;
}

}  // namespace platform
