// The rung of the colour ladder each terminal gets, from its environment and terminfo.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/terminal/colour_ladder.h"

namespace {

using platform::ColourMode;
using platform::TerminalFacts;

// Feeds terminal facts to the code that picks a colour mode and checks the choice or the refusal.
// Most tests fill a TerminalFacts by hand, some with answers set directly and some with answers
// parsed from received bytes by the AnswerReader, and pass it to choose_colours, whose refusal is
// empty when the terminal is accepted. The same facts also go to worth_asking, which says whether
// to send questions at all. The tables are loops under SCOPED_TRACE, so a failure names its row.
// The last test reads the process environment instead, and has to put TERM back.
TEST(ColourLadder, EachTerminalGetsItsRungOrTheRefusal) {
    // term, colorterm, forced, terminfo found, cup, RGB/Tc, colors.
    auto facts = [](std::string term, std::string colorterm, std::string forced, bool found,
                    bool cup, bool direct, int colours) {
        // The answers, charset, virtual console and screen flags stay at their defaults, so this
        // table judges the environment and terminfo alone.
        TerminalFacts f;
        f.term = term, f.colorterm = colorterm, f.forced = forced;
        f.terminfo_found = found, f.addresses_cursor = cup, f.direct_colour = direct;
        f.colours = colours;
        return f;
    };
    struct Case {
        const char* name;
        TerminalFacts facts;
        // Compared only when the row is not refused; the refused rows carry ansi_16 as a filler.
        ColourMode mode;
        bool refused;
    };
    // The rows fix an order of precedence. A forced word beats both COLORTERM and terminfo: "utf8,
    // 16" brings a truecolor terminal down to ansi_16, and "24bit" carries odd-term past its
    // missing entry. It does not rescue dumb, which is refused even with 256 forced. Having no
    // colours is no ground for refusal: vt100 and lpr both report -1, but vt100 can address the
    // cursor and gets ansi_16, while lpr cannot and is refused.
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
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // rest of the refusal's wording is free to change.
            EXPECT_EQ(
                choice.refusal.rfind("kavro-appgen needs a terminal that can move its cursor", 0),
                0u);
        }
    }
}

