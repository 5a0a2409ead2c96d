#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cp437.h"
#include "platform/terminal_presenter.h"

namespace {

using platform::Adapter;
using platform::ColourMode;
using platform::Rgb8;
using platform::TerminalPresenter;

constexpr int model_columns = 100;  // wider than the screen: wrapping must not be relied on
constexpr int model_rows = 30;

// A terminal that takes only what the presenter may send, and keeps what it shows.
struct TerminalModel {
    struct Cell {
        char32_t glyph = U' ';
        int foreground = -1, background = -1;  // 0xRRGGBB, or -1 for the terminal's own
        bool blink = false;
        bool operator==(const Cell&) const = default;
    };

    std::vector<Cell> cells = std::vector<Cell>(model_columns * model_rows);
    int column = 1, row = 1;
    int pen_foreground = -1, pen_background = -1;
    bool pen_blink = false;
    bool cursor_visible = true;
    int cursor_style = 0;  // DECSCUSR
    bool synchronized = false;
    // Of the last feed.
    int cells_written = 0, cursor_moves = 0, pen_changes = 0;

    Cell& at(int c, int r) { return cells[(r - 1) * model_columns + (c - 1)]; }

    static int rgb(int r, int g, int b) { return (r << 16) | (g << 8) | b; }
    static int rgb(Rgb8 c) { return rgb(c.red, c.green, c.blue); }

    // Reads the SGR colour after 38 or 48 at p[i]; advances i past it.
    static int colour(const std::vector<int>& p, std::size_t& i) {
        if (i + 2 < p.size() && p[i + 1] == 5) {
            const int index = p[i + 2];
            EXPECT_GE(index, 16) << "xterm colours 0-15 follow the theme";
            i += 2;
            return rgb(platform::xterm_colour(index));
        }
        if (i + 4 < p.size() && p[i + 1] == 2) {
            const int value = rgb(p[i + 2], p[i + 3], p[i + 4]);
            i += 4;
            return value;
        }
        ADD_FAILURE() << "bad colour in SGR";
        return -1;
    }

    void sgr(const std::vector<int>& p) {
        ++pen_changes;
        for (std::size_t i = 0; i < p.size(); ++i) {
            switch (p[i]) {
                case 0: pen_foreground = pen_background = -1, pen_blink = false; break;
                case 5: pen_blink = true; break;
                case 25: pen_blink = false; break;
                case 38: pen_foreground = colour(p, i); break;
                case 48: pen_background = colour(p, i); break;
                default: ADD_FAILURE() << "unexpected SGR " << p[i]; break;
            }
        }
    }

    void csi(std::string_view private_marker, const std::vector<int>& p, std::string_view inter,
             char final_byte) {
        auto param = [&](std::size_t i, int fallback) {
            return i < p.size() && p[i] != 0 ? p[i] : fallback;
        };
        if (private_marker == "?" && (final_byte == 'h' || final_byte == 'l')) {
            ASSERT_EQ(p.size(), 1u);
            if (p[0] == 25)
                cursor_visible = final_byte == 'h';
            else if (p[0] == 2026)
                synchronized = final_byte == 'h';
            else
                ADD_FAILURE() << "unexpected mode " << p[0];
            return;
        }
        ASSERT_TRUE(private_marker.empty());
        if (inter == " " && final_byte == 'q') {
            cursor_style = param(0, 0);
            return;
        }
        ASSERT_TRUE(inter.empty());
        switch (final_byte) {
            case 'H': row = param(0, 1), column = param(1, 1), ++cursor_moves; break;
            case 'C': column += param(0, 1), ++cursor_moves; break;
            case 'J':
                ASSERT_EQ(param(0, 0), 2);
                for (Cell& c : cells) c = Cell{' ', pen_foreground, pen_background, false};
                break;
            case 'm': sgr(p.empty() ? std::vector<int>{0} : p); break;
            default: ADD_FAILURE() << "unexpected CSI final " << final_byte; break;
        }
    }

    void glyph(char32_t u) {
        ASSERT_TRUE(synchronized) << "cells go out inside synchronized output";
        ASSERT_LE(column, platform::screen_columns) << "glyph right of the screen";
        ASSERT_LE(row, platform::screen_rows) << "glyph below the screen";
        at(column, row) = {u, pen_foreground, pen_background, pen_blink};
        ++column;
        ++cells_written;
    }

