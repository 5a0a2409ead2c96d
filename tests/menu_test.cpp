// The main menu and the exit screen: the Escape road from entry to exit code 0.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "art/screens.h"
#include "console/palette.h"
#include "flow/entry.h"
#include "road.h"
#include "settings.h"

namespace {

using platform::FrameShown;
using road::attribute_at;
using road::character_at;
using road::ns_per_ms;

// The mark's row on screen (19 to 21) for a menu showing one shown mark, or 0.
int shown_mark_row(const platform::Adapter& a) {
    int found = 0;
    for (int row = 19; row <= 21; ++row) {
        EXPECT_EQ(character_at(a, 26, row), 251) << "row " << row;
        if (attribute_at(a, 26, row) == 11) {
            EXPECT_EQ(found, 0) << "two marks shown";
            found = row;
        } else {
            EXPECT_EQ(attribute_at(a, 26, row), 0) << "a hidden mark is black on black";
        }
    }
    return found;
}

TEST(Menu, ShowsTheArtAndItemsAndMovesTheMarkWithUpAndDownStoppingAtTheEnds) {
    platform::HeadlessMachine machine;
    const std::int64_t ready_ms = road::menu_ready_ns() / ns_per_ms + 1;
    struct Step {
        const char* key;
        int extended;  // scan code of an extended key, or 0
        int code;      // a plain code otherwise
        int mark_row;
    };
    const std::vector<Step> steps = {
        {"up at the top", platform::scan::up, 0, 19},
        {"down", platform::scan::down, 0, 20},
        {"down", platform::scan::down, 0, 21},
        {"down at the bottom", platform::scan::down, 0, 21},
        {"H", 0, 'H', 20},
        {"P", 0, 'P', 21},
        {"left", platform::scan::left, 0, 21},
        {"F1", platform::scan::f1, 0, 21},
        {"x", 0, 'x', 21},
        {"up", platform::scan::up, 0, 20},
        {"h, not H", 0, 'h', 20},
        {"space", 0, ' ', 20},
    };
    machine.plan_snapshot(ready_ms);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::int64_t at = ready_ms + 100 * static_cast<std::int64_t>(i + 1);
        if (steps[i].extended) {
            machine.press_extended_at(at, static_cast<std::uint8_t>(steps[i].extended));
        } else {
            machine.press_at(at, static_cast<std::uint8_t>(steps[i].code));
        }
        machine.plan_snapshot(at + 50);
    }
    machine.press_at(ready_ms + 100 * static_cast<std::int64_t>(steps.size() + 1),
                     platform::key::escape);
    EXPECT_EQ(platform::run_headless(machine, program_entry), 0);

    const auto& shots = machine.planned_snapshots();
    ASSERT_EQ(shots.size(), steps.size() + 1);
    const platform::Adapter& menu = shots[0].adapter;
    EXPECT_EQ(0, std::memcmp(menu.text.data(), menu_screen.cells, 16 * 160));
    for (int row : {17, 18, 22, 23, 24, 25}) {
        EXPECT_EQ(shots[0].row_text(row), std::string(80, ' ')) << "row " << row;
    }
    const char* items[] = {"[", "Apply As A Kavro Courier ", "Apply As A Kavro Member Board",
                           "Group Application For Kavro"};
    for (int item = 1; item <= 3; ++item) {
        const std::string row = shots[0].row_text(18 + item);
        EXPECT_EQ(row.substr(0, 24), std::string(24, ' '));
        EXPECT_EQ(row.substr(24, 1), "[");
        EXPECT_EQ(row.substr(26, 2), "] ");
        EXPECT_EQ(row.substr(28, std::string(items[item]).size()), items[item]);
        EXPECT_EQ(attribute_at(menu, 25, 18 + item), 7);  // light grey on black
        EXPECT_EQ(attribute_at(menu, 30, 18 + item), 7);
    }
    EXPECT_EQ(shown_mark_row(menu), 19);
    // Faded in to the colours of the start-up display.
    EXPECT_EQ(menu.dac[59], (platform::Rgb6{21, 63, 63}));
    EXPECT_EQ(menu.cursor_look(), platform::CursorLook::hidden);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].key);
        EXPECT_EQ(shown_mark_row(shots[i + 1].adapter), steps[i].mark_row);
    }
}

// The exit screen after Escape: when it is reached, how long it takes and what stays.
class EscapeRoad : public ::testing::Test {
protected:
    static inline const std::string credit = "Coded By " + std::string(author_credit);
    static inline const int credit_length = static_cast<int>(credit.size());

    // Escape at the menu's first key read; the exit screen follows the fade out.
    static std::int64_t exit_screen_start_ns(std::int64_t escape_read_ns) {
        return road::fade_end_ns(escape_read_ns, 87);
    }
    static std::int64_t road_end_ns(std::int64_t escape_read_ns) {
        const std::int64_t title_shown =
            road::fade_end_ns(exit_screen_start_ns(escape_read_ns), 87);
        return title_shown + credit_length * 15 * 5 * ns_per_ms;  // 15 steps of 5 ms a letter
    }
};

