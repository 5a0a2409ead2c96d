#include "platform/terminal/colour_ladder.h"

#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/command_line/command_line.h"

// Last: term.h defines macros with everyday names (lines, columns).
#include <term.h>

namespace platform {

namespace {

// Whether text is word, in any case; without the heap, as a run settles its colours
// while it runs.
bool same_word(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != word[i]) return false;
    }
    return true;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

namespace {

// The words of the setting, in any case, apart by blanks or commas.
struct Setting {
    std::string_view colours;  // 24bit, 256, 16, or empty
    std::string_view palette;  // palette, nopalette, or empty
    std::string_view charset;  // cp437, utf8, or empty
};

// Calls take(word) for each of the setting's words.
template <typename Take>
void each_word(std::string_view words, Take take) {
    for (std::size_t at = 0; at < words.size();) {
        const std::size_t end = words.find_first_of(" ,", at);
        take(words.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
}

Setting read_setting(std::string_view words) {
    Setting setting;
    each_word(words, [&setting](std::string_view word) {
        if (same_word(word, "24bit") || same_word(word, "truecolor")) setting.colours = "24bit";
        if (word == "256") setting.colours = "256";
        if (word == "16") setting.colours = "16";
        if (same_word(word, "palette")) setting.palette = "palette";
        if (same_word(word, "nopalette")) setting.palette = "nopalette";
        if (same_word(word, "cp437")) setting.charset = "cp437";
        if (same_word(word, "utf8")) setting.charset = "utf8";
    });
    return setting;
}

// TERM says linux, or the output is a virtual console whatever TERM says.
bool is_linux_console(const TerminalFacts& facts) {
    return facts.term.rfind("linux", 0) == 0 || facts.virtual_console;
}

// Terminals that show 24-bit SGR but say so in no variable, no terminfo entry and no
// DECRQSS answer, known by their device attributes instead: the parameters of the primary
// (empty: any) and of the secondary ones, as each answered here under Xvfb. Inside GNU
// screen these are the outer terminal's answers (asked through screen), and screen 4.9
// shows no 24-bit colour of its own.
struct KnownByAnswers {
    std::string_view name;
    std::string_view primary;
    std::string_view secondary;
};
constexpr KnownByAnswers direct_colour_by_answers[] = {
    // PuTTY 0.78 and its pterm: TERM xterm, no COLORTERM, no DECRQSS answer.
    {"PuTTY", "", "0;136;0"},
    // zutty 0.14: TERM xterm-256color, no COLORTERM, DECRQSS answered as invalid (0$r),
    // no XTVERSION answer. A VT420 with zutty's own set of extensions, and a VT520 of
    // firmware 0, together.
    {"zutty", "64;1;9;15;21;22", "64;0;0"},
};

}  // namespace

std::string_view known_by_answers(const TerminalAnswers& answers) {
    for (const KnownByAnswers& known : direct_colour_by_answers) {
        if (answers.secondary_attributes == known.secondary &&
            (known.primary.empty() || answers.primary_attributes == known.primary)) {
            return known.name;
        }
    }
    return {};
}

bool worth_asking(const TerminalFacts& facts) {
    if (facts.term.empty() || facts.term == "dumb" || is_linux_console(facts)) return false;
    return !facts.terminfo_found || facts.addresses_cursor;
}

std::string setting_warning(std::string_view words) {
    std::string unknown;
    each_word(words, [&unknown](std::string_view word) {
        // A word is taken when it sets something on its own.
        const Setting alone = read_setting(word);
        const bool known =
            !alone.colours.empty() || !alone.palette.empty() || !alone.charset.empty();
        // A blank between two commas is no word.
        if (!known && !word.empty()) {
            unknown += (unknown.empty() ? "'" : ", '") + printable(word.substr(0, 40)) + "'";
        }
    });
    if (unknown.empty()) return {};
    return "kavro-appgen: KAVRO_TERMINAL: " + unknown +
           " left out\n  (its words: 24bit or truecolor, 256, 16, palette, nopalette, cp437, "
           "utf8)";
}

ColourChoice choose_colours(const TerminalFacts& facts) {
    ColourChoice choice;
    const std::string_view refusal = "kavro-appgen needs a terminal that can move its cursor; ";
    const std::string_view report = "kavro-appgen --terminal-report tells what it found";
    if (facts.term.empty()) {
        choice.refusal = std::string(refusal) + "TERM is not set (" + std::string(report) + ").";
        return choice;
    }
    if (facts.term == "dumb") {
        choice.refusal = std::string(refusal) + "TERM is dumb (" + std::string(report) + ").";
        return choice;
    }
    const Setting setting = read_setting(facts.forced);
    // A terminal terminfo does not know will do if it answered; one whose entry cannot
    // address the cursor will not. Either way the user may say which colours to use. A
    // virtual console is the Linux console, which is not asked, whatever TERM says.
    const bool usable = facts.terminfo_found ? facts.addresses_cursor
                                             : facts.answers.answered || facts.virtual_console;
    if (!usable && setting.colours.empty()) {
        const std::string why = facts.terminfo_found
                                    ? "terminfo says TERM=" + facts.term + " cannot"
                                    : "terminfo knows no such terminal as TERM=" + facts.term;
        choice.refusal = std::string(refusal) + why +
                         " (set KAVRO_TERMINAL to 24bit, 256 or 16 to try anyway; " +
                         std::string(report) + ").";
        return choice;
    }

    if (setting.colours == "24bit") {
        choice.mode = ColourMode::true_colour;
    } else if (setting.colours == "256") {
        choice.mode = ColourMode::xterm_256;
    } else if (setting.colours == "16") {
        choice.mode = ColourMode::ansi_16;
    } else if (same_word(facts.colorterm, "truecolor") || same_word(facts.colorterm, "24bit") ||
               facts.direct_colour || facts.answers.direct_colour ||
               (!known_by_answers(facts.answers).empty() && !facts.inside_screen)) {
        choice.mode = ColourMode::true_colour;
    } else if (facts.colours >= 256) {
        choice.mode = ColourMode::xterm_256;
    }

    // Palette mode where the terminal reported its palette and showed an entry changed,
    // or on the Linux console, which takes palette changes of its own kind but reports
    // nothing.
    const bool wanted = setting.palette != "nopalette";
    const bool forced = setting.palette == "palette";
    if (wanted && is_linux_console(facts) && (facts.virtual_console || forced)) {
        choice.palette = PaletteMode::linux_console;
    } else if (wanted &&
               ((facts.answers.palette_complete() && facts.answers.palette_applies()) || forced)) {
        choice.palette = facts.inside_screen ? PaletteMode::osc4_through_screen : PaletteMode::osc4;
        choice.palette_entries = facts.answers.palette_entries();
    }

    choice.linux_console = is_linux_console(facts);
    const std::string_view charset = facts.charset;
    choice.cp437 = setting.charset == "cp437" ||
                   (setting.charset.empty() && (same_word(charset, "cp437") ||
                                                same_word(charset, "ibm437") || charset == "437"));
    return choice;
}

TerminalFacts read_terminal_facts() {
    TerminalFacts facts;
    facts.term = environment("TERM");
    facts.colorterm = environment("COLORTERM");
    facts.forced = environment("KAVRO_TERMINAL");
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const std::string locale = environment(name);
        if (locale.empty()) continue;
        // language_TERRITORY.CHARSET@modifier
        const std::size_t dot = locale.find('.');
        if (dot != std::string::npos) {
            facts.charset = locale.substr(dot + 1, locale.find('@', dot) - dot - 1);
        }
        break;
    }
    // GNU screen names its session in STY; tmux, which may set TERM=screen too, in TMUX.
    facts.inside_screen = facts.term.rfind("screen", 0) == 0 && !environment("STY").empty() &&
                          environment("TMUX").empty();
    int keyboard_type = 0;
    facts.virtual_console = ioctl(STDOUT_FILENO, KDGKBTYPE, &keyboard_type) == 0;
    int keyboard_mode = 0;
    if (facts.virtual_console && ioctl(STDOUT_FILENO, KDGKBMODE, &keyboard_mode) == 0) {
        facts.console_utf8 = keyboard_mode == K_UNICODE;
    }
    if (facts.term.empty()) return facts;
    int error = 0;
    if (setupterm(facts.term.c_str(), STDOUT_FILENO, &error) != 0 || error != 1) return facts;
    facts.terminfo_found = true;
    char cup[] = "cup", rgb[] = "RGB", tc[] = "Tc", colors[] = "colors";
    const char* address = tigetstr(cup);
    facts.addresses_cursor = address != nullptr && address != reinterpret_cast<char*>(-1);
    facts.direct_colour = tigetflag(rgb) == 1 || tigetflag(tc) == 1;
    facts.colours = tigetnum(colors);
    del_curterm(cur_term);
    return facts;
}

}  // namespace platform