// Covers what the answers, the setting's words and the locale add to the choice: the palette mode
// and code page 437 beside the colour mode. The answer sets below are built as copies of one
// another, each changed in a field or two, so a change to an early one carries into those copied
// from it later.
TEST(ColourLadder, AnswersPaletteModeAndCodePage437) {
    using platform::PaletteMode;
    platform::TerminalAnswers silent;
    platform::TerminalAnswers only_attributes;
    only_attributes.answered = true;
    platform::TerminalAnswers xterm_answers = only_attributes;
    xterm_answers.direct_colour = true;
    // All sixteen entries count as reported, while the colours themselves keep their default
    // values.
    xterm_answers.palette_known.fill(true);
    // The palette check's entry read back as set.
    const int check = platform::palette_check_entry;
    xterm_answers.reread_known[check] = true;
    // Plays a terminal that took the colour it was set to: the entry reads back as the check
    // colour worked out from its old one. No other entry is marked as reread, and the first row
    // still expects osc4.
    xterm_answers.reread[check] = platform::palette_check_colour(xterm_answers.palette[check]);
    platform::TerminalAnswers fifteen_entries = xterm_answers;
    // The check's reread still succeeds here, so the one missing entry is all that can turn
    // palette mode off.
    fifteen_entries.palette_known[15] = false;
    // konsole and PuTTY report their palette but read the entry back unchanged.
    platform::TerminalAnswers palette_kept = xterm_answers;
    palette_kept.direct_colour = false;
    // The entry reads back with its old colour, as from a terminal that answers the query but
    // ignores the change. This tells the two apart only as long as palette_check_colour returns
    // something other than the colour it is given.
    palette_kept.reread[check] = palette_kept.palette[check];
    platform::TerminalAnswers putty = palette_kept;
    // The parameters alone, without the introducer and the final letter. They are the only
    // difference from palette_kept, and lift a terminal with 8 colours and no 24-bit answer to
    // true_colour.
    putty.secondary_attributes = "0;136;0";
    // Asked through GNU screen, which shows no 24-bit colour: the outer terminal's palette.
    platform::TerminalAnswers palette_through_screen = xterm_answers;
    palette_through_screen.direct_colour = false;
    platform::TerminalAnswers not_read_back = xterm_answers;
    // The matching colour is left in reread on purpose: without the known flag it must not count.
    not_read_back.reread_known[check] = false;

    struct Case {
        const char* name;
        std::string term, forced, charset;
        bool found;
        int colours;
        bool virtual_console;
        platform::TerminalAnswers answers;
        bool refused;
        ColourMode mode;
        PaletteMode palette;
        bool cp437;
        // Has a default so that rows can leave it out; the GNU screen row is the one that sets it.
        bool inside_screen = false;
    };
    // Rows to read in pairs: palette_kept gives palette mode off for konsole but osc4 once
    // "palette" is forced; kitty-odd is accepted with bare attributes and refused with silence;
    // TERM=linux gets linux_console on a virtual console and off elsewhere. For code page 437 the
    // setting wins over the locale both ways: CP437 over UTF-8, and utf8 over cp437.
    const Case cases[] = {
        {"xterm answering everything", "xterm", "", "UTF-8", true, 8, false, xterm_answers, false,
         ColourMode::true_colour, PaletteMode::osc4, false},
        {"a palette short of one entry", "xterm", "", "", true, 8, false, fifteen_entries, false,
         ColourMode::true_colour, PaletteMode::off, false},
        {"konsole keeps its theme's palette", "xterm-256color", "", "", true, 256, false,
         palette_kept, false, ColourMode::xterm_256, PaletteMode::off, false},
        {"PuTTY keeps its palette and takes 24-bit colour", "xterm", "", "", true, 8, false, putty,
         false, ColourMode::true_colour, PaletteMode::off, false},
        {"the entry never read back", "xterm", "", "", true, 8, false, not_read_back, false,
         ColourMode::true_colour, PaletteMode::off, false},
        {"palette mode forced where the check failed", "xterm", "palette", "", true, 8, false,
         palette_kept, false, ColourMode::ansi_16, PaletteMode::osc4, false},
        {"GNU screen in a terminal that shows its palette", "screen", "", "", true, 8, false,
         palette_through_screen, false, ColourMode::ansi_16, PaletteMode::osc4_through_screen,
         false, true},
        {"tmux answers attributes only", "screen", "", "", true, 8, false, only_attributes, false,
         ColourMode::ansi_16, PaletteMode::off, false},
        {"palette mode off by the setting", "xterm", "nopalette", "", true, 8, false, xterm_answers,
         false, ColourMode::true_colour, PaletteMode::off, false},
        {"palette mode forced", "screen", "palette 16", "", true, 8, false, only_attributes, false,
         ColourMode::ansi_16, PaletteMode::osc4, false},
        {"no terminfo entry but it answered", "kitty-odd", "", "", false, -1, false,
         only_attributes, false, ColourMode::ansi_16, PaletteMode::off, false},
        {"no terminfo entry and no answers", "kitty-odd", "", "", false, -1, false, silent, true,
         ColourMode::ansi_16, PaletteMode::off, false},
        {"the Linux console", "linux", "", "", true, 8, true, silent, false, ColourMode::ansi_16,
         PaletteMode::linux_console, false},
        {"TERM=linux elsewhere", "linux", "", "", true, 8, false, silent, false,
         ColourMode::ansi_16, PaletteMode::off, false},
        {"the Linux console, palette off", "linux-16color", "nopalette", "", true, 16, true, silent,
         false, ColourMode::ansi_16, PaletteMode::off, false},
        {"a CP437 locale", "xterm", "", "IBM437", true, 8, false, silent, false,
         ColourMode::ansi_16, PaletteMode::off, true},
        {"cp437 by the setting", "xterm", "CP437", "UTF-8", true, 8, false, silent, false,
         ColourMode::ansi_16, PaletteMode::off, true},
        {"utf8 by the setting over the locale", "xterm", "utf8", "cp437", true, 8, false, silent,
         false, ColourMode::ansi_16, PaletteMode::off, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalFacts f;
        f.term = c.term, f.forced = c.forced, f.charset = c.charset;
        // One flag stands for both the entry and cursor addressing. COLORTERM and the terminfo
        // direct colour flag are not set in this loop, so a true_colour result here has to come
        // from the answers.
        f.terminfo_found = c.found, f.addresses_cursor = c.found, f.colours = c.colours;
        f.virtual_console = c.virtual_console;
        f.inside_screen = c.inside_screen;
        f.answers = c.answers;
        const platform::ColourChoice choice = platform::choose_colours(f);
        EXPECT_EQ(!choice.refusal.empty(), c.refused) << choice.refusal;
        // Mode, palette and code page have no expected value once the terminal is refused.
        if (c.refused) continue;
        EXPECT_EQ(choice.mode, c.mode);
        EXPECT_EQ(choice.palette, c.palette);
        EXPECT_EQ(choice.cp437, c.cp437);
    }
}

// What each terminal of the matrix set and answered (its palette left out), as
// --terminal-report showed it there under Xvfb or sway; the rung comes from the bytes as
// the answer reader takes them.
TEST(ColourLadder, EachTerminalTriedGetsItsRungFromWhatItSetAndAnswered) {
    struct Case {
        const char* terminal;
        std::string term, colorterm;
        int colours;
        bool direct;  // terminfo RGB or Tc
        std::string_view received;
        ColourMode mode;
        std::string_view known;  // known by its answers as
        bool inside_screen = false;
    };
    // The bytes decide where the environment says little. xterm has 8 colours and no COLORTERM,
    // but its report of 48:2::1:2:3 gives true_colour; mlterm reports 48;5;16, an indexed colour,
    // and stays at the ansi_16 of its 8 colours. The zutty row and the one after it share the
    // secondary attributes 64;0;0 and differ in the primary ones, so the secondary ones alone must
    // not name zutty. The two pterm rows receive identical bytes, and inside_screen alone with
    // TERM moves the result from true_colour to ansi_16.
    const Case cases[] = {
        {"xterm 379", "xterm", "", 8, false,
         "\x1bP1$r0;48:2::1:2:3m\x1b\\\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[>41;379;0c"
         "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c",
         ColourMode::true_colour, ""},
        {"gnome-terminal 3.46 (VTE 0.70)", "xterm-256color", "truecolor", 256, false,
         "\x1bP0$r\x1b\\\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[>65;7006;1c\x1b[?65;1;9c",
         ColourMode::true_colour, ""},
        {"konsole 22.12", "xterm-256color", "truecolor", 256, false,
         "\x1b]11;rgb:2323/2626/2727\x1b\\\x1b[>1;115;0c\x1b[?62;1;4c", ColourMode::true_colour,
         ""},
        {"kitty 0.26.5", "xterm-kitty", "truecolor", 256, true,
         "\x1bP1$r48:2:1:2:3m\x1b\\\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[>1;4000;26c\x1b[?62;c",
         ColourMode::true_colour, ""},
        {"foot 1.13", "foot", "truecolor", 256, true,
         "\x1bP1$r0;48:2::1:2:3m\x1b\\\x1b]11;rgb:1111/1111/1111\x1b\\\x1b[>1;011301;0c"
         "\x1b[?62;4;22c",
         ColourMode::true_colour, ""},
        {"rxvt-unicode 9.30", "rxvt-unicode-256color", "rxvt-xpm", 256, false,
         "\x1b[>85;95;0c\x1b[?1;2c", ColourMode::xterm_256, ""},
        {"st 0.9", "st-256color", "", 256, false, "\x1b]11;rgb:0000/0000/0000\a\x1b[?6c",
         ColourMode::xterm_256, ""},
        {"mlterm 3.9", "mlterm", "", 8, false,
         "\x1bP1$r0;48;5;16m\x1b\\\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[>24;279;0c"
         "\x1b[?63;1;2;3;4;6;7;15;18;22;29c",
         ColourMode::ansi_16, ""},
        {"pterm 0.78", "xterm", "", 8, false, "\x1b[>0;136;0c\x1b[?6c", ColourMode::true_colour,
         "PuTTY"},
        {"zutty 0.14", "xterm-256color", "", 256, false,
         "\x1bP0$r\x1b\\\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[>64;0;0c\x1b[?64;1;9;15;21;22c",
         ColourMode::true_colour, "zutty"},
        // Another emulator's VT520 profile answers zutty's secondary attributes too.
        {"not zutty: a VT520 of firmware 0 with other extensions", "xterm-256color", "", 256, false,
         "\x1b[?65;22c\x1b[>64;0;0c", ColourMode::xterm_256, ""},
        // Inside GNU screen the attributes are asked of the terminal screen runs in, and
        // screen 4.9 passes no 24-bit colour on.
        {"GNU screen 4.9 in zutty", "screen.xterm-256color", "", 256, false,
         "\x1b[>64;0;0c\x1b[?64;1;9;15;21;22c", ColourMode::xterm_256, "zutty", true},
        {"GNU screen 4.9 in pterm", "screen", "", 8, false, "\x1b[>0;136;0c\x1b[?6c",
         ColourMode::ansi_16, "PuTTY", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminal);
        platform::AnswerReader reader;
        std::string keys;
        reader.feed(c.received, keys);
        // Checked before finish, so the received bytes by themselves must complete the answers, in
        // whichever order the two attribute reports came.
        EXPECT_TRUE(reader.done());
        reader.finish(keys);
        // Compared after both feed and finish, so a byte that either of them passes on as typed
        // input fails the row.
        EXPECT_EQ(keys, "");
        TerminalFacts f;
        f.term = c.term, f.colorterm = c.colorterm;
        // Every terminal in this table counts as found and able to move its cursor, so no row
        // tests a refusal.
        f.terminfo_found = f.addresses_cursor = true;
        f.colours = c.colours, f.direct_colour = c.direct;
        f.inside_screen = c.inside_screen;
        f.answers = reader.answers();
        // Takes the answers without TERM, so the name rests on the received bytes alone.
        EXPECT_EQ(platform::known_by_answers(f.answers), c.known);
        EXPECT_EQ(platform::choose_colours(f).mode, c.mode);
    }
}

// A word of KAVRO_TERMINAL it does not take is said, shown harmless; the others are not.
TEST(ColourLadder, TheSettingsWordsItDoesNotTakeAreSaid) {
    // Words may be parted by spaces, commas or both, and their case does not matter. In "256
    // pallete,cp437 x" the 256 and cp437 are taken, and the two others are named in the order they
    // were written.
    const struct {
        std::string_view words;
        std::string_view said;  // what the warning names, or empty for none
    } cases[] = {
        {"", ""},
        {"24bit", ""},
        {"TrueColor,nopalette  cp437", ""},
        {"256, UTF8", ""},
        {"24-bit", "'24-bit' left out"},
        {"256 pallete,cp437 x", "'pallete', 'x' left out"},
        {"\x1b[31m", "'\\x1b[31m' left out"},
    };
    for (const auto& c : cases) {
        const std::string warning = platform::setting_warning(c.words);
        if (c.said.empty()) {
            EXPECT_EQ(warning, "") << c.words;
        } else {
            EXPECT_NE(warning.find(std::string(c.said)), std::string::npos)
                << c.words << ": " << warning;
            EXPECT_TRUE(warning.starts_with("kavro-appgen: KAVRO_TERMINAL: ")) << warning;
            // The escape byte has to appear spelled out as text; a raw one would act on the
            // terminal that prints the warning.
            EXPECT_EQ(warning.find('\x1b'), std::string::npos) << warning;
        }
    }
}

// One TerminalFacts is changed step by step, so each expectation depends on the assignments above
// it and the order matters.
TEST(ColourLadder, OnlyTerminalsThatCanBeDrawnOnAreAsked) {
    TerminalFacts f;
    EXPECT_FALSE(platform::worth_asking(f));  // TERM unset
    f.term = "dumb";
    EXPECT_FALSE(platform::worth_asking(f));
    f.term = "linux";
    f.terminfo_found = f.addresses_cursor = true;
    // Not asked although its entry is found and can address the cursor: the name linux is enough.
    EXPECT_FALSE(platform::worth_asking(f));
    f.term = "xterm";
    EXPECT_TRUE(platform::worth_asking(f));
    f.addresses_cursor = false;
    EXPECT_FALSE(platform::worth_asking(f));
    f.term = "no-such-terminal";
    f.terminfo_found = false;
    // Cursor addressing is still false from the step before. An entry that lacks it rules the
    // terminal out, but with no entry at all the answers can still decide, so it is asked.
    EXPECT_TRUE(platform::worth_asking(f));
}

TEST(ColourLadder, TheLinuxConsoleIsKnownByItsTermOrByItsVirtualConsole) {
    using platform::PaletteMode;
    // Its intensity, cursor sizes and code page 437 map wherever its bytes are read; on a
    // virtual console whatever TERM says, and it is then asked nothing.
    struct Case {
        const char* term;
        bool virtual_console;
        // Being a Linux console and getting its palette mode are separate results: TERM=linux off
        // a virtual console has the first without the second.
        bool linux_console, asked;
        PaletteMode palette;
        bool in_terminfo = true;
    };
    const Case cases[] = {
        {"linux", true, true, false, PaletteMode::linux_console},
        {"linux", false, true, false, PaletteMode::off},
        {"xterm-256color", true, true, false, PaletteMode::linux_console},
        {"xterm-256color", false, false, true, PaletteMode::off},
        // Not refused for want of answers it was never asked for.
        {"no-such-terminal", true, true, false, PaletteMode::linux_console, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.term) + (c.virtual_console ? " on a virtual console" : ""));
        TerminalFacts f;
        f.term = c.term;
        f.terminfo_found = f.addresses_cursor = c.in_terminfo;
        // A name missing from terminfo has no colour count either, so -1 goes with the cleared
        // flags.
        f.colours = c.in_terminfo ? 8 : -1;
        f.virtual_console = c.virtual_console;
        const platform::ColourChoice choice = platform::choose_colours(f);
        // Holds for the last row too, though it has neither an entry nor answers; the virtual
        // console is what sets it apart from the refused kitty-odd row earlier.
        EXPECT_EQ(choice.refusal, "");
        EXPECT_EQ(choice.linux_console, c.linux_console);
        EXPECT_EQ(choice.palette, c.palette);
        EXPECT_EQ(platform::worth_asking(f), c.asked);
    }
}

