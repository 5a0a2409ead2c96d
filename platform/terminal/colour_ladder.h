// How a terminal is drawn on, from what its environment and its terminfo entry say and
// what it answers: the rung of the colour ladder (24-bit, xterm's 256 colours, the 16 ANSI
// colours), palette mode where the terminal takes palette changes, code page 437 bytes
// where it speaks them; or a refusal for a terminal that cannot move its cursor. The
// setting KAVRO_TERMINAL, words apart by blanks or commas, overrides what is found when
// the user knows better: 24bit (or truecolor), 256 or 16 for the colours; palette or
// nopalette; cp437 or utf8.
#pragma once

#include <string>
#include <string_view>

#include "platform/terminal/terminal_answers.h"
#include "platform/terminal/terminal_presenter.h"

namespace platform {

struct TerminalFacts {
    std::string term;       // TERM, empty when unset
    std::string colorterm;  // COLORTERM
    std::string forced;     // KAVRO_TERMINAL
    bool terminfo_found = false;
    bool addresses_cursor = false;  // terminfo cup
    bool direct_colour = false;     // terminfo RGB or Tc
    int colours = -1;               // terminfo colors
    std::string charset;            // of the locale: LC_ALL, LC_CTYPE or LANG after the dot
    bool virtual_console = false;   // the output is a Linux virtual console
    // Whether that console reads UTF-8, as its keyboard's Unicode mode tells (the kernel
    // and unicode_start set both); taken as yes where the output is no virtual console.
    bool console_utf8 = true;
    // Inside GNU screen (TERM screen..., STY set, not in tmux): the palette is asked and
    // set in the terminal screen runs in, through screen's DCS passthrough.
    bool inside_screen = false;
    TerminalAnswers answers;  // what it answered, when it was asked
};

struct ColourChoice {
    ColourMode mode = ColourMode::ansi_16;
    PaletteMode palette = PaletteMode::off;
    // How palette mode by OSC 4 sends a frame's entries, as the palette check saw.
    PaletteEntries palette_entries = PaletteEntries::one_each_rgb;
    bool cp437 = false;
    // The Linux console, by TERM or by the output being a virtual console: its own SGR
    // intensity, cursor sizes and code page 437 map.
    bool linux_console = false;
    std::string refusal;  // the one line for a terminal the program cannot use, or empty
};

ColourChoice choose_colours(const TerminalFacts& facts);

// The two lines (apart by a line feed) that say which of KAVRO_TERMINAL's words were not
// taken (shown harmless) and which it takes, or empty when it took them all.
std::string setting_warning(std::string_view words);

// The name of a terminal that shows 24-bit colour and says so only by what it is, known
// by its device attributes (PuTTY, zutty); empty for any other.
std::string_view known_by_answers(const TerminalAnswers& answers);

// Whether to ask the terminal the questions at start: not when it cannot be drawn on at
// all, and not the Linux console, which answers none of them and shows some as text.
bool worth_asking(const TerminalFacts& facts);

// The facts of the terminal the program runs in, terminfo read through ncurses; the
// answers are for the caller to add.
TerminalFacts read_terminal_facts();

}  // namespace platform
