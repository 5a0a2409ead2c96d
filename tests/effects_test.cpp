// The text effects in the headless machine: flashing text, the key-wait banner and the
// rising credit, on the cases where their timing and colours decide what is seen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "art/texts.h"
#include "console/console.h"
#include "console/effects.h"
#include "platform/headless/headless_machine.h"

namespace {

// Runs each text effect to its end on a simulated machine, then checks the screen memory, cursor,
// clock and event log it leaves. An effect returns only when it is over, so key presses and
// mid-effect snapshots have to be planned before the call. The machine is installed first and the
// console started on it second, and tests that need a clock at zero for each case repeat those two
// steps with a machine of their own. Expected times are exact, because the clock moves by the
// waits of the effects and not by real time.
constexpr std::int64_t ns_per_ms = 1'000'000;

class EffectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::install_machine(machine);
        start_console();
    }
    // Screen cells from 1-based screen coordinates.
    std::uint8_t character_at(int column, int row) const {
        // A row takes 160 bytes, 80 cells of a character byte followed by its attribute byte. Cell
        // (6, 15) is therefore at 14 * 160 + 5 * 2 = 2250, with its attribute at 2251.
        return machine.adapter().text[(row - 1) * 160 + (column - 1) * 2];
    }
    std::uint8_t attribute_at(int column, int row) const {
        return machine.adapter().text[(row - 1) * 160 + (column - 1) * 2 + 1];
    }
    static std::uint8_t attribute_in(const platform::Snapshot& s, int column, int row) {
        return s.adapter.text[(row - 1) * 160 + (column - 1) * 2 + 1];
    }
    platform::HeadlessMachine machine;
};

TEST_F(EffectsTest, FlashWritesDarkGreyThenLightGreyThenWhiteOnTheSameCells) {
    // Window cell (1, 3) is screen cell (6, 14), since the window starts at column 6 and row 12.
    set_window(6, 12, 74, 23);
    set_background(1);  // only the foreground may change
    move_cursor(1, 3);
    // The two moments fall in the middle of the first and second 100 ms, away from the instants
    // when the colour changes.
    machine.plan_snapshot(50);
    machine.plan_snapshot(150);
    // 70 characters from column 1 of a 69-column window: the last one wraps.
    const std::string text = std::string(69, 'a') + "b";
    write_flash(text);

    EXPECT_EQ(machine.now_ns(), 200 * ns_per_ms);
    EXPECT_EQ(cursor_column(), 2);
    EXPECT_EQ(cursor_row(), 4);
    EXPECT_EQ(current_attribute(), 0x1F);
    const auto& shots = machine.planned_snapshots();
    ASSERT_EQ(shots.size(), 2u);
    // The first cell, the last cell of the full row and the wrapped cell, so a pass that restarted
    // from the wrong place would leave one of them in an old colour.
    for (auto [column, row] : {std::pair{6, 14}, {74, 14}, {6, 15}}) {
        SCOPED_TRACE(testing::Message() << column << "," << row);
        EXPECT_EQ(attribute_in(shots[0], column, row), 0x18);
        EXPECT_EQ(attribute_in(shots[1], column, row), 0x17);
        EXPECT_EQ(attribute_at(column, row), 0x1F);
    }
    EXPECT_EQ(character_at(6, 15), 'b');
    EXPECT_EQ(character_at(7, 15), ' ');  // the three writes met: nothing beyond "b"
}

TEST_F(EffectsTest, FlashOfAnEmptyTextWritesNothingYetTakesItsTimeAndLeavesWhite) {
    // Red differs from both the 7 already on the screen and the final 15, so a stray write or an
    // unchanged colour would show.
    set_text_colour(4);
    write_flash("");
    EXPECT_EQ(machine.now_ns(), 200 * ns_per_ms);
    EXPECT_EQ(current_attribute() & 0x0F, 15);
    EXPECT_EQ(cursor_column(), 1);
    EXPECT_EQ(cursor_row(), 1);
    EXPECT_EQ(machine.snapshot().row_text(1), std::string(80, ' '));
    EXPECT_EQ(attribute_at(1, 1), 7);
}