    void feed(std::string_view bytes) {
        cells_written = cursor_moves = pen_changes = 0;
        std::size_t i = 0;
        while (i < bytes.size()) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (b == 0x1B) {
                ASSERT_LT(i + 1, bytes.size());
                ASSERT_EQ(bytes[i + 1], '[') << "only CSI sequences";
                i += 2;
                std::string marker, inter;
                std::vector<int> params;
                bool in_number = false;
                while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x3F) {
                    const char c = bytes[i++];
                    if (c >= '0' && c <= '9') {
                        if (!in_number) params.push_back(0);
                        params.back() = params.back() * 10 + (c - '0');
                        in_number = true;
                    } else if (c == ';') {
                        if (!in_number) params.push_back(0);
                        in_number = false;
                    } else if (c >= 0x3C) {
                        marker += c;
                    } else {
                        inter += c;
                    }
                }
                ASSERT_LT(i, bytes.size()) << "sequence cut short";
                csi(marker, params, inter, bytes[i++]);
                continue;
            }
            ASSERT_GE(b, 0x20) << "control code " << int(b) << " sent";
            ASSERT_NE(b, 0x7F) << "DEL sent";
            // UTF-8
            int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            ASSERT_LE(i + length, bytes.size());
            char32_t u = length == 1 ? b : (b & (0x7F >> length));
            for (int k = 1; k < length; ++k) u = (u << 6) | (bytes[i + k] & 0x3F);
            i += length;
            glyph(u);
        }
        EXPECT_FALSE(synchronized) << "every frame ends synchronized output";
    }

    // The cell as the adapter means it to be seen, in this terminal's colours.
    static Cell expected(const Adapter& a, int c, int r, ColourMode mode) {
        const platform::ShownCell s = a.shown_cell(c, r);
        auto shown = [&](Rgb8 v) {
            return mode == ColourMode::true_colour
                       ? rgb(v)
                       : rgb(platform::xterm_colour(platform::nearest_xterm_colour(v)));
        };
        return {platform::cp437_glyphs[s.character], shown(s.foreground), shown(s.background),
                s.blink};
    }

    static bool blank(char32_t u) { return u == U' ' || u == 0xA0; }

    // A blank shows neither its foreground nor its blinking.
    void expect_shows(const Adapter& a, ColourMode mode) {
        int wrong = 0;
        for (int r = 1; r <= platform::screen_rows; ++r) {
            for (int c = 1; c <= platform::screen_columns; ++c) {
                Cell want = expected(a, c, r, mode);
                Cell have = at(c, r);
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
    *os << (mode == ColourMode::true_colour ? "true colour" : "xterm 256");
}
}  // namespace platform

namespace {

class PresenterInMode : public testing::TestWithParam<ColourMode> {};

INSTANTIATE_TEST_SUITE_P(Colours, PresenterInMode,
                         testing::Values(ColourMode::true_colour, ColourMode::xterm_256),
                         [](const auto& info) {
                             return info.param == ColourMode::true_colour ? "true_colour"
                                                                          : "xterm_256";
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
    for (int c = 81; c <= model_columns; ++c) EXPECT_EQ(terminal.at(c, 1).glyph, U' ');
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

TEST(TerminalPresenter, NearestXtermColourIsTheNearestOfTheFixedOnes) {
    // The well-known corners of the cube and ends of the grey ramp.
    EXPECT_EQ(platform::xterm_colour(16), (Rgb8{0, 0, 0}));
    EXPECT_EQ(platform::xterm_colour(196), (Rgb8{255, 0, 0}));
    EXPECT_EQ(platform::xterm_colour(67), (Rgb8{95, 135, 175}));
    EXPECT_EQ(platform::xterm_colour(231), (Rgb8{255, 255, 255}));
    EXPECT_EQ(platform::xterm_colour(232), (Rgb8{8, 8, 8}));
    EXPECT_EQ(platform::xterm_colour(255), (Rgb8{238, 238, 238}));

    auto distance = [](Rgb8 a, Rgb8 b) {
        const int dr = a.red - b.red, dg = a.green - b.green, db = a.blue - b.blue;
        return dr * dr + dg * dg + db * db;
    };
    auto expect_nearest = [&](int r, int g, int b) {
        const Rgb8 c =
            platform::to_rgb8({static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                               static_cast<std::uint8_t>(b)});
        int best = 1 << 30;
        for (int i = 16; i < 256; ++i) {
            best = std::min(best, distance(c, platform::xterm_colour(i)));
        }
        const int chosen = platform::nearest_xterm_colour(c);
        ASSERT_GE(chosen, 16);
        ASSERT_EQ(distance(c, platform::xterm_colour(chosen)), best)
            << "DAC " << r << "," << g << "," << b << " gave " << chosen;
    };
    // Every DAC level of each channel against a grid of the other two, and the greys
    // with their near neighbours.
    for (int a = 0; a < 64; ++a) {
        for (int b = 0; b < 64; b += 9) {
            for (int c = 0; c < 64; c += 9) {
                expect_nearest(a, b, c);
                expect_nearest(b, a, c);
                expect_nearest(b, c, a);
            }
        }
        expect_nearest(a, a, a);
        expect_nearest(a, a, std::min(a + 2, 63));
    }
}

TEST(TerminalPresenter, TrueColourOnlyWhereAnnounced) {
    EXPECT_EQ(platform::colour_mode_for("truecolor"), ColourMode::true_colour);
    EXPECT_EQ(platform::colour_mode_for("24bit"), ColourMode::true_colour);
    EXPECT_EQ(platform::colour_mode_for(nullptr), ColourMode::xterm_256);
    EXPECT_EQ(platform::colour_mode_for(""), ColourMode::xterm_256);
    EXPECT_EQ(platform::colour_mode_for("yes"), ColourMode::xterm_256);
}

}  // namespace
