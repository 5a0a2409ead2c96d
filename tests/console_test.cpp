// Console operations in the headless machine: windows, wrap, scroll and the controls.
#include <gtest/gtest.h>

#include "console/console.h"
#include "platform/headless/headless_machine.h"

namespace {

// Drives the console functions on a headless machine and checks what reaches its text memory, its
// hardware cursor, its tones and its clock. The fixture gives each test a new machine and installs
// it before starting the console, since the console calls name no machine and act on the installed
// one. Windows are given in screen positions from 1 and the cursor in positions within the window,
// while the strings from row() are indexed from 0.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::install_machine(machine);
        start_console();
    }
    std::string row(int r) const { return machine.snapshot().row_text(r); }
    std::uint8_t attribute_at(int column, int row) const {
        // A cell is a character byte followed by its attribute byte. Column 6 of row 23 gives 22 *
        // 160 + 5 * 2 + 1 = 3531.
        return machine.adapter().text[(row - 1) * 160 + (column - 1) * 2 + 1];
    }
    platform::HeadlessMachine machine;
};

TEST_F(ConsoleTest, WritingWrapsAtTheWindowEdgeAndTheCursorFollowsAtOnce) {
    set_window(6, 12, 74, 23);  // 69 columns by 12 rows
    put_text(std::string(69, 'x'));
    EXPECT_EQ(cursor_column(), 1);
    EXPECT_EQ(cursor_row(), 2);
    // Starting at column 1 of window row 2, 69 of these fill the row and the seventieth goes to
    // row 3, which leaves the cursor at column 2.
    put_text(std::string(70, 'y'));
    EXPECT_EQ(cursor_column(), 2);
    EXPECT_EQ(cursor_row(), 3);
    EXPECT_EQ(row(12).substr(5, 69), std::string(69, 'x'));
    EXPECT_EQ(row(12)[4], ' ');   // column 5 is outside the window
    EXPECT_EQ(row(12)[74], ' ');  // and so is column 75
    EXPECT_EQ(row(14).substr(5, 2), "y ");
    // The hardware cursor stands where the console's cursor is, in screen terms.
    EXPECT_EQ(machine.adapter().cursor_column, 7);
    // Window row 3 in a window whose top is 12 is screen row 12 + 3 - 1 = 14.
    EXPECT_EQ(machine.adapter().cursor_row, 14);
}

TEST_F(ConsoleTest, TheBottomRightCellScrollsTheWindowOnlyInsideIt) {
    put_text("outside");
    set_window(6, 12, 74, 23);
    set_text_colour(15);
    move_cursor(1, 1);
    put_text("first");
    move_cursor(1, 12);
    // Filling the last cell wraps the cursor below row 12, so the window scrolls at once, without
    // waiting for another character. The z row therefore ends on screen row 22, not 23.
    put_text(std::string(69, 'z'));  // the last cell of the last row
    EXPECT_EQ(cursor_column(), 1);
    EXPECT_EQ(cursor_row(), 12);
    EXPECT_EQ(row(12).substr(5, 5), "     ");  // "first" scrolled off the top
    EXPECT_EQ(row(22).substr(5, 69), std::string(69, 'z'));
    EXPECT_EQ(row(23).substr(5, 69), std::string(69, ' '));
    EXPECT_EQ(attribute_at(6, 23), 15);         // new row blank in the current colours
    EXPECT_EQ(row(1).substr(0, 7), "outside");  // rows above the window stay
}

TEST_F(ConsoleTest, ControlCodesMoveTheCursorAndEveryOtherCodeShowsItsGlyph) {
    set_window(11, 5, 30, 10);
    put_text("ab");
    // The cursor is at column 3 after "ab", so two backspaces bring it to column 1 and the third
    // has nowhere to go.
    put_char(8);
    put_char(8);
    put_char(8);  // not past the left edge
    EXPECT_EQ(cursor_column(), 1);
    put_char(10);
    EXPECT_EQ(cursor_row(), 2);
    EXPECT_EQ(cursor_column(), 1);
    put_text("cd\r");
    EXPECT_EQ(cursor_column(), 1);
    // The bell sounds a tone and takes no cell, so the glyphs below still start at column 1.
    put_char(7);
    EXPECT_EQ(machine.count<platform::ToneSounded>(), 1);
    EXPECT_EQ(cursor_column(), 1);
    for (std::uint8_t code : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{9}, std::uint8_t{27},
                              std::uint8_t{127}, std::uint8_t{255}}) {
        put_char(code);
    }
    // The length must be given, because the text begins with a zero byte and would otherwise end
    // there. Offset 10 is screen column 11, the window's left edge.
    EXPECT_EQ(row(6).substr(10, 6), std::string("\x00\x01\x09\x1b\x7f\xff", 6));
    put_line_end();
    EXPECT_EQ(cursor_column(), 1);
    EXPECT_EQ(cursor_row(), 3);
}