// The banner in info_window, at column 18 of its last row: screen columns 23 to 55, row 23.
class MarqueeTest : public EffectsTest {
protected:
    void SetUp() override {
        EffectsTest::SetUp();
        set_window(6, 12, 74, 23);
    }
    // The banner waits once after each character, so the number of waits is the number of
    // characters written.
    int written() const { return machine.count<platform::Waited>(); }
    std::uint8_t banner_attribute(int position) const { return attribute_at(22 + position, 23); }
};

TEST_F(MarqueeTest, AKeyDuringTheFirstCharacterEndsItAfterThatCharacterAndIsTaken) {
    // Each character is followed by a 4 ms wait, so a key at 2 ms arrives during the first one.
    machine.press_at(2, 'x');
    wait_key_marquee(18, 12);
    EXPECT_EQ(written(), 1);
    EXPECT_EQ(character_at(23, 23), 0xFA);
    EXPECT_EQ(character_at(24, 23), ' ');
    EXPECT_FALSE(key_ready());
    EXPECT_EQ(machine.adapter().cursor_look(), platform::CursorLook::hidden);

    // The next banner waits for a key of its own.
    machine.press_at(500, 'y');
    // Had the first key been left in the buffer, this call would end long before 500 ms.
    wait_key_marquee(18, 12);
    EXPECT_GE(machine.now_ms(), 500);
    EXPECT_EQ(machine.keys_left(), 0);
}

TEST_F(MarqueeTest, AnExtendedKeyIsTakenWholeAndAWaitingCodeEndsItAtOnce) {
    machine.press_extended_at(50, platform::scan::up);
    wait_key_marquee(18, 12);
    EXPECT_EQ(machine.keys_left(), 0);
    EXPECT_FALSE(key_ready());

    // A scan code left waiting by an earlier single read: one character, then it is taken.
    machine.press_extended_at(100, platform::scan::down);
    // The first banner ends soon after its key at 50 ms, so the difference stays positive and the
    // unsigned conversion cannot wrap.
    wait_ms(100 - static_cast<unsigned>(machine.now_ms()));
    // An extended key is read as 0 and then its scan code; this read takes the 0 alone.
    EXPECT_EQ(get_key(), 0);
    // Counted after the wait above, so that neither it nor the first banner enters the difference.
    const int before = written();
    wait_key_marquee(18, 12);
    EXPECT_EQ(written() - before, 1);
    EXPECT_EQ(machine.keys_left(), 0);
}

