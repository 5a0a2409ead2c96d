// What --terminal-report prints of what was found and what would be chosen.
#include <gtest/gtest.h>

#include <string>

#include "platform/terminal/terminal_report.h"

namespace {

using platform::TerminalReportFacts;

// The base every test here copies and then bends. The choice is worked out last from r.facts, so a
// test that changes the facts and looks at the choice has to call choose_colours again.
TerminalReportFacts konsole_like() {
    TerminalReportFacts r;
    r.input_is_terminal = r.output_is_terminal = true;
    r.columns = 80, r.rows = 25;
    r.facts.term = "xterm-256color";
    r.facts.colorterm = "truecolor";
    r.facts.charset = "UTF-8";
    r.facts.terminfo_found = r.facts.addresses_cursor = true;
    r.facts.colours = 256;
    r.asked = true;
    r.wait_ns = 1'300'000;
    // Two answers, an rxvt-unicode one ended by an Esc alone, then the attributes.
    r.received = "\x1b]4;1;rgb:b2b2/1818/1818\x07\x1b]4;2;rgb:18/b2/18\x1b\x1b[?62;1;4c";
    auto& a = r.facts.answers;
    a.answered = true;
    a.primary_attributes = "62;1;4";
    a.secondary_attributes = "1;115;0";
    a.palette_known.fill(true);
    // Entry 15 reads back as the same white it had before, so the check colour did not take. That
    // is why the first test expects "changes are not shown" and palette mode off.
    a.palette[15] = {255, 255, 255};
    a.reread_known[15] = true;
    a.reread[15] = {255, 255, 255};
    r.choice = platform::choose_colours(r.facts);
    return r;
}

bool has(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

// The received bytes hold two Escs in a row: the first ends the second answer and the next one
// starts the attributes. The expected text therefore puts one \x1b at the end of a line and the
// other at the start of the line after.
TEST(TerminalReport, TellsWhatWasFoundAskedAndChosen) {
    const std::string text = platform::terminal_report(konsole_like());
    EXPECT_TRUE(has(text, "  TERM: 'xterm-256color'\n")) << text;
    EXPECT_TRUE(has(text, "  KAVRO_TERMINAL: (not set)\n"));
    EXPECT_TRUE(has(text, "  size: 80x25\n"));
    EXPECT_TRUE(has(text, "  the answers took 1.3 ms\n"));
    // One answer a line, shown so that nothing of it acts on the terminal.
    EXPECT_TRUE(has(text,
                    "\n    \\x1b]4;1;rgb:b2b2/1818/1818\\x07\n"
                    "    \\x1b]4;2;rgb:18/b2/18\\x1b\n"
                    "    \\x1b[?62;1;4c\n"))
        << text;
    // Searches the whole report, so a raw Esc in any other line would fail here too.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_TRUE(has(text,
                    "  device attributes: 62;1;4\n  secondary device attributes: 1;115;0\n"
                    "  known by its answers as a 24-bit terminal: no\n"));
    EXPECT_TRUE(has(text, "read back as #ffffff: changes are not shown\n")) << text;
    EXPECT_TRUE(has(text, "  colours: 24-bit\n  palette mode: off\n  characters: UTF-8\n"));
}

TEST(TerminalReport, SaysHowAFramesPaletteEntriesGo) {
    // As st answers the palette check: 15 and 14 read back as set, 13 as it was.
    TerminalReportFacts st = konsole_like();
    auto& a = st.facts.answers;
    // This time the reread differs from the white in a.palette[15], which stands for a terminal
    // that shows palette changes.
    a.reread[15] = platform::palette_check_colour(a.palette[15]);
    a.palette[14] = {0, 255, 255};
    a.reread_known[14] = true;
    // The check colour moves each channel by 8: 0, 255, 255 becomes 8, 247, 247, the #08f7f7
    // expected below.
    a.reread[14] = platform::palette_check_colour(a.palette[14]);
    a.palette[13] = {255, 0, 255};
    a.reread_known[13] = true;
    // Entry 13 keeps its old colour although it was set in the same OSC 4 as 14. Only the first of
    // the two took, so the report must choose an OSC 4 for each entry.
    a.reread[13] = a.palette[13];
    // The rereads changed after konsole_like made its choice, so it is made again.
    st.choice = platform::choose_colours(st.facts);
    const std::string text = platform::terminal_report(st);
    EXPECT_TRUE(has(text,
                    "  palette entries 14 and 13 set in one OSC 4 as #RRGGBB: 14 read back "
                    "as #08f7f7, 13 read back as #ff00ff (unchanged)\n"))
        << text;
    EXPECT_TRUE(has(text,
                    "  palette mode: on, the 16 entries set by OSC 4\n"
                    "  palette entries: each in an OSC 4 of its own, as #RRGGBB\n"));
}

TEST(TerminalReport, NamesATerminalKnownByItsAnswers) {
    TerminalReportFacts zutty = konsole_like();
    // With COLORTERM gone and terminfo giving 256 colours, the 24-bit result has to come from the
    // two attribute answers.
    zutty.facts.colorterm.clear();
    zutty.facts.answers.primary_attributes = "64;1;9;15;21;22";
    zutty.facts.answers.secondary_attributes = "64;0;0";
    zutty.choice = platform::choose_colours(zutty.facts);
    const std::string text = platform::terminal_report(zutty);
    EXPECT_TRUE(has(text, "  known by its answers as a 24-bit terminal: zutty\n")) << text;
    EXPECT_TRUE(has(text, "  colours: 24-bit\n"));
}

TEST(TerminalReport, SaysWhyARunWouldBeRefused) {
    TerminalReportFacts silent = konsole_like();
    // Empties the answers and the terminfo findings as well, but asked stays true: the terminal
    // was asked and said nothing until the wait of 400 ms ran out.
    silent.facts = {};
    silent.facts.term = "no-such-terminal";
    silent.received.clear();
    silent.wait_ns = 400'000'000;
    silent.choice = platform::choose_colours(silent.facts);
    const std::string text = platform::terminal_report(silent);
    EXPECT_TRUE(has(text, "  terminfo: no entry for TERM\n")) << text;
    EXPECT_TRUE(has(text, "(the wait's end: no device attributes came)")) << text;
    EXPECT_TRUE(has(text, "  received, 0 bytes\n"));
    // Compared with the refusal held in the choice, so its wording can change without touching
    // this test.
    EXPECT_TRUE(has(text, "a run would be refused with\n  " + silent.choice.refusal + "\n"));

    TerminalReportFacts small = konsole_like();
    // The size is not part of the facts given to choose_colours and the choice is left as it was,
    // so this refusal must come from terminal_report itself.
    small.columns = 70, small.rows = 20;
    EXPECT_TRUE(has(platform::terminal_report(small), "at least 80x25; this one is 70x20."));

    TerminalReportFacts not_asked = konsole_like();
    not_asked.asked = false;
    not_asked.facts.answers = {};
    EXPECT_TRUE(has(platform::terminal_report(not_asked), "  nothing: a terminal of this kind"));
}

}  // namespace