TEST_F(ConsoleTest, LineFeedOnTheBottomRowScrolls) {
    set_window(1, 1, 80, 3);
    // The first two line feeds reach row 3 and the third scrolls, which pushes "one" off the top.
    put_text("one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(cursor_row(), 3);
    EXPECT_EQ(row(1).substr(0, 3), "two");
    EXPECT_EQ(row(2).substr(0, 5), "three");
}

TEST_F(ConsoleTest, ImpossibleWindowsAndPositionsAreIgnored) {
    set_window(6, 12, 74, 23);
    // A position away from the home corner, so that a refused call that homed or moved the cursor
    // would show.
    move_cursor(3, 4);
    // In turn: left below 1, right beyond 80, left beyond right, and rows beyond 25. The window
    // already set has to survive each of them.
    for (auto [l, t, r, b] : {std::array{0, 1, 80, 25}, std::array{1, 1, 81, 25},
                              std::array{10, 5, 9, 6}, std::array{1, 26, 80, 26}}) {
        set_window(l, t, r, b);
        EXPECT_EQ(current_window().left, 6);
        EXPECT_EQ(current_window().bottom, 23);
    }
    // The window is 69 columns by 12 rows, and each pair is one step outside a different edge. The
    // cursor must stay put, not be clamped to the edge.
    for (auto [c, r] : {std::pair{0, 1}, std::pair{70, 1}, std::pair{1, 13}, std::pair{1, 0}}) {
        move_cursor(c, r);
        EXPECT_EQ(cursor_column(), 3);
        EXPECT_EQ(cursor_row(), 4);
    }
    move_cursor(69, 12);
    EXPECT_EQ(cursor_column(), 69);
    EXPECT_EQ(cursor_row(), 12);
}

TEST_F(ConsoleTest, ClearFillsOnlyTheWindowInTheCurrentColoursAndHomesTheCursor) {
    // One character short of the 2000 cells, because filling the last one would scroll the screen.
    put_text(std::string(80 * 25 - 1, '#'));
    set_window(6, 12, 74, 23);
    set_text_colour(15);
    set_background(1);
    move_cursor(5, 5);
    clear_window();
    EXPECT_EQ(cursor_column(), 1);
    EXPECT_EQ(cursor_row(), 1);
    // Columns 5 to 75: the 69 cleared cells with one untouched neighbour on each side.
    EXPECT_EQ(row(12).substr(4, 71), "#" + std::string(69, ' ') + "#");
    // The background is the high half of the byte and the text colour the low half: 1 and 15 give
    // 0x1F.
    EXPECT_EQ(attribute_at(6, 12), 0x1F);
    EXPECT_EQ(row(11), std::string(80, '#'));
}

TEST_F(ConsoleTest, ColoursChangeOnlyTheirOwnHalfOfTheAttribute) {
    set_background(0);
    set_text_colour(12);
    put_char('a');
    set_background(7);
    put_char('b');
    set_text_colour(8);
    put_char('c');
    EXPECT_EQ(attribute_at(1, 1), 0x0C);
    EXPECT_EQ(attribute_at(2, 1), 0x7C);
    EXPECT_EQ(attribute_at(3, 1), 0x78);
}

TEST_F(ConsoleTest, CopyImageRowsIgnoresWindowCursorAndColours) {
    static ScreenImage image;
    image.rows = 3;
    // The pattern repeats every 251 bytes, out of step with the 160-byte row, so a row copied to
    // the wrong place would not match.
    for (int i = 0; i < 3 * 160; ++i) image.cells[i] = static_cast<std::uint8_t>(i % 251);
    set_window(6, 12, 74, 23);
    set_text_colour(15);
    copy_image_rows(image, 2);
    const auto& text = machine.adapter().text;
    EXPECT_TRUE(std::equal(image.cells, image.cells + 320, text.begin()));
    EXPECT_EQ(text[320], ' ');  // row 3 untouched
    // The blank cell still has attribute 7 from the console's start, not the colour 15 set above.
    EXPECT_EQ(text[321], 7);
    EXPECT_EQ(cursor_column(), 1);
    EXPECT_EQ(cursor_row(), 1);
}

TEST_F(ConsoleTest, KeysWaitInTheBufferAndExtendedKeysComeAsTwoCodes) {
    machine.press_at(0, 'x');
    machine.press_extended_at(50, platform::scan::up);
    EXPECT_TRUE(key_ready());
    EXPECT_TRUE(key_ready());  // looking takes nothing
    EXPECT_EQ(get_key(), 'x');
    // The extended key is not due until 50 ms and the clock still stands at 0.
    EXPECT_FALSE(key_ready());
    EXPECT_EQ(get_key(), 0);  // blocks until the key arrives
    EXPECT_EQ(machine.now_ms(), 50);
    // The second code of the same key press: the scan code for up.
    EXPECT_EQ(get_key(), 72);
}

TEST_F(ConsoleTest, CtrlBreakEndsAtTheNextKeyReadWithCaretCAndExitCode255) {
    machine.press_at(10, 'a');
    machine.press_at(20, 'b');
    // Falls between the two keys, so the first read returns 'a' at 10 ms and the second is still
    // waiting for 'b' when the break comes.
    machine.break_at(15);
    const int exit_code = platform::run_headless(machine, [] {
        get_key();
        get_key();
        put_text("never");
    });
    EXPECT_EQ(exit_code, 255);
    EXPECT_EQ(machine.end_message(), "^C");
    EXPECT_EQ(machine.now_ms(), 15);
    EXPECT_EQ(machine.keys_left(), 1);  // 'b' had not arrived yet
}

TEST_F(ConsoleTest, CtrlBreakCutsAWaitShort) {
    machine.break_at(120);
    // The clock must stop at the break, 120 ms into the wait, and not run on to 1000.
    const int exit_code = platform::run_headless(machine, [] { wait_ms(1000); });
    EXPECT_EQ(exit_code, 255);
    EXPECT_EQ(machine.now_ms(), 120);
}

}  // namespace
