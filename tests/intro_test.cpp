// The road from program entry through the intro to its end, in virtual time.
#include <gtest/gtest.h>

#include <cstring>

#include "applications/answers.h"
#include "art/screens.h"
#include "console/console.h"
#include "console/dos.h"
#include "console/palette.h"
#include "flow/entry.h"
#include "platform/headless/headless_machine.h"
#include "road.h"

namespace {

using platform::CursorLines;
using platform::Event;
using platform::FrameShown;
using platform::KeyRead;

// The intro's moments: fade out, 500 ms blank, fade in, 1000 ms shown, fade out.
constexpr std::int64_t fade_frames = 87;

// The road up to the menu: entry and intro, then the run ends as it did before the menu.
void entry_and_intro() {
    start_program();
    run_intro();
    end_process(0);
}

TEST(Intro, PlaysThreeFadesAroundTheArtAndEndsWithExitCodeZero) {
    platform::HeadlessMachine machine;
    machine.plan_snapshot(3500);  // while the art is shown
    EXPECT_EQ(platform::run_headless(machine, entry_and_intro), 0);

    EXPECT_EQ(machine.count<FrameShown>(), 3 * fade_frames);
    EXPECT_EQ(machine.now_ns(), road::intro_end_ns());
    EXPECT_NEAR(machine.now_ms(), 5222, 2);

    // The cursor goes off before anything else happens.
    const Event& first = machine.events().front();
    const CursorLines* lines = first.as<CursorLines>();
    ASSERT_NE(lines, nullptr);
    EXPECT_EQ(lines->start, 0x20);

    const platform::Snapshot& shown = machine.planned_snapshots().at(0);
    for (int row = 1; row <= 21; ++row) {
        for (int column = 1; column <= 80; ++column) {
            const int offset = (row - 1) * 160 + (column - 1) * 2;
            ASSERT_EQ(shown.cell(column, row).character, intro_screen.cells[offset]);
            ASSERT_EQ(shown.cell(column, row).attribute, intro_screen.cells[offset + 1]);
        }
    }
    for (int row = 22; row <= 25; ++row) EXPECT_EQ(shown.row_text(row), std::string(80, ' '));
    // In the start-up colours: white is white again.
    EXPECT_EQ(shown.adapter.dac[63], (platform::Rgb6{63, 63, 63}));
}

TEST(Intro, LeavesTheStateTheMenuReliesOn) {
    platform::HeadlessMachine machine;
    platform::install_machine(machine);
    text_assign(answers.slot(5), "left over");
    EXPECT_EQ(platform::run_headless(machine, entry_and_intro), 0);

    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(machine.read_dac(machine.read_palette_register(r)), platform::Rgb6{}) << r;
    }
    EXPECT_EQ(machine.adapter().cursor_look(), platform::CursorLook::hidden);
    EXPECT_EQ(cursor_column(), 1);
    EXPECT_EQ(cursor_row(), 1);
    EXPECT_EQ(current_window().left, 1);
    EXPECT_EQ(current_window().bottom, 25);
    EXPECT_EQ(current_attribute(), 7);
    EXPECT_EQ(answers.slot(5).length, 0);
    // The art stays in screen memory, invisible, until the menu clears it.
    EXPECT_EQ(0, std::memcmp(machine.adapter().text.data(), intro_screen.cells, 21 * 160));
}

TEST(Intro, FadesBackToTheColoursTheDisplayHadAtStart) {
    platform::HeadlessMachine machine;
    machine.write_dac(1, {10, 20, 30});
    machine.write_dac(20, {50, 40, 0});
    machine.plan_snapshot(3500);
    EXPECT_EQ(platform::run_headless(machine, entry_and_intro), 0);
    const platform::Adapter& shown = machine.planned_snapshots().at(0).adapter;
    EXPECT_EQ(shown.dac[1], (platform::Rgb6{10, 20, 30}));
    EXPECT_EQ(shown.dac[20], (platform::Rgb6{50, 40, 0}));
    EXPECT_EQ(saved_palette.rgb[6][0], 50);
    EXPECT_EQ(saved_palette.rgb[1][2], 30);
}

TEST(Intro, KeysTypedDuringItStayWaitingForWhatComesNext) {
    platform::HeadlessMachine machine;
    machine.press_at(200, platform::key::enter);
    machine.press_extended_at(2500, platform::scan::down);
    machine.type_at(5000, "nN");
    EXPECT_EQ(platform::run_headless(machine, entry_and_intro), 0);
    EXPECT_EQ(machine.keys_left(), 5);
    EXPECT_EQ(machine.count<KeyRead>(), 0);
    EXPECT_TRUE(key_ready());
    EXPECT_EQ(get_key(), 13);
}

TEST(Intro, CtrlBreakDuringAFadeEndsTheRunWithinAFrame) {
    platform::HeadlessMachine machine;
    machine.break_at(700);
    EXPECT_EQ(platform::run_headless(machine, program_entry), 255);
    EXPECT_EQ(machine.end_message(), "^C");
    EXPECT_EQ(machine.now_ms(), 700);
    EXPECT_LT(machine.count<FrameShown>(), 50);
}

}  // namespace
