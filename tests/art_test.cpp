// The intro art as compiled into the program: its size, its colours, its rules and logo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "art/screens.h"

namespace {

constexpr int columns = 80;

// Row and column count from 1, as on the screen.
std::uint8_t character(int row, int column) {
    return intro_screen.cells[(row - 1) * image_row_bytes + (column - 1) * 2];
}
std::uint8_t attribute(int row, int column) {
    return intro_screen.cells[(row - 1) * image_row_bytes + (column - 1) * 2 + 1];
}

bool is_line_drawing(std::uint8_t c) { return c >= 0xB3 && c <= 0xDA; }
bool is_letter_or_digit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_block_or_shade(std::uint8_t c) {
    return (c >= 0xB0 && c <= 0xB2) || (c >= 0xDB && c <= 0xDF);
}
// A cell that shows nothing but black.
bool is_blank(int row, int column) {
    return (character(row, column) == ' ' || character(row, column) == 0) &&
           (attribute(row, column) & 0x70) == 0;
}

std::string row_text(int row) {
    std::string text;
    for (int column = 1; column <= columns; ++column) {
        text += static_cast<char>(character(row, column));
    }
    return text;
}

TEST(IntroArt, HasTwentyOneRows) { EXPECT_EQ(intro_screen.rows, 21); }

TEST(IntroArt, UsesExactlyTheTwelveAttributesAndNoneBlinks) {
    std::set<int> used;
    int blinking = 0;
    for (int row = 1; row <= 21; ++row) {
        for (int column = 1; column <= columns; ++column) {
            used.insert(attribute(row, column));
            blinking += (attribute(row, column) & 0x80) != 0;
        }
    }
    EXPECT_EQ(used, (std::set<int>{1, 2, 5, 8, 9, 10, 13, 15, 34, 40, 42, 120}));
    EXPECT_EQ(blinking, 0);
}

TEST(IntroArt, LastRowIsSpaces) { EXPECT_EQ(row_text(21), std::string(columns, ' ')); }

TEST(IntroArt, RulesAreMostlyLineDrawingWithACreditAtTheRightEnd) {
    for (int row : {1, 20}) {
        SCOPED_TRACE(row);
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
        EXPECT_GT(first_letter, columns * 2 / 3);  // the credit sits in the last third
    }
    EXPECT_NE(row_text(20).find("1993"), std::string::npos);
}

TEST(IntroArt, LogoIsBlocksAndShadesCentredBetweenTheRules) {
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
    ASSERT_GT(right, 0) << "no logo";
    EXPECT_GE(right - left + 1, columns * 3 / 4);  // large: most of the width
    EXPECT_GE(bottom - top + 1, 12);               // and most of the height
    EXPECT_LE(std::abs((left - 1) - (columns - right)), 1);
    EXPECT_LE(std::abs((top - 2) - (19 - bottom)), 1);
}

}  // namespace