// Changes TERM for the whole process. The checks are EXPECT, which carries on after a failure, so
// the restore at the end is reached; an ASSERT would return first and leave the wrong TERM to
// tests run later.
TEST(ColourLadder, ReadsTheRealTerminfoEntries) {
    // Debian's ncurses-base carries these entries.
    const char* before = std::getenv("TERM");
    // Copied at once, because setenv may invalidate the string getenv returned. After this, before
    // is compared with null but not read through.
    const std::string saved = before != nullptr ? before : "";
    setenv("TERM", "xterm", 1);
    TerminalFacts xterm = platform::read_terminal_facts();
    EXPECT_TRUE(xterm.terminfo_found);
    EXPECT_TRUE(xterm.addresses_cursor);
    EXPECT_EQ(xterm.colours, 8);
    setenv("TERM", "no-such-terminal-anywhere", 1);
    EXPECT_FALSE(platform::read_terminal_facts().terminfo_found);
    // Unlike the name above, dumb does have an entry, one without cursor addressing; the two facts
    // must be reported apart.
    setenv("TERM", "dumb", 1);
    const TerminalFacts dumb = platform::read_terminal_facts();
    EXPECT_TRUE(dumb.terminfo_found);
    EXPECT_FALSE(dumb.addresses_cursor);
    if (before != nullptr) {
        setenv("TERM", saved.c_str(), 1);
    } else {
        // An unset TERM is put back as unset, not as an empty string.
        unsetenv("TERM");
    }
}

}  // namespace
