// The rung of the colour ladder each terminal gets, from its environment and terminfo.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/colour_ladder.h"

namespace {

using platform::ColourMode;
using platform::TerminalFacts;

TEST(ColourLadder, EachTerminalGetsItsRungOrTheRefusal) {
    // term, colorterm, forced, terminfo found, cup, RGB/Tc, colors.
    auto facts = [](std::string term, std::string colorterm, std::string forced, bool found,
                    bool cup, bool direct, int colours) {
        return TerminalFacts{term, colorterm, forced, found, cup, direct, colours};
    };
    struct Case {
        const char* name;
        TerminalFacts facts;
        ColourMode mode;
        bool refused;
    };
    const Case cases[] = {
        {"COLORTERM truecolor", facts("xterm-256color", "truecolor", "", true, true, false, 256),
         ColourMode::true_colour, false},
        {"COLORTERM in capitals", facts("xterm", "24BIT", "", true, true, false, 8),
         ColourMode::true_colour, false},
        {"terminfo RGB", facts("xterm-direct", "", "", true, true, true, 16777216),
         ColourMode::true_colour, false},
        {"256 colours", facts("tmux-256color", "", "", true, true, false, 256),
         ColourMode::xterm_256, false},
        {"plain xterm", facts("xterm", "", "", true, true, false, 8), ColourMode::ansi_16, false},
        {"linux console", facts("linux", "", "", true, true, false, 8), ColourMode::ansi_16, false},
        {"screen", facts("screen", "", "", true, true, false, 8), ColourMode::ansi_16, false},
        {"vt100, no colours", facts("vt100", "", "", true, true, false, -1), ColourMode::ansi_16,
         false},
        {"forced 256", facts("xterm", "", "256", true, true, false, 8), ColourMode::xterm_256,
         false},
        {"forced 16 over truecolor, among other words",
         facts("xterm", "truecolor", "utf8, 16", true, true, false, 8), ColourMode::ansi_16, false},
        {"forced where terminfo has no entry",
         facts("odd-term", "", "24bit", false, false, false, -1), ColourMode::true_colour, false},
        {"dumb", facts("dumb", "", "", true, false, false, -1), ColourMode::ansi_16, true},
        {"dumb even when forced", facts("dumb", "", "256", true, false, false, -1),
         ColourMode::ansi_16, true},
        {"TERM unset", facts("", "truecolor", "", false, false, false, -1), ColourMode::ansi_16,
         true},
        {"no terminfo entry", facts("odd-term", "", "", false, false, false, -1),
         ColourMode::ansi_16, true},
        {"an entry that cannot address the cursor", facts("lpr", "", "", true, false, false, -1),
         ColourMode::ansi_16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::ColourChoice choice = platform::choose_colours(c.facts);
        EXPECT_EQ(!choice.refusal.empty(), c.refused) << choice.refusal;
        if (!c.refused) {
            EXPECT_EQ(choice.mode, c.mode);
        } else {
            EXPECT_EQ(
                choice.refusal.rfind("kavro-appgen needs a terminal that can move its cursor", 0),
                0u);
        }
    }
}

TEST(ColourLadder, ReadsTheRealTerminfoEntries) {
    // Debian's ncurses-base carries these entries.
    const char* before = std::getenv("TERM");
    const std::string saved = before != nullptr ? before : "";
    setenv("TERM", "xterm", 1);
    TerminalFacts xterm = platform::read_terminal_facts();
    EXPECT_TRUE(xterm.terminfo_found);
    EXPECT_TRUE(xterm.addresses_cursor);
    EXPECT_EQ(xterm.colours, 8);
    setenv("TERM", "no-such-terminal-anywhere", 1);
    EXPECT_FALSE(platform::read_terminal_facts().terminfo_found);
    setenv("TERM", "dumb", 1);
    const TerminalFacts dumb = platform::read_terminal_facts();
    EXPECT_TRUE(dumb.terminfo_found);
    EXPECT_FALSE(dumb.addresses_cursor);
    if (before != nullptr) {
        setenv("TERM", saved.c_str(), 1);
    } else {
        unsetenv("TERM");
    }
}

}  // namespace
