// The intro and menu art as compiled into the program: size, colours, rules and logo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "art/screens.h"
#include "art_cells.h"

namespace {

// Has to equal image_row_bytes / 2, the width ArtCells::text walks, because row 21 is compared
// with a string of exactly this many spaces.
constexpr int columns = 80;

using Art = ArtCells;

// ArtCells keeps only a reference, so these globals copy no cells. The images must outlive them,
// and the bytes are first read when a test asks for a cell.
const Art intro{intro_screen};
const Art menu{menu_screen};

std::uint8_t character(int row, int column) { return intro.character(row, column); }
std::uint8_t attribute(int row, int column) { return intro.attribute(row, column); }

// The range fits between the shades (B0 to B2) and the blocks (DB to DF), so no character counts
// both as a rule and as part of a logo.
bool is_line_drawing(std::uint8_t c) { return c >= 0xB3 && c <= 0xDA; }
bool is_letter_or_digit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// The foreground is ignored but the background is not: a space with attribute 34 (0x22) counts as
// drawn, since 0x22 & 0x70 is 0x20.
bool is_blank(int row, int column) { return intro.blank(row, column); }
std::string row_text(int row) { return intro.text(row); }

TEST(IntroArt, HasTwentyOneRows) { EXPECT_EQ(intro_screen.rows, 21); }

// Comparing whole sets makes a lost colour fail as surely as a new one. An attribute holds the
// foreground in its low four bits, the background in the next three and blink in the top bit, so
// 120 (0x78) is colour 8 on colour 7.
TEST(IntroArt, UsesExactlyTheTwelveAttributesAndNoneBlinks) {
    std::set<int> used;
    int blinking = 0;
    for (int row = 1; row <= 21; ++row) {
        for (int column = 1; column <= columns; ++column) {
            used.insert(attribute(row, column));
            // The comparison adds 1 or 0, so a failure reports how many cells blink and not just
            // that one does.
            blinking += (attribute(row, column) & 0x80) != 0;
        }
    }
    EXPECT_EQ(used, (std::set<int>{1, 2, 5, 8, 9, 10, 13, 15, 34, 40, 42, 120}));
    EXPECT_EQ(blinking, 0);
}

// Stricter than is_blank on characters, since a zero byte fails here, but it says nothing about
// the attributes.
TEST(IntroArt, LastRowIsSpaces) { EXPECT_EQ(row_text(21), std::string(columns, ' ')); }

TEST(IntroArt, RulesAreMostlyLineDrawingWithACreditAtTheRightEnd) {
    for (int row : {1, 20}) {
        SCOPED_TRACE(row);
        // Columns count from 1, so a first_letter of 0 can mean that no letter has been met. A
        // rule without letters then fails the position check too.
        int lines = 0, letters = 0, first_letter = 0;
        for (int column = 1; column <= columns; ++column) {
            lines += is_line_drawing(character(row, column));
            if (is_letter_or_digit(character(row, column))) {
                ++letters;
                if (first_letter == 0) first_letter = column;
            }
        }
        EXPECT_GT(lines, columns / 2);
        EXPECT_GE(letters, 8);
        // 80 * 2 / 3 is 53 in whole numbers, so the first letter may stand in column 54 at the
        // earliest. One stray letter further left in the rule fails the test.
        EXPECT_GT(first_letter, columns * 2 / 3);  // the credit sits in the last third
    }
    EXPECT_NE(row_text(20).find("1993"), std::string::npos);
}

TEST(IntroArt, LogoIsBlocksAndShadesCentredBetweenTheRules) {
    // The box starts inside out, with left at 81 and right at 0, so the first drawn cell replaces
    // both. Rows are visited downwards, which is why top is set once and bottom is simply
    // overwritten.
    int left = columns + 1, right = 0, top = 0, bottom = 0;
    for (int row = 2; row <= 19; ++row) {
        for (int column = 1; column <= columns; ++column) {
            if (is_blank(row, column)) continue;
            EXPECT_TRUE(is_block_or_shade(character(row, column)))
                << "row " << row << " column " << column << " has " << int(character(row, column));
            left = std::min(left, column);
            right = std::max(right, column);
            if (top == 0) top = row;
            bottom = row;
        }
    }
    // Stops the test here when nothing was drawn, because the sizes below would be computed from
    // the starting values: 0 - 81 + 1 is a width of -80.
    ASSERT_GT(right, 0) << "no logo";
    EXPECT_GE(right - left + 1, columns * 3 / 4);  // large: most of the width
    EXPECT_GE(bottom - top + 1, 12);               // and most of the height
    // Compares the empty columns on both sides and allows one of difference for an odd remainder.
    // A logo from column 8 to 72 has margins of 7 and 8 and passes; ending at 71 it has 7 and 9
    // and fails.
    EXPECT_LE(std::abs((left - 1) - (columns - right)), 1);
    // The same for the rows between the rules, 2 to 19: a logo on rows 3 to 17 leaves one row
    // above and two below, which passes.
    EXPECT_LE(std::abs((top - 2) - (19 - bottom)), 1);
}

// The menu: a rule, a blank row, a 13-row logo, a rule, and the menu lines under it.
constexpr int menu_logo_top = 3, menu_logo_bottom = 15;

TEST(MenuArt, HasSixteenRows) { EXPECT_EQ(menu_screen.rows, 16); }

TEST(MenuArt, UsesExactlyTheFourteenAttributesAndNoneBlinks) {
    std::set<int> used;
    int blinking = 0;
    for (int row = 1; row <= 16; ++row) {
        for (int column = 1; column <= columns; ++column) {
            used.insert(menu.attribute(row, column));
            blinking += (menu.attribute(row, column) & 0x80) != 0;
        }
    }
    // The backgrounds in this list are 0, 3 and 7 only: 51 is 0x33, 63 is 0x3F and 119 is 0x77.
    EXPECT_EQ(used, (std::set<int>{3, 7, 8, 11, 15, 51, 55, 56, 59, 63, 119, 120, 123, 127}));
    EXPECT_EQ(blinking, 0);
}

TEST(MenuArt, SecondRowIsBlank) {
    for (int column = 1; column <= columns; ++column) {
        EXPECT_TRUE(menu.blank(2, column)) << "column " << column;
    }
}

TEST(MenuArt, RulesAreDarkGreyAndCyanLinesWithTheirWordsAtTheRightEnd) {
    struct Rule {
        int row;
        const char* words;  // that must stand in it, or empty for any credit
    };
    for (const Rule& rule : {Rule{1, "Couriering Service"}, Rule{16, ""}}) {
        SCOPED_TRACE(rule.row);
        int lines = 0, letters = 0, first_letter = 0;
        std::set<int> line_colours;
        for (int column = 1; column <= columns; ++column) {
            const std::uint8_t c = menu.character(rule.row, column);
            if (is_line_drawing(c)) {
                ++lines;
                // Only line cells give their colour, so the words in a rule are free to use
                // others. Both 3 and 8 must turn up in each rule.
                line_colours.insert(menu.attribute(rule.row, column));
            }
            if (is_letter_or_digit(c)) {
                ++letters;
                if (first_letter == 0) first_letter = column;
            }
        }
        EXPECT_GT(lines, columns / 2);
        EXPECT_EQ(line_colours, (std::set<int>{3, 8}));
        EXPECT_GE(letters, 8);
        EXPECT_GT(first_letter, columns * 2 / 3);  // the words sit in the last third
        if (*rule.words != '\0') {
            // find counts from 0 and columns from 1, hence the + 1. Words that are missing give
            // npos, which wraps to 0 and matches no letter's column.
            EXPECT_EQ(menu.text(rule.row).find(rule.words) + 1,
                      static_cast<std::size_t>(first_letter));
        }
    }
}

TEST(MenuArt, LogoIsFiveBlockLettersCentredBetweenTheRules) {
    int left = columns + 1, right = 0, top = 0, bottom = 0;
    // One entry more than there are columns: index 0 stays false, so the letter count below can
    // look to the left of column 1.
    std::vector<bool> drawn_column(columns + 1, false);
    for (int row = menu_logo_top; row <= menu_logo_bottom; ++row) {
        for (int column = 1; column <= columns; ++column) {
            if (menu.blank(row, column)) continue;
            EXPECT_TRUE(is_block_or_shade(menu.character(row, column)))
                << "row " << row << " column " << column << " has "
                << int(menu.character(row, column));
            drawn_column[column] = true;
            left = std::min(left, column);
            right = std::max(right, column);
            if (top == 0) top = row;
            bottom = row;
        }
    }
    ASSERT_GT(right, 0) << "no logo";
    EXPECT_GE(right - left + 1, columns / 2);  // large
    EXPECT_GE(bottom - top + 1, 12);
    EXPECT_LE(std::abs((left - 1) - (columns - right)), 1);

    int letters = 0;
    for (int column = 1; column <= columns; ++column) {
        // Counts the columns where a drawn run begins. Runs at 10 to 18 and 20 to 30 add one at 10
        // and one at 20; letters that touch would count as one, and a letter with an empty column
        // inside it as two.
        letters += drawn_column[column] && !drawn_column[column - 1];
    }
    EXPECT_EQ(letters, 5) << "K, A, V, R, O apart from one another";

    // Cyan and grey backgrounds belong to the logo alone.
    for (int row = 1; row <= 16; ++row) {
        if (row >= menu_logo_top && row <= menu_logo_bottom) continue;
        for (int column = 1; column <= columns; ++column) {
            EXPECT_EQ(menu.attribute(row, column) & 0x70, 0)
                << "row " << row << " column " << column;
        }
    }
}

// Light from the top left: every dark grey cell of the logo is shadow or shade cast by a
// lit part of a letter lying to its left or above it, never one lying only to the right
// or below.
TEST(MenuArt, LogoShadowsFallToTheLowerRight) {
    // Only colour 8 on black is shade. Colour 8 on a cyan or grey background (0x38, 0x78) counts
    // as lit, and a space with attribute 8 is blank, so it is neither.
    const auto in_shade = [](int row, int column) {
        return !menu.blank(row, column) && menu.attribute(row, column) == 0x08;
    };
    // Past the dark grey run from (row, column) in steps of (down, right), is there a
    // lit cell of the logo?
    const auto lit_past_shade = [&](int row, int column, int down, int right) {
        // The bounds come first because in_shade would otherwise read outside the logo or before
        // the row. Only the top and left edges are tested, so the steps must go up or left. With
        // shade in columns 30 and 31 and a lit cell in 29, a walk from 31 stops at 29.
        while (row >= menu_logo_top && column >= 1 && in_shade(row, column)) {
            row += down;
            column += right;
        }
        // The walk may have ended by leaving the logo, so the bounds are tested again before the
        // cell is read. Ending on a blank cell means that nothing lit touches the shade run in
        // this direction.
        return row >= menu_logo_top && column >= 1 && !menu.blank(row, column);
    };
    int shaded = 0;
    for (int row = menu_logo_top; row <= menu_logo_bottom; ++row) {
        for (int column = 1; column <= columns; ++column) {
            if (!in_shade(row, column)) continue;
            ++shaded;
            EXPECT_TRUE(lit_past_shade(row, column, 0, -1) || lit_past_shade(row, column, -1, 0))
                << "row " << row << " column " << column;
        }
    }
    // Without this, a logo with no dark grey cells would pass, as the loop would have checked
    // nothing.
    EXPECT_GT(shaded, 0) << "the logo casts no shadow";
}

}  // namespace
