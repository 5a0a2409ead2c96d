// Typing into a field: the answer, the cells and their colours, the cursor and the beeps
// for each case that matters, in the headless machine.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/field_input.h"
#include "platform/headless/headless_machine.h"

namespace {

constexpr int field_column = 27, field_row = 3;  // in info_window

struct FieldCase {
    const char* name;
    int limit;
    int colour;  // the caller's typing colour
    std::vector<std::uint8_t> keys;
    std::string answer;
    // The field's cells and the "]" after them, and one colour key a cell: '7', '8', 'F'.
    // Enter blanks the rest of the field in the colour typing was in.
    std::string cells, colours;
    int cursor_offset;  // from the field's first cell
    std::vector<int> beeps_ms;
};

std::vector<std::uint8_t> keys_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                    const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// clang-format off
const std::vector<FieldCase> cases = {
    {"limit 0 takes one character and beeps at the second", 0, 7, keys_of("ab\r"), "a", "a]",
     "7F", 1, {30}},
    {"limit 35 takes 36 characters and beeps at the 37th", 35, 7,
     keys_of(std::string(37, 'x') + "\r"), std::string(36, 'x'), std::string(36, 'x') + "]",
     std::string(36, '7') + "F", 36, {30}},
    {"backspace in an empty field beeps and keeps the dot", 35, 7, {8, 27}, "",
     std::string(36, '.') + "]", std::string(36, '8') + "F", 0, {40}},
    {"a b backspace c enter", 35, 7, keys_of("ab\bc\r"), "ac", "ac" + std::string(34, ' ') + "]",
     std::string(36, '7') + "F", 36, {}},
    {"escape after three letters empties the answer and leaves the screen", 35, 7,
     keys_of("abc\x1b"), "", "abc" + std::string(33, '.') + "]",
     "777" + std::string(33, '8') + "F", 3, {}},
    {"enter in an untouched field blanks it", 35, 7, keys_of("\r"), "",
     std::string(36, ' ') + "]", std::string(36, '7') + "F", 36, {}},
    {"a control code is stored and shown like a letter", 3, 7, keys_of("\tx\r"), "\tx",
     "\tx  ]", "7777F", 4, {}},
    // Ctrl-Z would end the file for a DOS reader there, Ctrl-J would break a line of it
    // in two: each beeps as a full field does and is not taken.
    {"ctrl-z and ctrl-j are refused with a beep", 3, 7, keys_of("a\x1a\n\x01" "b\r"),
     "a\x01" "b", "a\x01" "b ]", "7777F", 4, {30, 30}},
    {"an arrow key and F1 are ignored whole", 3, 7,
     std::vector<std::uint8_t>{0, 75} + keys_of("a") + std::vector<std::uint8_t>{0, 59} +
         keys_of("\r"),
     "a", "a   ]", "7777F", 4, {}},
    {"white typing turns light grey after a backspace", 3, 15, keys_of("ab\bc\r"), "ac", "ac  ]",
     "F777F", 4, {}},
};
// clang-format on

void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

class FieldInput : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldInput, GivesTheAnswerCellsCursorAndBeeps) {
    const FieldCase& c = GetParam();
    platform::HeadlessMachine machine;
    platform::install_machine(machine);
    start_console();
    set_window(6, 12, 74, 23);
    // As a form draws it: the bracket, limit + 1 dark-grey dots, the closing bracket.
    move_cursor(field_column - 1, field_row);
    set_text_colour(15);
    put_char('[');
    set_text_colour(8);
    for (int i = 0; i <= c.limit; ++i) put_char('.');
    set_text_colour(15);
    put_char(']');
    set_text_colour(c.colour);
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
        machine.press_at(100 * static_cast<std::int64_t>(i + 1), c.keys[i]);
    }

    Text answer;
    text_assign(answer, "left over");
    read_field(c.limit, field_column, field_row, answer);

    EXPECT_EQ(std::string(text_view(answer)), c.answer);
    EXPECT_EQ(machine.keys_left(), 0);
    std::string cells, colours;
    const char colour_key[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                 '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
        const int offset =
            (11 + field_row - 1) * 160 + (5 + field_column - 1 + static_cast<int>(i)) * 2;
        cells += static_cast<char>(machine.adapter().text[offset]);
        colours += colour_key[machine.adapter().text[offset + 1] & 15];
    }
    EXPECT_EQ(cells, c.cells);
    EXPECT_EQ(colours, c.colours);
    EXPECT_EQ(cursor_column(), field_column + c.cursor_offset);
    EXPECT_EQ(cursor_row(), field_row);
    std::vector<int> beeps;
    for (const platform::Event& e : machine.events()) {
        if (const auto* tone = e.as<platform::ToneSounded>()) {
            EXPECT_EQ(tone->hz, 400);
            beeps.push_back(tone->ms);
        }
    }
    EXPECT_EQ(beeps, c.beeps_ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, FieldInput, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<FieldCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

}  // namespace