TEST_F(EscapeRoad, EndsOnTheTitleAndTheRisenCreditWithExitCodeZero) {
    platform::HeadlessMachine machine;
    const std::int64_t escape_ms = road::menu_ready_ns() / ns_per_ms + 2000;
    machine.press_at(escape_ms, platform::key::escape);
    const std::int64_t escape_ns = escape_ms * ns_per_ms;
    // While the exit screen's title fades in, before the first letter has risen far.
    machine.plan_snapshot(exit_screen_start_ns(escape_ns) / ns_per_ms + 1);
    EXPECT_EQ(platform::run_headless(machine, program_entry), 0);

    EXPECT_EQ(machine.now_ns(), road_end_ns(escape_ns));
    EXPECT_EQ(machine.count<FrameShown>(), 3 * 87 + 87 + 87 + 87);
    // Intro 5222 ms, menu 500 + 1241, 2000 at the menu, two fades of 1241, the credit.
    EXPECT_NEAR(static_cast<double>(machine.now_ms()), 11442.0 + credit_length * 75, 2.0);
    EXPECT_EQ(machine.end_message(), "");

    // The title is written while the palette is black.
    const platform::Adapter& before_fade_in = machine.planned_snapshots().at(0).adapter;
    EXPECT_EQ(before_fade_in.colour_of_register(15), platform::Rgb6{});
    EXPECT_EQ(machine.planned_snapshots()[0].row_text(1).substr(0, 27),
              "KAVRO APPLICATION GENERATER");

    const platform::Snapshot end = machine.snapshot();
    const platform::Adapter& a = end.adapter;
    struct Line {
        int row;
        std::string text;
        std::vector<int> bands;  // red, light red, white, light red, red: the last column of each
    };
    const Line lines[] = {
        {1, "KAVRO APPLICATION GENERATER", {2, 4, 23, 25, 27}},
        {2, "COMPILED [12/28/93]", {2, 4, 15, 17, 19}},
        {5, credit, {2, 4, credit_length - 4, credit_length - 2, credit_length}},
    };
    const int band_colours[] = {4, 12, 15, 12, 4};
    for (const Line& line : lines) {
        SCOPED_TRACE(line.text);
        EXPECT_EQ(end.row_text(line.row), line.text + std::string(80 - line.text.size(), ' '));
        int column = 1;
        for (int band = 0; band < 5; ++band) {
            for (; column <= line.bands[band]; ++column) {
                EXPECT_EQ(attribute_at(a, column, line.row), band_colours[band])
                    << "column " << column;
            }
        }
    }
    for (int row = 3; row <= 25; ++row) {
        if (row == 5) continue;
        const std::string text = end.row_text(row);
        EXPECT_EQ(text.find_first_not_of(std::string(" \0", 2)), std::string::npos)
            << "row " << row << ": " << text;
        for (int column = 1; column <= 80; ++column) {
            ASSERT_EQ(attribute_at(a, column, row) & 0x70, 0) << column << "," << row;
        }
    }
    // The ordinary cursor, small, at column 1 of row 6; the start-up colours back.
    EXPECT_EQ(a.cursor_look(), platform::CursorLook::underline);
    EXPECT_EQ(a.cursor_start, 6);
    EXPECT_EQ(a.cursor_end, 7);
    EXPECT_EQ(a.cursor_column, 1);
    EXPECT_EQ(a.cursor_row, 6);
    EXPECT_EQ(a.colour_of_register(12), (platform::Rgb6{63, 21, 21}));
}

TEST_F(EscapeRoad, EscapeTypedDuringTheIntroEndsTheRunAsSoonAsTheMenuIsUp) {
    platform::HeadlessMachine machine;
    machine.press_at(1000, platform::key::escape);
    EXPECT_EQ(platform::run_headless(machine, program_entry), 0);
    EXPECT_EQ(machine.now_ns(), road_end_ns(road::menu_ready_ns()));
    EXPECT_EQ(machine.keys_left(), 0);
}

TEST(Menu, EscapeFadesBackToThePaletteShownWhenItWasPressed) {
    platform::HeadlessMachine machine;
    machine.press_at(1000, platform::key::escape);
    EXPECT_EQ(platform::run_headless(machine, program_entry), 0);
    // Captured again on Escape: the menu showed the start-up colours.
    EXPECT_EQ(saved_palette.rgb[6][0], 42);
    EXPECT_EQ(saved_palette.rgb[6][1], 21);
    EXPECT_EQ(machine.adapter().colour_of_register(6), (platform::Rgb6{42, 21, 0}));
}

}  // namespace
