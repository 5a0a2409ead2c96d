#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fade_step.h"
#include "platform/machine/cp437.h"
#include "platform/terminal/colour_tables.h"
#include "platform/terminal/terminal_presenter.h"
#include "terminal_model.h"

namespace {

// What the terminal model refuses fails the test that fed it.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

[[noreturn]] void terminal_model::refused(const char* what, const char* condition, const char* file,
                                          int line) {
    throw Refused(std::string(what) + " (" + condition + ") at " + file + ":" +
                  std::to_string(line));
}

namespace {

using platform::Adapter;
using platform::ColourMode;
using platform::Rgb8;
using platform::TerminalPresenter;

struct TerminalModel : terminal_model::TerminalModel {
    // A blank shows neither its foreground nor its blinking.
    void expect_shows(const Adapter& a, ColourMode mode,
                      platform::PaletteMode palette_mode = platform::PaletteMode::off) {
        int wrong = 0;
        for (int r = 1; r <= platform::screen_rows; ++r) {
            for (int c = 1; c <= platform::screen_columns; ++c) {
                Cell want = expected(a, c, r, mode, palette_mode, cp437);
                Cell have = shown(c, r);
                if (blank(want.glyph)) {
                    have.foreground = want.foreground;
                    have.blink = want.blink;
                }
                if (!(want == have) && ++wrong <= 5) {
                    ADD_FAILURE() << "cell " << c << "," << r << " shows glyph " << int(have.glyph)
                                  << " fg " << have.foreground << " bg " << have.background
                                  << "; wanted " << int(want.glyph) << " fg " << want.foreground
                                  << " bg " << want.background;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(column, a.cursor_column);
        EXPECT_EQ(row, a.cursor_row);
    }
};

// Every code in a few colours, some blinking, over the whole screen.
Adapter busy_screen() {
    Adapter a;
    for (int i = 0; i < platform::text_memory_bytes; i += 2) {
        a.text[i] = static_cast<std::uint8_t>(i / 2);
        a.text[i + 1] = static_cast<std::uint8_t>((i / 2) * 37 + (i / 160));
    }
    a.cursor_column = 17;
    a.cursor_row = 9;
    return a;
}

}  // namespace

namespace platform {
void PrintTo(ColourMode mode, std::ostream* os) {
    *os << (mode == ColourMode::true_colour ? "true colour"
            : mode == ColourMode::xterm_256 ? "xterm 256"
                                            : "ansi 16");
}
}  // namespace platform

namespace {

class PresenterInMode : public testing::TestWithParam<ColourMode> {};

INSTANTIATE_TEST_SUITE_P(Colours, PresenterInMode,
                         testing::Values(ColourMode::true_colour, ColourMode::xterm_256,
                                         ColourMode::ansi_16),
                         [](const auto& info) {
                             return info.param == ColourMode::true_colour ? "true_colour"
                                    : info.param == ColourMode::xterm_256 ? "xterm_256"
                                                                          : "ansi_16";
                         });

TEST_P(PresenterInMode, FirstFramePaintsEveryCellWithGlyphsNeverControlCodes) {
    TerminalPresenter presenter(GetParam());
    TerminalModel terminal;
    // What the terminal showed before: anything.
    for (auto& c : terminal.cells) c = {U'#', 0x123456, 0x654321, true};
    const Adapter a = busy_screen();
    terminal.feed(presenter.compose(a));
    terminal.expect_shows(a, GetParam());
    EXPECT_EQ(terminal.cells_written, platform::screen_columns * platform::screen_rows);
    for (int c = 81; c <= terminal_model::model_columns; ++c)
        EXPECT_EQ(terminal.at(c, 1).glyph, U' ');
}

TEST_P(PresenterInMode, UnchangedScreenSendsNothing) {
    TerminalPresenter presenter(GetParam());
    const Adapter a = busy_screen();
    EXPECT_FALSE(presenter.compose(a).empty());
    EXPECT_TRUE(presenter.compose(a).empty());
}

TEST_P(PresenterInMode, SendsOnlyChangedCellsWithFewMovesAndColours) {
    TerminalPresenter presenter(GetParam());
    TerminalModel terminal;
    Adapter a = busy_screen();
    terminal.feed(presenter.compose(a));

    // A word in one colour on row 5, a cell further along it, a cell on row 20; the
    // cursor stays put.
    for (int c = 11; c <= 20; ++c) {
        a.text[4 * 160 + (c - 1) * 2] = 'A' + c;
        a.text[4 * 160 + (c - 1) * 2 + 1] = 0x1E;
    }
    a.text[4 * 160 + 24 * 2] = 'y';
    a.text[19 * 160 + 40 * 2] = 'z';
    terminal.feed(presenter.compose(a));
    terminal.expect_shows(a, GetParam());
    EXPECT_EQ(terminal.cells_written, 12);
    // To the word, on to the next cell, to row 20, back to the cursor.
    EXPECT_EQ(terminal.cursor_moves, 4);
    EXPECT_LE(terminal.pen_changes, 3);
}

TEST_P(PresenterInMode, PaletteChangeResendsTheCellsShowingThatColour) {
    TerminalPresenter presenter(GetParam());
    TerminalModel terminal;
    Adapter a;
    // Register 4 as the foreground of letters and of blanks, and as a background.
    auto put = [&](int c, int r, std::uint8_t ch, std::uint8_t attr) {
        a.text[(r - 1) * 160 + (c - 1) * 2] = ch;
        a.text[(r - 1) * 160 + (c - 1) * 2 + 1] = attr;
    };
    put(1, 2, 'x', 0x04);
    put(2, 2, 'y', 0x14);
    put(3, 2, ' ', 0x04);
    put(4, 2, ' ', 0x41);
    put(5, 2, 'q', 0x12);
    terminal.feed(presenter.compose(a));

    a.dac[a.palette_registers[4]] = {63, 40, 10};
    terminal.feed(presenter.compose(a));
    terminal.expect_shows(a, GetParam());
    // The two letters in colour 4 and the blank on it; not the blank whose foreground is 4.
    EXPECT_EQ(terminal.cells_written, 3);
}

TEST_P(PresenterInMode, RepaintAllClearsAndPaintsAgain) {
    TerminalPresenter presenter(GetParam());
    TerminalModel terminal;
    const Adapter a = busy_screen();
    terminal.feed(presenter.compose(a));
    // A resize has reflowed the terminal.
    for (auto& c : terminal.cells) c = {U'~', -1, -1, false};
    presenter.repaint_all();
    terminal.feed(presenter.compose(a));
    terminal.expect_shows(a, GetParam());
}

struct CursorCase {
    std::uint8_t start, end;
    bool visible;
    int style;  // DECSCUSR: blinking block 1, blinking underline 3
};

TEST(TerminalPresenter, CursorFollowsTheCursorLines) {
    const CursorCase cases[] = {{6, 7, true, 3},
                                {0, 7, true, 1},
                                {0x20, 0x20, false, 0},
                                {7, 6, false, 0},
                                {6, 7, true, 3}};
    TerminalPresenter presenter(ColourMode::true_colour);
    TerminalModel terminal;
    Adapter a;
    for (const CursorCase& c : cases) {
        a.cursor_start = c.start;
        a.cursor_end = c.end;
        ++a.cursor_column;
        terminal.feed(presenter.compose(a));
        EXPECT_EQ(terminal.cursor_visible, c.visible) << int(c.start) << "-" << int(c.end);
        if (c.visible) {
            EXPECT_EQ(terminal.cursor_style, c.style) << int(c.start);
        }
        EXPECT_EQ(terminal.column, a.cursor_column);
    }
}

TEST(TerminalPresenter, XtermColoursKeepTheirHueThroughEveryStepOfAFade) {
    // The well-known corners of the cube and ends of the grey ramp.
    EXPECT_EQ(platform::xterm_colour(16), (Rgb8{0, 0, 0}));
    EXPECT_EQ(platform::xterm_colour(196), (Rgb8{255, 0, 0}));
    EXPECT_EQ(platform::xterm_colour(67), (Rgb8{95, 135, 175}));
    EXPECT_EQ(platform::xterm_colour(231), (Rgb8{255, 255, 255}));
    EXPECT_EQ(platform::xterm_colour(232), (Rgb8{8, 8, 8}));
    EXPECT_EQ(platform::xterm_colour(255), (Rgb8{238, 238, 238}));
    // OKLab's published values for white and red.
    const platform::Oklab white = platform::to_oklab({255, 255, 255});
    const platform::Oklab red = platform::to_oklab({255, 0, 0});
    EXPECT_NEAR(white.L, 1.0, 1e-4);
    EXPECT_NEAR(white.a, 0.0, 1e-4);
    EXPECT_NEAR(red.L, 0.62796, 1e-4);
    EXPECT_NEAR(red.a, 0.22486, 1e-4);
    EXPECT_NEAR(red.b, 0.12585, 1e-4);
    // Each fixed colour is its own nearest.
    for (int i = 16; i < 256; ++i) {
        EXPECT_EQ(platform::nearest_xterm_colour(platform::xterm_colour(i)), i);
    }

    // Every step of an 87-step fade from black to each of the 15 colours of the standard
    // palette: a coloured step gets black or its own hue, never a grey; a grey a grey.
    const Adapter standard;
    int coloured_steps = 0, black_steps = 0;
    for (int reg = 1; reg < 16; ++reg) {
        const platform::Rgb6 target = standard.colour_of_register(reg);
        SCOPED_TRACE(reg);
        for (int k = 1; k <= 87; ++k) {
            const platform::Rgb6 step{static_cast<std::uint8_t>(target.red * k / 87),
                                      static_cast<std::uint8_t>(target.green * k / 87),
                                      static_cast<std::uint8_t>(target.blue * k / 87)};
            const platform::Oklab want = platform::to_oklab(platform::to_rgb8(step));
            const int chosen = platform::nearest_xterm_colour(platform::to_rgb8(step));
            const platform::Oklab have = platform::to_oklab(platform::xterm_colour(chosen));
            if (!platform::has_hue(want)) {
                EXPECT_FALSE(platform::has_hue(have)) << "step " << k << " of a grey got a hue";
                continue;
            }
            ++coloured_steps;
            if (chosen == 16) {
                ++black_steps;
                continue;
            }
            EXPECT_TRUE(platform::has_hue(have)) << "step " << k << " turned grey: " << chosen;
            EXPECT_LE(platform::hue_difference_degrees(want, have), 25.0)
                << "step " << k << " changed hue: " << chosen;
        }
        // The end of the fade is the colour itself, near enough.
        const platform::Oklab full = platform::to_oklab(platform::to_rgb8(target));
        const platform::Oklab got = platform::to_oklab(
            platform::xterm_colour(platform::nearest_xterm_colour(platform::to_rgb8(target))));
        EXPECT_NEAR(got.L, full.L, 0.06);
    }
    // Only the darkest steps, below the cube's darkest colours, go to black.
    EXPECT_LT(black_steps * 4, coloured_steps);
}

}  // namespace

namespace {

using platform::PaletteMode;

class PresenterInPaletteMode : public testing::TestWithParam<PaletteMode> {};

INSTANTIATE_TEST_SUITE_P(Palettes, PresenterInPaletteMode,
                         testing::Values(PaletteMode::osc4, PaletteMode::linux_console),
                         [](const auto& info) {
                             return info.param == PaletteMode::osc4 ? "osc4" : "linux_console";
                         });

TEST(TerminalPresenter, TheTablesBuiltWithTheProgramHoldEveryDacColoursMatches) {
    // A fade looks its colours up in the tables tools/colour_tables.cpp made: each entry
    // must be what the matching itself gives for that colour as the DAC shows it.
    int wrong = 0;
    for (int i = 0; i < platform::dac_colours; ++i) {
        const platform::Rgb6 dac{static_cast<std::uint8_t>(i >> 12),
                                 static_cast<std::uint8_t>((i >> 6) & 63),
                                 static_cast<std::uint8_t>(i & 63)};
        ASSERT_EQ(platform::dac_colour_index(dac), i);
        const Rgb8 shown = platform::to_rgb8(dac);
        const int both = platform::ansi_colours_of_dac[i];
        wrong += platform::xterm_colour_of_dac[i] != platform::nearest_xterm_colour(shown);
        wrong += (both & 15) != platform::nearest_ansi_colour(shown, 16);
        wrong += (both >> 4) != platform::nearest_ansi_colour(shown, 8);
    }
    EXPECT_EQ(wrong, 0);
}

TEST_P(PresenterInPaletteMode, AFadeFrameIsTheChangedPaletteEntriesAlone) {
    TerminalPresenter presenter(ColourMode::true_colour, GetParam());
    TerminalModel terminal;
    Adapter a = busy_screen();
    terminal.feed(presenter.compose(a));
    EXPECT_EQ(terminal.palette_sets, 16);
    EXPECT_EQ(terminal.cells_written, platform::screen_columns * platform::screen_rows);
    terminal.expect_shows(a, ColourMode::true_colour, GetParam());

    std::size_t largest = 0;
    for (int step = 1; step <= 87; ++step) {
        fade_step(a, step, 87);
        const std::string_view frame = presenter.compose(a);
        terminal.feed(frame);
        SCOPED_TRACE(step);
        EXPECT_EQ(terminal.cells_written, 0);
        EXPECT_EQ(terminal.cursor_moves, 0);
        EXPECT_EQ(terminal.pen_changes, 0);
        EXPECT_EQ(frame.find("\x1b[?2026"), std::string_view::npos);
        EXPECT_LE(terminal.palette_sets, 15);  // black stays black
        // xterm shows OSC 4 entries only once a byte follows them: a NUL ends the frame.
        if (!frame.empty()) {
            const bool osc4 = GetParam() == PaletteMode::osc4;
            EXPECT_EQ(frame.back() == '\0', osc4);
            EXPECT_EQ(terminal.nuls_after_palette, osc4 ? 1 : 0);
        }
        terminal.expect_shows(a, ColourMode::true_colour, GetParam());
        largest = std::max(largest, frame.size());
    }
    EXPECT_GT(largest, 0u);
    EXPECT_LT(largest, 400u);
    // Only the entries that changed: one register moved.
    a.dac[a.palette_registers[9]] = {10, 20, 30};
    terminal.feed(presenter.compose(a));
    EXPECT_EQ(terminal.palette_sets, 1);
    EXPECT_TRUE(presenter.compose(a).empty());
}

TEST(PresenterPaletteEntries, AColourOnlyFrameIsItsEntriesInTheFormTheTerminalTakes) {
    // A fade step that moves two registers, 4 (VGA red, ANSI entry 1) and 9 (light blue,
    // ANSI entry 12), as the program's fade writes them on its frame clock.
    using platform::PaletteEntries;
    struct Case {
        const char* name;
        PaletteMode mode;
        PaletteEntries entries;
        std::string_view bytes;
    };
    const Case cases[] = {
        {"each as rgb:, ST, and xterm's NUL", PaletteMode::osc4, PaletteEntries::one_each_rgb,
         std::string_view("\x1b]4;1;rgb:ff/00/55\x1b\\\x1b]4;12;rgb:28/51/79\x1b\\\0", 42)},
        {"each as #RRGGBB, BEL (st)", PaletteMode::osc4, PaletteEntries::one_each_hash,
         std::string_view("\x1b]4;1;#ff0055\a\x1b]4;12;#285179\a\0", 30)},
        {"all in one OSC 4", PaletteMode::osc4, PaletteEntries::all_in_one,
         std::string_view("\x1b]4;1;#ff0055;12;#285179\a\0", 26)},
        {"all in one, through screen's DCS", PaletteMode::osc4_through_screen,
         PaletteEntries::all_in_one, "\x1bP\x1b]4;1;#ff0055;12;#285179\a\x1b[?2026l\x1b\\"},
        {"each as rgb: through screen", PaletteMode::osc4_through_screen,
         PaletteEntries::one_each_rgb,
         "\x1bP\x1b]4;1;rgb:ff/00/55\a\x1b]4;12;rgb:28/51/79\a\x1b[?2026l\x1b\\"},
        {"the Linux console's own, whatever OSC 4 would take", PaletteMode::linux_console,
         PaletteEntries::all_in_one, "\x1b]P1ff0055\x1b]Pc285179"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalPresenter presenter(ColourMode::ansi_16, c.mode);
        presenter.set_palette_entries(c.entries);
        TerminalModel terminal;
        Adapter a = busy_screen();
        presenter.compose(a);
        a.dac[a.palette_registers[4]] = {63, 0, 21};
        a.dac[a.palette_registers[9]] = {10, 20, 30};
        const std::string_view frame = presenter.compose(a);
        EXPECT_EQ(frame, c.bytes);
        if (c.mode != PaletteMode::osc4_through_screen) {
            terminal.feed(frame);
            EXPECT_EQ(terminal.palette_sets, 2);
        }
        // A step that changes nothing shown sends nothing.
        EXPECT_TRUE(presenter.compose(a).empty());
    }
}

// The most entries any one OSC 4 of bytes carries.
int most_entries_in_one_osc4(std::string_view bytes) {
    int most = 0;
    for (std::size_t at = bytes.find("\x1b]4;"); at != std::string_view::npos;
         at = bytes.find("\x1b]4;", at + 1)) {
        const std::size_t end = bytes.find_first_of("\a\x1b", at + 1);
        const std::string_view osc = bytes.substr(at, end - at);
        most = std::max(most, static_cast<int>(std::count(osc.begin(), osc.end(), ';') / 2));
    }
    return most;
}

TEST(PresenterPaletteEntries, AFadeInOneOsc4AFrameCostsLeastAndShowsTheSame) {
    // An 87-step fade of every colour, in each OSC 4 form: the same entries reach the
    // terminal at every step; one OSC 4 a frame sends the fewest bytes, and no OSC 4 more
    // entries than alacritty takes.
    using platform::PaletteEntries;
    std::size_t bytes[3] = {};
    const PaletteEntries forms[] = {PaletteEntries::one_each_rgb, PaletteEntries::one_each_hash,
                                    PaletteEntries::all_in_one};
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        TerminalPresenter presenter(ColourMode::true_colour, PaletteMode::osc4);
        presenter.set_palette_entries(forms[f]);
        TerminalModel terminal;
        Adapter a = busy_screen();
        const std::string_view first = presenter.compose(a);
        EXPECT_EQ(most_entries_in_one_osc4(first),
                  forms[f] == PaletteEntries::all_in_one ? platform::osc4_entries_most : 1);
        terminal.feed(first);
        EXPECT_EQ(terminal.palette_sets, 16);
        for (int step = 1; step <= 87; ++step) {
            fade_step(a, step, 87);
            const std::string_view frame = presenter.compose(a);
            EXPECT_LE(most_entries_in_one_osc4(frame), platform::osc4_entries_most);
            terminal.feed(frame);
            EXPECT_EQ(terminal.cells_written + terminal.cursor_moves + terminal.pen_changes, 0);
            terminal.expect_shows(a, ColourMode::true_colour, PaletteMode::osc4);
            bytes[f] += frame.size();
        }
    }
    EXPECT_LT(bytes[1], bytes[0]);
    EXPECT_LT(bytes[2], bytes[1]);
}

TEST(PresenterThroughScreen, PaletteEntriesGoInOneDcsForTheTerminalScreenRunsIn) {
    TerminalPresenter presenter(ColourMode::ansi_16, PaletteMode::osc4_through_screen);
    Adapter a = busy_screen();
    const std::string first(presenter.compose(a));
    // The entries, each OSC 4 ended by BEL, in one DCS before the cells.
    const std::size_t open = first.find("\x1bP\x1b]4;");
    ASSERT_NE(open, std::string::npos);
    // xterm applies the entries only once a later sequence comes: one ends the DCS.
    const std::size_t close = first.find("\x1b[?2026l\x1b\\", open);
    ASSERT_NE(close, std::string::npos);
    const std::string inside = first.substr(open + 2, close - open - 2);
    int entries = 0;
    for (std::size_t at = inside.find("\x1b]4;"); at != std::string::npos;
         at = inside.find("\x1b]4;", at + 1)) {
        ++entries;
        EXPECT_NE(inside.find('\a', at), std::string::npos);
    }
    EXPECT_EQ(entries, 16);
    EXPECT_EQ(std::count(inside.begin(), inside.end(), '\a'), 16);
    EXPECT_EQ(inside.find("\x1b\\"), std::string::npos);

    // A fade step: one DCS of the entries alone, nothing outside it.
    a.dac[a.palette_registers[9]] = {10, 20, 30};
    EXPECT_EQ(presenter.compose(a), "\x1bP\x1b]4;12;rgb:28/51/79\a\x1b[?2026l\x1b\\");
    EXPECT_TRUE(presenter.compose(a).empty());

    // The terminal's palette back, through screen too.
    std::array<bool, 16> known{};
    std::array<platform::Rgb8, 16> palette{};
    known[1] = true;
    palette[1] = {205, 0, 0};
    EXPECT_EQ(platform::palette_restore_sequence(PaletteMode::osc4_through_screen, known, palette),
              "\x1bP\x1b]104\a\x1b]4;1;rgb:cd/00/00\a\x1b[?2026l\x1b\\");
}

TEST(PresenterBackground, EveryFullPaintInOsc4ModeSetsTheDefaultBackgroundBlackFirst) {
    const std::string black = "\x1b]11;rgb:00/00/00\x1b\\";
    for (const PaletteMode mode : {PaletteMode::off, PaletteMode::osc4, PaletteMode::linux_console,
                                   PaletteMode::osc4_through_screen}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TerminalPresenter presenter(ColourMode::true_colour, mode);
        presenter.set_black_background(true);
        Adapter a = busy_screen();
        const std::string first(presenter.compose(a));
        const std::size_t clear = first.find("\x1b[2J");
        ASSERT_NE(clear, std::string::npos);
        const std::size_t set = first.find(mode == PaletteMode::osc4_through_screen
                                               ? std::string("\x1bP\x1b]11;rgb:00/00/00\a")
                                               : black);
        const bool by_osc4 = mode == PaletteMode::osc4 || mode == PaletteMode::osc4_through_screen;
        EXPECT_EQ(set != std::string::npos, by_osc4);
        if (by_osc4) {
            EXPECT_LT(set, clear);
        }
        // Not in the frames between, and again after a resize's full paint.
        a.dac[a.palette_registers[9]] = {10, 20, 30};
        EXPECT_EQ(std::string(presenter.compose(a)).find("\x1b]11;"), std::string::npos);
        presenter.repaint_all();
        EXPECT_EQ(std::string(presenter.compose(a)).find("\x1b]11;") != std::string::npos, by_osc4);
    }
    EXPECT_EQ(platform::background_restore_sequence(PaletteMode::osc4, {255, 255, 255}),
              "\x1b]111\x1b\\\x1b]11;rgb:ff/ff/ff\x1b\\");
    EXPECT_EQ(platform::background_restore_sequence(PaletteMode::osc4_through_screen, {0, 0, 0}),
              "\x1bP\x1b]111\a\x1b]11;rgb:00/00/00\a\x1b[?2026l\x1b\\");
    EXPECT_TRUE(platform::background_restore_sequence(PaletteMode::off, {1, 2, 3}).empty());
}

TEST_P(PresenterInPaletteMode, CellsAndPaletteChangedTogetherGoOutInOneSynchronizedFrame) {
    TerminalPresenter presenter(ColourMode::ansi_16, GetParam());
    TerminalModel terminal;
    Adapter a;
    terminal.feed(presenter.compose(a));
    // A blank screen shows black alone: one entry; on the Linux console, whose blanks
    // keep their foreground (the cursor shows in it), light grey's too.
    const int blank_foregrounds = GetParam() == PaletteMode::linux_console ? 1 : 0;
    EXPECT_EQ(terminal.palette_sets, 1 + blank_foregrounds);
    a.text[0] = 'K';
    a.text[1] = 0x1C;  // light red on blue
    a.dac[a.palette_registers[12]] = {63, 0, 32};
    const std::string_view frame = presenter.compose(a);
    EXPECT_EQ(frame.substr(0, 8), "\x1b[?2026h");
    terminal.feed(frame);
    // The two entries the new cell brings into use go with it.
    EXPECT_EQ(terminal.palette_sets, 2);
    EXPECT_EQ(terminal.cells_written, 1);
    terminal.expect_shows(a, ColourMode::ansi_16, GetParam());

    // Entries out of sight are not sent when they change, but when a cell uses them.
    a.dac[a.palette_registers[14]] = {10, 63, 10};
    EXPECT_TRUE(presenter.compose(a).empty());
    a.text[2] = 'L';
    a.text[3] = 0x0E;
    terminal.feed(presenter.compose(a));
    EXPECT_EQ(terminal.palette_sets, 1);
    terminal.expect_shows(a, ColourMode::ansi_16, GetParam());

    // After a resize everything goes again, the palette in use too.
    presenter.repaint_all();
    terminal.feed(presenter.compose(a));
    EXPECT_EQ(terminal.palette_sets, 4 + blank_foregrounds);
    terminal.expect_shows(a, ColourMode::ansi_16, GetParam());
}

TEST_P(PresenterInPaletteMode, TheTerminalGetsItsOwnPaletteBack) {
    TerminalPresenter presenter(ColourMode::true_colour, GetParam());
    TerminalModel terminal;
    // A theme of the terminal's own, as it reported it (entries 0 to 15).
    std::array<bool, 16> known{};
    std::array<Rgb8, 16> reported{};
    for (int i = 0; i < 16; ++i) {
        known[i] = true;
        reported[i] = {static_cast<std::uint8_t>(i * 16), 100, static_cast<std::uint8_t>(200 - i)};
        terminal.theme[i] = TerminalModel::rgb(reported[i]);
    }
    terminal.palette = terminal.theme;
    Adapter a = busy_screen();
    terminal.feed(presenter.compose(a));
    fade_step(a, 40, 87);
    terminal.feed(presenter.compose(a));
    EXPECT_NE(terminal.palette, terminal.theme);

    terminal.feed(platform::palette_restore_sequence(GetParam(), known, reported) +
                  std::string(platform::terminal_restore_sequence));
    EXPECT_EQ(terminal.palette, terminal.theme);
    EXPECT_EQ(terminal.palette_resets, 1);
    // Where the terminal reported nothing, its defaults.
    terminal.feed(presenter.compose(a));
    terminal.feed(platform::palette_restore_sequence(GetParam(), {}, {}));
    EXPECT_EQ(terminal.palette, terminal.theme);
    EXPECT_TRUE(platform::palette_restore_sequence(PaletteMode::off, known, reported).empty());
}

TEST(TerminalPresenter, Cp437OutputSendsEachCellAsItsByteNeverAControlCode) {
    TerminalPresenter presenter(ColourMode::ansi_16, PaletteMode::off, true);
    Adapter a;
    const std::uint8_t row[] = {'K', 0xB0, 0xDB, 0x01, 0x10, 0x7F, 0xFA, 0x00, 0xFF};
    for (std::size_t i = 0; i < sizeof row; ++i) {
        a.text[2 * i] = row[i];
        a.text[2 * i + 1] = 0x0A;  // light green on black
    }
    a.cursor_start = 0x20;  // hidden
    const std::string frame(presenter.compose(a));
    // Synchronized output, default colours for the clear, then row 1 byte for byte: the
    // code page's own bytes, look-alikes for the codes of controls, and the rest of the
    // row as blanks in light grey on black; and the other rows, all blanks.
    const std::string row_one =
        "\x1b[?2026h\x1b[0m\x1b[H\x1b[2J\x1b[92;40mK\xb0\xdbo>^\xfa \xff" + std::string(71, ' ');
    EXPECT_EQ(frame.substr(0, row_one.size()), row_one);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const auto b = static_cast<unsigned char>(frame[i]);
        if (b == 0x1b) continue;
        EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "control byte " << int(b) << " at " << i;
    }

    // Every code, read back by a terminal that speaks code page 437.
    TerminalPresenter busy(ColourMode::xterm_256, PaletteMode::off, true);
    TerminalModel terminal;
    terminal.cp437 = true;
    const Adapter screen = busy_screen();
    terminal.feed(busy.compose(screen));
    terminal.expect_shows(screen, ColourMode::xterm_256);
    for (int code = 32; code < 256; ++code) {
        if (code != 127) {
            EXPECT_EQ(platform::cp437_output_byte(code), code);
        }
    }
}

// The Linux console: its text memory is the VGA's, so each cell's attribute as the console
// stores it must be the adapter's, whatever the pen carried from the cells before.
struct ConsoleModel : TerminalModel {
    ConsoleModel() { linux_console = true; }
    // The VGA attribute the console keeps for a cell: its colours back in VGA order.
    int attribute(int c, int r) {
        const Cell& cell = at(c, r);
        const int foreground = cell.foreground - palette_reference;
        const int background = cell.background - palette_reference;
        return platform::ansi_index_of_attribute_colour(foreground) |
               platform::ansi_index_of_attribute_colour(background) << 4 | (cell.blink ? 0x80 : 0);
    }
};

TEST(LinuxConsole, EveryCellKeepsTheAdaptersAttributeWithNoBoldLeftOn) {
    // In palette mode every cell, blanks too; in 16 colours (TERM=linux off a virtual
    // console) the cells with a glyph.
    for (const PaletteMode mode : {PaletteMode::linux_console, PaletteMode::off}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const bool blanks_too = mode == PaletteMode::linux_console;
        TerminalPresenter presenter(ColourMode::ansi_16, mode, false, true);
        ConsoleModel console;
        Adapter a = busy_screen();
        // Blanks of every attribute after bright and dark glyphs, no blink.
        for (int i = 0; i < 256; ++i) {
            a.text[2 * (1200 + 2 * i)] = ' ';
            a.text[2 * (1200 + 2 * i) + 1] = static_cast<std::uint8_t>(i & 0x7F);
            a.text[2 * (1200 + 2 * i + 1) + 1] &= 0x7F;
        }
        auto expect_attributes = [&] {
            int wrong = 0;
            for (int r = 1; r <= platform::screen_rows; ++r) {
                for (int c = 1; c <= platform::screen_columns; ++c) {
                    const std::uint8_t code = a.text[(r - 1) * 160 + (c - 1) * 2];
                    if (!blanks_too && TerminalModel::blank(platform::cp437_glyphs[code])) {
                        continue;
                    }
                    const int want = a.text[(r - 1) * 160 + (c - 1) * 2 + 1];
                    if (console.attribute(c, r) != want && ++wrong <= 5) {
                        ADD_FAILURE() << "cell " << c << "," << r << " attribute " << std::hex
                                      << console.attribute(c, r) << ", wanted " << want;
                    }
                }
            }
            EXPECT_EQ(wrong, 0);
        };
        console.feed(presenter.compose(a));
        expect_attributes();
        // The next frame's first cell dark after a frame that ended bright.
        a.text[1] = 0x0F;
        a.text[3] = 0x07;
        a.text[3998 + 1] = 0x0E;
        console.feed(presenter.compose(a));
        a.text[3] = 0x01;
        console.feed(presenter.compose(a));
        expect_attributes();
    }
}

TEST(LinuxConsole, CursorShapesAreTheConsolesOwnSizes) {
    struct Case {
        std::uint8_t start, end;
        bool visible;
        int size;  // CSI ? n c: the whole cell 6, the underline 2
    };
    const Case cases[] = {
        {0, 7, true, 6}, {6, 7, true, 2}, {0x20, 0x20, false, 2}, {0, 7, true, 6}};
    TerminalPresenter presenter(ColourMode::ansi_16, PaletteMode::linux_console, false, true);
    ConsoleModel console;
    Adapter a;
    for (const Case& c : cases) {
        a.cursor_start = c.start;
        a.cursor_end = c.end;
        console.feed(presenter.compose(a));
        EXPECT_EQ(console.cursor_visible, c.visible) << int(c.start);
        EXPECT_EQ(console.cursor_size, c.size) << int(c.start);
    }
    std::string restore(platform::terminal_restore_sequence);
    platform::append_linux_console_restore(restore, false, true);
    console.feed(restore);
    EXPECT_EQ(console.cursor_size, 0);
    EXPECT_TRUE(console.cursor_visible);
}

TEST(LinuxConsole, Cp437BytesGoThroughTheConsolesCp437MapAndItsCharacterSetComesBack) {
    // The console in UTF-8 before the run, and in 8 bits.
    for (const bool console_utf8 : {true, false}) {
        SCOPED_TRACE(console_utf8);
        TerminalPresenter presenter(ColourMode::ansi_16, PaletteMode::linux_console, true, true);
        ConsoleModel console;
        console.utf8 = console_utf8;
        const Adapter a = busy_screen();
        console.feed(presenter.compose(a));
        EXPECT_TRUE(console.cp437);
        for (int c = 1; c <= platform::screen_columns; ++c) {
            const std::uint8_t code = a.text[8 * 160 + (c - 1) * 2];
            ASSERT_EQ(console.at(c, 9).glyph,
                      platform::cp437_glyphs[platform::cp437_output_byte(code)])
                << c;
        }
        std::string restore(platform::terminal_restore_sequence);
        platform::append_linux_console_restore(restore, true, console_utf8);
        console.feed(restore);
        EXPECT_EQ(console.utf8, console_utf8);
        EXPECT_FALSE(console.cp437_map);
        // A stop and a continue: the repaint switches to the map again.
        presenter.repaint_all();
        console.feed(presenter.compose(a));
        EXPECT_TRUE(console.cp437);
    }
    // In UTF-8 no switch is sent.
    TerminalPresenter utf8(ColourMode::ansi_16, PaletteMode::linux_console, false, true);
    EXPECT_EQ(std::string(utf8.compose(busy_screen())).find("\x1b%"), std::string::npos);
}

}  // namespace