TEST_F(MarqueeTest, ShowsTheBannerWithColoursThatSwapFromPassToPass) {
    struct Case {
        int characters;                       // written before the key is seen
        std::vector<std::pair<int, int>> at;  // banner position, colour
    };
    // A pass is 33 characters. Odd positions are white in the first pass and grey in the second;
    // with 67 characters the third pass has repainted position 1 only, so positions 1 and 2 are
    // both white.
    const Case cases[] = {
        {33, {{1, 15}, {2, 7}, {32, 7}, {33, 15}}},
        {66, {{1, 7}, {2, 15}, {32, 15}, {33, 7}}},
        {67, {{1, 15}, {2, 15}, {33, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.characters);
        platform::HeadlessMachine fresh;
        platform::install_machine(fresh);
        start_console();
        set_window(6, 12, 74, 23);
        // The key comes during the wait after the last character to be written.
        fresh.press_at(c.characters * 4 - 1, ' ');
        wait_key_marquee(18, 12);
        EXPECT_EQ(fresh.count<platform::Waited>(), c.characters);
        std::string shown;
        for (int column = 23; column <= 55; ++column) {
            shown += static_cast<char>(fresh.adapter().text[22 * 160 + (column - 1) * 2]);
        }
        EXPECT_EQ(shown, any_key_banner);
        for (auto [position, colour] : c.at) {
            EXPECT_EQ(fresh.adapter().text[22 * 160 + (21 + position) * 2 + 1], colour)
                << "position " << position;
        }
    }
    // The machine of the last case is gone once the loop ends, so the fixture's own is installed
    // again.
    platform::install_machine(machine);
}

TEST_F(EffectsTest, CreditLettersTakeTheirColoursFromTheirPlaceInTheText) {
    struct Case {
        std::string text;
        std::vector<int> colours;
    };
    std::vector<int> twenty_five = {4, 4, 12, 12};
    twenty_five.insert(twenty_five.end(), 17, 15);
    twenty_five.insert(twenty_five.end(), {12, 12, 4, 4});
    // Places counted from the end win over those from the start: in "abcde" the second letter is
    // 12, as fourth from the end, and not 4. White appears only from nine characters on.
    const Case cases[] = {
        {"abcd", {12, 12, 4, 4}},
        {"abcde", {4, 12, 12, 4, 4}},
        {"abcdef", {4, 4, 12, 12, 4, 4}},
        {"abcdefg", {4, 4, 12, 12, 12, 4, 4}},
        {"abcdefgh", {4, 4, 12, 12, 12, 12, 4, 4}},
        {"abcdefghi", {4, 4, 12, 12, 15, 12, 12, 4, 4}},
        {"Coded By Vesper Lanthorne", twenty_five},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Removes the previous credit, which ends on the same row.
        clear_window();
        rise_credit(c.text, 5, 19);
        for (int i = 1; i <= static_cast<int>(c.text.size()); ++i) {
            EXPECT_EQ(character_at(i, 19), static_cast<std::uint8_t>(c.text[i - 1]));
            EXPECT_EQ(attribute_at(i, 19) & 0x0F, c.colours[i - 1]) << "letter " << i;
        }
    }
}

TEST_F(EffectsTest, CreditLettersRiseOneAfterAnotherAndLeaveBlanksBehind) {
    struct Case {
        int target_row;
        int steps_per_letter;
    };
    // Letters climb from row 20, so the steps are 20 minus the target row.
    for (const Case c : {Case{19, 1}, Case{5, 15}, Case{1, 19}}) {
        SCOPED_TRACE(c.target_row);
        platform::HeadlessMachine fresh;
        platform::install_machine(fresh);
        start_console();
        const std::string text = "Coded By Vesper";
        rise_credit(text, 5, c.target_row);

        // Spaces climb like letters: 15 characters to row 5 take 15 * 15 * 5 = 1125 ms.
        EXPECT_EQ(fresh.now_ns(),
                  static_cast<std::int64_t>(text.size()) * c.steps_per_letter * 5 * ns_per_ms);
        EXPECT_EQ(cursor_column(), static_cast<int>(text.size()));
        EXPECT_EQ(cursor_row(), c.target_row);
        const platform::Snapshot screen = fresh.snapshot();
        EXPECT_EQ(screen.row_text(c.target_row).substr(0, text.size()), text);
        for (int row = c.target_row + 1; row <= 20; ++row) {
            EXPECT_EQ(screen.row_text(row), std::string(80, ' ')) << "row " << row;
        }
    }
    platform::install_machine(machine);
}

TEST_F(EffectsTest, CreditLettersMoveStrictlyInTurn) {
    // Halfway through the second letter's climb the first stands at the target and the
    // third has not started.
    machine.plan_snapshot(15 * 5 + 7 * 5 + 2);
    rise_credit("abcd", 5, 5);
    const platform::Snapshot& mid = machine.planned_snapshots().at(0);
    EXPECT_EQ(mid.row_text(5).substr(0, 4), "a   ");
    EXPECT_EQ(mid.row_text(12).substr(0, 4), " b  ");
    EXPECT_EQ(mid.row_text(20).substr(0, 4), "    ");
}

}  // namespace
