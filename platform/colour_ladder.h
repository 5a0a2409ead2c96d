// Which rung of the colour ladder a terminal gets, from what its environment and its
// terminfo entry say: 24-bit, xterm's 256 colours, or the 16 ANSI colours; or a refusal
// for a terminal that cannot move its cursor. The setting KAVRO_TERMINAL, words apart by
// blanks or commas, overrides what is found when the user knows better: 24bit, 256 or 16
// for the colours.
#pragma once

#include <string>
#include <string_view>

#include "platform/terminal_presenter.h"

namespace platform {

struct TerminalFacts {
    std::string term;       // TERM, empty when unset
    std::string colorterm;  // COLORTERM
    std::string forced;     // KAVRO_TERMINAL
    bool terminfo_found = false;
    bool addresses_cursor = false;  // terminfo cup
    bool direct_colour = false;     // terminfo RGB or Tc
    int colours = -1;               // terminfo colors
};

struct ColourChoice {
    ColourMode mode = ColourMode::ansi_16;
    std::string refusal;  // the one line for a terminal the program cannot use, or empty
};

ColourChoice choose_colours(const TerminalFacts& facts);

// The facts of the terminal the program runs in, terminfo read through ncurses.
TerminalFacts read_terminal_facts();

}  // namespace platform
