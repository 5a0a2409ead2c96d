// The backgrounds of the three information pages, as compiled into the program. The page
// copies one to the screen and writes its prose in a window inside the frame, so the
// geometry is fixed and shared: logo on rows 2-10, frame corners at (4,11) and (76,24).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include "art/screens.h"
#include "art_cells.h"

namespace {

// Rows and columns count from 1 here, as ArtCells takes them, so a full screen is rows 1 to 25 by
// columns 1 to 80.
constexpr int columns = 80;
// The edges are frame cells themselves, so the inside is columns 5 to 75 of rows 12 to 23. The
// pages' text window, columns 6 to 74 of those rows, has to fit in it.
constexpr int frame_left = 4, frame_right = 76, frame_top = 11, frame_bottom = 24;
constexpr int logo_top = 2, logo_bottom = 10, logo_left = 18, logo_right = 61;
// Values for the low four bits of an attribute. Cyan also fits the background bits: 0x3B is light
// cyan on cyan.
constexpr std::uint8_t cyan = 3, dark_grey = 8, light_cyan = 11;

struct InfoImage {
    const char* name;
    const ScreenImage* image;
    const char* kind;  // a word the frame's caption must carry, in any case
};

// Feeds both the parameterised suite and the pairwise comparison at the end, whose loops count to
// 3 and must grow with this table.
const InfoImage info_images[] = {
    {"courier_info", &courier_info_screen, "courier"},
    {"distro_info", &distro_info_screen, "distro"},
    {"group_info", &group_info_screen, "group"},
};

using Cells = ArtCells;

bool is_ornament(std::uint8_t c) {  // ° ∙ · ■
    return c == 0xF8 || c == 0xF9 || c == 0xFA || c == 0xFE;
}
// Single-line pieces that may join a straight edge: the line itself, its tees and cross.
bool is_horizontal_piece(std::uint8_t c) {
    return c == 0xC4 || c == 0xC2 || c == 0xC1 || c == 0xC3 || c == 0xB4 || c == 0xC5;
}
// The tees 0xC2 and 0xC1 are left out because their stem runs only down or only up, which would
// break a side edge.
bool is_vertical_piece(std::uint8_t c) { return c == 0xB3 || c == 0xC3 || c == 0xB4 || c == 0xC5; }
// std::isalpha needs a value that fits an unsigned char; taking the code as uint8_t keeps one like
// 0xFA from arriving negative.
bool is_caption_character(std::uint8_t c) { return std::isalpha(c) || c == ' ' || is_ornament(c); }

std::string where(int row, int column, std::uint8_t c) {
    return "row " + std::to_string(row) + " column " + std::to_string(column) + " has " +
           std::to_string(c);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// InfoImage. Failures then show the image's name instead of the struct's raw bytes.
void PrintTo(const InfoImage& image, std::ostream* out) { *out << image.name; }

class InfoArt : public testing::TestWithParam<InfoImage> {
protected:
    // Built anew for each test from that test's parameter, so no test depends on another.
    Cells cells{*GetParam().image};
};

TEST_P(InfoArt, FillsTheScreenWithBlankFirstAndLastRows) {
    // An ASSERT, so that a shorter image ends the test before row 25 is read.
    ASSERT_EQ(GetParam().image->rows, 25);
    for (int row : {1, 25}) {
        for (int column = 1; column <= columns; ++column) {
            EXPECT_TRUE(cells.blank(row, column))
                << where(row, column, cells.character(row, column));
        }
    }
}

TEST_P(InfoArt, LogoIsBlocksInCyansAndGreyWithinItsColumns) {
    // The extremes start beyond the opposite edges, 81 and 0, so an image with no logo fails the
    // span checks below instead of passing them by default.
    int left = columns + 1, right = 0, on_cyan = 0, drawn = 0;
    std::set<int> rows_drawn;
    for (int row = logo_top; row <= logo_bottom; ++row) {
        for (int column = 1; column <= columns; ++column) {
            if (cells.blank(row, column)) continue;
            const std::uint8_t c = cells.character(row, column), a = cells.attribute(row, column);
            SCOPED_TRACE(where(row, column, c));
            EXPECT_GE(column, logo_left);
            EXPECT_LE(column, logo_right);
            EXPECT_TRUE(is_block_or_shade(c));
            // The blink bit is kept in the background here: a blinking cell gives 8 or more and
            // fails the check below.
            const int foreground = a & 0x0F, background = a >> 4;
            EXPECT_TRUE(foreground == cyan || foreground == dark_grey || foreground == light_cyan);
            EXPECT_TRUE(background == 0 || background == cyan) << "attribute " << int(a);
            on_cyan += background == cyan;
            ++drawn;
            left = std::min(left, column);
            right = std::max(right, column);
            rows_drawn.insert(row);
        }
    }
    // A logo that spans its place, with a touch of cyan background and not a cyan slab.
    EXPECT_LE(left, logo_left + 2);
    EXPECT_GE(right, logo_right - 2);
    // The set holds each row once, so a size of 9 means that no row from 2 to 10 is empty.
    EXPECT_EQ(rows_drawn.size(), static_cast<std::size_t>(logo_bottom - logo_top + 1));
    EXPECT_GE(drawn, 150);
    EXPECT_GE(on_cyan, 1);
    // Integer division: with 150 cells drawn, at most 30 may stand on cyan.
    EXPECT_LE(on_cyan, drawn / 5);
}

TEST_P(InfoArt, FrameHasSingleLineCornersAndEdgesWithItsCaption) {
    struct Corner {
        int column, row;
        std::uint8_t glyph;
        int step_column, step_row;
    };
    // The steps point from a corner into the frame's two edges. For the top left at (4,11) they
    // lead to (5,11), which must be a horizontal line, and to (4,12), which must be a vertical
    // one.
    const Corner corners[] = {{frame_left, frame_top, 0xDA, 1, 1},
                              {frame_right, frame_top, 0xBF, -1, 1},
                              {frame_left, frame_bottom, 0xC0, 1, -1},
                              {frame_right, frame_bottom, 0xD9, -1, -1}};
    for (const Corner& corner : corners) {
        SCOPED_TRACE(where(corner.row, corner.column, cells.character(corner.row, corner.column)));
        EXPECT_EQ(cells.character(corner.row, corner.column), corner.glyph);
        // the lines meet each corner cleanly
        EXPECT_EQ(cells.character(corner.row, corner.column + corner.step_column), 0xC4);
        EXPECT_EQ(cells.character(corner.row + corner.step_row, corner.column), 0xB3);
    }

    std::string caption;
    for (int row : {frame_top, frame_bottom}) {
        // The caption is one unbroken run of letters, spaces and dots; the rest is line.
        int first = 0, last = 0;
        // First pass: find the outermost cells that are neither line nor ornament. Columns start
        // at 5, so 0 can stand for a row without a caption.
        for (int column = frame_left + 1; column < frame_right; ++column) {
            const std::uint8_t c = cells.character(row, column);
            if (!is_horizontal_piece(c) && !is_ornament(c)) {
                if (first == 0) first = column;
                last = column;
            }
        }
        int lines = 0, others = 0, letters = 0;
        for (int column = frame_left + 1; column < frame_right; ++column) {
            const std::uint8_t c = cells.character(row, column);
            SCOPED_TRACE(where(row, column, c));
            if (first != 0 && column >= first && column <= last) {
                // Ornaments are allowed between the caption's ends, but a line piece there would
                // split it in two and fails.
                EXPECT_TRUE(is_caption_character(c));
                if (std::isalpha(c)) {
                    // Letters from both edges gather here in lower case without their spaces, so a
                    // kind spelled with gaps between its letters is still found.
                    caption += static_cast<char>(std::tolower(c));
                    ++letters;
                }
                continue;
            }
            lines += c == 0xC4;  // the rest is line pieces and ornaments, by the search above
            ++others;
        }
        // A space is not a line piece, so a bare hole in the edge is taken for a caption in the
        // first pass; having no letters gives it away.
        EXPECT_TRUE(first == 0 || letters > 0) << "row " << row << " has a gap in its line";
        EXPECT_GT(lines, others / 2) << "row " << row << " is more ornament than line";
    }
    for (int column : {frame_left, frame_right}) {
        int lines = 0;
        for (int row = frame_top + 1; row < frame_bottom; ++row) {
            const std::uint8_t c = cells.character(row, column);
            SCOPED_TRACE(where(row, column, c));
            EXPECT_TRUE(is_vertical_piece(c) || is_ornament(c));
            lines += c == 0xB3;
        }
        // Of the 12 rows between the corners, at least 7 must be plain line; the rest may be tees,
        // crosses or ornaments.
        EXPECT_GT(lines, (frame_bottom - frame_top - 1) / 2);
    }
    EXPECT_NE(caption.find(GetParam().kind), std::string::npos) << "caption: " << caption;
}

TEST_P(InfoArt, NothingOutsideTheFrameAndItsInsideIsBlank) {
    for (int row = frame_top; row <= frame_bottom; ++row) {
        for (int column = 1; column <= columns; ++column) {
            // Cells on the edges are neither outside nor inside and are skipped, since the frame
            // test covers them.
            const bool outside = column < frame_left || column > frame_right;
            const bool inside = row > frame_top && row < frame_bottom && column > frame_left &&
                                column < frame_right;
            if (outside || inside) {
                EXPECT_TRUE(cells.blank(row, column))
                    << where(row, column, cells.character(row, column));
            }
        }
    }
}

TEST_P(InfoArt, DrawsInTheSchemeColoursOnBlackAndNothingBlinks) {
    for (int row = 1; row <= 25; ++row) {
        for (int column = 1; column <= columns; ++column) {
            const std::uint8_t a = cells.attribute(row, column);
            SCOPED_TRACE(where(row, column, cells.character(row, column)) + " in attribute " +
                         std::to_string(a));
            // Tested before blank cells are skipped, so even a cell with nothing to see may not
            // carry the blink bit.
            EXPECT_EQ(a & 0x80, 0);
            if (cells.blank(row, column)) continue;
            const int foreground = a & 0x0F, background = a >> 4 & 7;
            EXPECT_TRUE(foreground == cyan || foreground == dark_grey || foreground == light_cyan);
            // a cyan background belongs to the logo alone
            const bool in_logo = row >= logo_top && row <= logo_bottom;
            EXPECT_TRUE(background == 0 || (background == cyan && in_logo));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, InfoArt, testing::ValuesIn(info_images),
                         [](const testing::TestParamInfo<InfoImage>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them unique, which binds the names in info_images
                             // too.
                             return std::string(info.param.name);
                         });

TEST(InfoArtSet, EachPageHasItsOwnImage) {
    for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 3; ++j) {
            SCOPED_TRACE(std::string(info_images[i].name) + " and " + info_images[j].name);
            const Cells a{*info_images[i].image}, b{*info_images[j].image};
            int differing = 0;
            for (int row = 1; row <= 25; ++row) {
                for (int column = 1; column <= columns; ++column) {
                    // A cell counts once, whether its character, its attribute or both differ.
                    differing += a.character(row, column) != b.character(row, column) ||
                                 a.attribute(row, column) != b.attribute(row, column);
                }
            }
            // more than a letter or two apart: told apart at a glance
            EXPECT_GE(differing, 20);
        }
    }
}

}  // namespace
