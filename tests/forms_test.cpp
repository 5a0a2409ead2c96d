// The three forms driven to their end in the headless machine: the opening, the fields
// as they stand in the window after the last one, and every slot of the answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applications/answers.h"
#include "flow/entry.h"
#include "road.h"

namespace {

using road::attribute_at;
using road::ns_per_ms;
using road::window_row;

// What one field gets: text typed, then Enter (or Escape when it ends in \x1b).
struct Typed {
    std::string keys;
};

// A road from the menu to the end of a kind's form, declining the information pages.
class FormRoad {
public:
    static constexpr std::int64_t field_ms = 1000;

    explicit FormRoad(int downs) {
        const std::int64_t ready = road::menu_ready_ns() / ns_per_ms + 1;
        for (int i = 0; i < downs; ++i) machine.press_extended_at(ready, platform::scan::down);
        machine.press_at(ready + 1, platform::key::enter);
        // The question is up well before this; the opening starts when "n" is read.
        opening_ms = ready + 4000;
        machine.press_at(opening_ms, 'n');
        first_field_ms = opening_ms + 3000;
    }
    // Keys for field i (0 based) typed at its moment, and the Enter that ends it (unless
    // the keys end in Escape or Enter) half a second later; then a key for the completion
    // screen's banner.
    void type_fields(const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::int64_t at = field_time_ms(static_cast<int>(i));
            const std::string& keys = fields[i];
            machine.type_at(at, keys);
            if (keys.empty() || (keys.back() != '\x1b' && keys.back() != '\r')) {
                machine.press_at(at + 500, '\r');
            }
        }
        last_field_ms = field_time_ms(static_cast<int>(fields.size()) - 1);
        machine.press_at(last_field_ms + 5000, ' ');
    }
    // While the last field has its text and waits for its Enter.
    std::int64_t last_field_typed_ms() const { return last_field_ms + 250; }
    std::int64_t field_time_ms(int i) const { return first_field_ms + field_ms * i; }

    platform::HeadlessMachine machine;
    std::int64_t opening_ms = 0, first_field_ms = 0, last_field_ms = 0;
};

std::string padded(std::string text, std::size_t width = 69) {
    text.resize(width, ' ');
    return text;
}

// A field's row as the window shows it once the field is done: its label from column
// 14, the answer (or what Escape left), blanks, and "]" in closing_column.
std::string field_row(const std::string& label, const std::string& shown, int closing_column) {
    std::string row = padded(std::string(13, ' ') + label + shown);
    row[closing_column - 1] = ']';
    return row;
}

std::string colour_keys(const platform::Snapshot& s, int row, int from, int to) {
    std::string keys;
    for (int column = from; column <= to; ++column) {
        keys += "0123456789ABCDEF"[attribute_at(s.adapter, 5 + column, 11 + row) & 15];
    }
    return keys;
}

TEST(Forms, TheOpeningBrightensHoldsAndDimsWithTheCursorOffAndKeysWaiting) {
    FormRoad road(0);
    const std::int64_t t = road.opening_ms;
    for (std::int64_t at : {t + 50, t + 150, t + 1000, t + 2300, t + 2500, t + 2650}) {
        road.machine.plan_snapshot(at);
    }
    // Typed during the opening: the first field takes it.
    road.machine.type_at(t + 500, "Early Bird\r");
    road.first_field_ms = t + 3000;
    road.type_fields({"", "", "", "", "", "", "", "", ""});
    road.machine.plan_snapshot(t + 2650);
    EXPECT_EQ(platform::run_headless(road.machine, program_entry), 0);
    EXPECT_EQ(std::string(text_view(answers.slot(1))), "Early Bird");
    EXPECT_EQ(road.machine.keys_left(), 0);

    const auto& shots = road.machine.planned_snapshots();
    const std::string words = padded(std::string(25, ' ') + "Ready to Apply...");
    const int colours[] = {8, 7, 15, 7, 8};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(window_row(shots[i], 6), words);
        EXPECT_EQ(attribute_at(shots[i].adapter, 5 + 26, 17) & 15, colours[i]);
        EXPECT_EQ(shots[i].adapter.cursor_look(), platform::CursorLook::hidden);
        for (int row : {1, 5, 7, 12}) EXPECT_EQ(window_row(shots[i], row), padded(""));
    }
    // At 2650 ms the first field has taken what was typed and the second waits, with the
    // small cursor on its first cell.
    const platform::Snapshot& first = shots[5];
    EXPECT_EQ(window_row(first, 3), field_row("Handle :    [", "Early Bird", 63));
    EXPECT_EQ(window_row(first, 5), field_row("Real Name : [", std::string(36, '.'), 63));
    EXPECT_EQ(window_row(first, 6), padded(""));
    EXPECT_EQ(first.adapter.cursor_look(), platform::CursorLook::underline);
    EXPECT_EQ(first.adapter.cursor_column, 5 + 27);
    EXPECT_EQ(first.adapter.cursor_row, 11 + 5);
}

TEST(Forms, CourierFieldsFillSlotsOneToTenAndScrollTwoRowsEachFromTheSixth) {
    FormRoad road(0);
    road.type_fields({"Dark Star", "Jane Q Applicant", "(512) 555-0199", "USR Dual Standard",
                      "Mirewick", "Fenlight", "Cinder", std::string(22, '9'), "Ye\x1b", "No"});
    road.machine.plan_snapshot(road.field_time_ms(4) - 1);  // the fifth field waits
    road.machine.plan_snapshot(road.last_field_typed_ms());
    road.machine.plan_snapshot(road.first_field_ms - 1);  // the first field waits
    EXPECT_EQ(platform::run_headless(road.machine, program_entry), 0);
    // Snapshots come in time order: the first field's moment is the first.
    const platform::Adapter& first = road.machine.planned_snapshots().at(0).adapter;
    EXPECT_EQ(first.cursor_look(), platform::CursorLook::underline);
    EXPECT_EQ(first.cursor_column, 5 + 27);
    EXPECT_EQ(first.cursor_row, 11 + 3);

    const std::vector<std::string> slots = {"Dark Star",
                                            "Jane Q Applicant",
                                            "(512) 555-0199",
                                            "USR Dual Standard",
                                            "Mirewick",
                                            "Fenlight",
                                            "Cinder",
                                            std::string(21, '9'),
                                            "",
                                            "No"};
    for (int slot = 1; slot <= 18; ++slot) {
        const std::string want = slot <= 10 ? slots[slot - 1] : "";
        EXPECT_EQ(std::string(text_view(answers.slot(slot))), want) << "slot " << slot;
    }
    const platform::Snapshot& five = road.machine.planned_snapshots().at(1);
    EXPECT_EQ(window_row(five, 3), field_row("Handle :    [", "Dark Star", 63));
    EXPECT_EQ(window_row(five, 9), field_row("Modem Type : [", "USR Dual Standard", 63));
    EXPECT_EQ(window_row(five, 11), field_row("Affiliations [1/3] : [", std::string(27, '.'), 63));
    EXPECT_EQ(window_row(five, 12), padded(""));
    const platform::Snapshot& end = road.machine.planned_snapshots().at(2);
    const std::vector<std::string> rows = {
        field_row("Affiliations [1/3] : [", "Mirewick", 63),
        field_row("Affiliations [2/3] : [", "Fenlight", 63),
        field_row("Affiliations [3/3] : [", "Cinder", 63),
        field_row("Hours Spent Weekly On LD : [", std::string(21, '9'), 63),
        // Escape leaves what was typed and the dots.
        field_row("Have You Ever Couriered Before ? : [", "Ye" + std::string(11, '.'), 63),
        field_row("Are You a Sysop ? : [", "No" + std::string(26, '.'), 63),
    };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(window_row(end, 1 + 2 * i), rows[i]) << "row " << 1 + 2 * i;
        EXPECT_EQ(window_row(end, 2 + 2 * i), padded("")) << "row " << 2 + 2 * i;
    }
    // The label's colours: brightest in the middle; "L" dark grey and "D" light grey.
    EXPECT_EQ(colour_keys(end, 7, 14, 41), "87" + std::string(20, 'F') + "87888F");
    EXPECT_EQ(colour_keys(end, 5, 14, 28), "87FFFFFFFF78888");
    EXPECT_EQ(colour_keys(end, 7, 42, 43), "77");  // typed in light grey
    EXPECT_EQ(attribute_at(end.adapter, 5 + 63, 11 + 11) & 15, 15);
    EXPECT_EQ(end.adapter.cursor_look(), platform::CursorLook::underline);
}

TEST(Forms, DistroFieldsFillSlotsOneToSixteen) {
    FormRoad road(1);
    std::vector<std::string> typed;
    for (int i = 1; i <= 16; ++i) typed.push_back("answer " + std::to_string(i));
    typed[5] = std::string(39, 'p');  // the board's password field holds 38
    typed[3] = "";                    // an empty board name
    road.type_fields(typed);
    road.machine.plan_snapshot(road.last_field_typed_ms());
    EXPECT_EQ(platform::run_headless(road.machine, program_entry), 0);

    for (int slot = 1; slot <= 18; ++slot) {
        std::string want = slot <= 16 ? typed[slot - 1] : "";
        if (slot == 6) want = std::string(38, 'p');
        EXPECT_EQ(std::string(text_view(answers.slot(slot))), want) << "slot " << slot;
    }
    const platform::Snapshot& end = road.machine.planned_snapshots().at(0);
    const std::vector<std::string> rows = {
        field_row("BBS Affiliations [1/3] : [", "answer 11", 63),
        field_row("BBS Affiliations [2/3] : [", "answer 12", 63),
        field_row("BBS Affiliations [3/3] : [", "answer 13", 63),
        field_row("BBS Nets [1/3] : [", "answer 14", 63),
        field_row("BBS Nets [2/3] : [", "answer 15", 63),
        field_row("BBS Nets [3/3] : [", "answer 16" + std::string(22, '.'), 63),
    };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(window_row(end, 1 + 2 * i), rows[i]) << "row " << 1 + 2 * i;
        EXPECT_EQ(window_row(end, 2 + 2 * i), padded("")) << "row " << 2 + 2 * i;
    }
    // One beep for the 39th character of the password.
    EXPECT_EQ(road.machine.count<platform::ToneSounded>(), 1);
}

TEST(Forms, GroupFormHasItsArtTypeRowBetweenSlotsNineAndFifteen) {
    FormRoad road(2);
    // Fields 1 to 9, the five art types, fields 15 to 18. VGA: N, Backspace, n; after the
    // Backspace the typing is light grey.
    road.type_fields({"Kavro", "Senior One", "Senior Two", "Senior Three", "Senior Four", "120",
                      "12", "24xy", "30", "Y", "N\bn", "Y", "", "Q", "4 MB", "The Quarry",
                      "(512) 555-0100", "secret"});
    road.machine.plan_snapshot(road.field_time_ms(13) - 1);  // "Other" waits
    road.machine.plan_snapshot(road.last_field_typed_ms());
    EXPECT_EQ(platform::run_headless(road.machine, program_entry), 0);

    const std::vector<std::string> slots = {"Kavro",
                                            "Senior One",
                                            "Senior Two",
                                            "Senior Three",
                                            "Senior Four",
                                            "120",
                                            "12",
                                            "24x",
                                            "30",
                                            "Y",
                                            "n",
                                            "Y",
                                            "",
                                            "Q",
                                            "4 MB",
                                            "The Quarry",
                                            "(512) 555-0100",
                                            "secret"};
    for (int slot = 1; slot <= 18; ++slot) {
        EXPECT_EQ(std::string(text_view(answers.slot(slot))), slots[slot - 1]) << "slot " << slot;
    }
    EXPECT_EQ(road.machine.count<platform::ToneSounded>(), 1);  // the "y" of "24xy"

    const platform::Snapshot& row = road.machine.planned_snapshots().at(0);
    const std::string title = padded(std::string(20, ' ') + "Type of Art Produced  [Y/N] :");
    const std::string items =
        padded("  Ansi [Y]    VGA [n]    Literature [Y]    Mods [ ]    Other [Q]");
    const std::string items_waiting =
        padded("  Ansi [Y]    VGA [n]    Literature [Y]    Mods [ ]    Other [.]");
    // Two blank rows between field 9 and the title, one between the title and the items.
    EXPECT_EQ(window_row(row, 7), field_row("Number of Sites : [", "30", 60));
    EXPECT_EQ(window_row(row, 8), padded(""));
    EXPECT_EQ(window_row(row, 9), padded(""));
    EXPECT_EQ(window_row(row, 10), title);
    EXPECT_EQ(window_row(row, 11), padded(""));
    EXPECT_EQ(window_row(row, 12), items_waiting);
    EXPECT_EQ(colour_keys(row, 10, 21, 49), "87" + std::string(16, 'F') + "7888F787F88");
    // Ansi's letter is typed white, the colour left by the brackets; after the Backspace
    // in VGA the typing is light grey. The dot still waiting is dark grey.
    EXPECT_EQ(colour_keys(row, 12, 1, 10), "8887F7FFFF");
    EXPECT_EQ(colour_keys(row, 12, 20, 21), "7F");
    EXPECT_EQ(colour_keys(row, 12, 38, 38), "7");
    EXPECT_EQ(colour_keys(row, 12, 61, 64), "FF8F");
    // Read on the window's last row.
    EXPECT_EQ(row.adapter.cursor_row, 11 + 12);
    EXPECT_EQ(row.adapter.cursor_column, 5 + 63);

    const platform::Snapshot& end = road.machine.planned_snapshots().at(1);
    EXPECT_EQ(window_row(end, 1), title);
    EXPECT_EQ(window_row(end, 3), items);
    EXPECT_EQ(window_row(end, 5), field_row("Average Size of Monthly Pack : [", "4 MB", 60));
    EXPECT_EQ(window_row(end, 7), field_row("WHQ Board Name : [", "The Quarry", 60));
    EXPECT_EQ(window_row(end, 9), field_row("WHQ Board Number : [", "(512) 555-0100", 60));
    EXPECT_EQ(window_row(end, 11),
              field_row("WHQ Board NUP : [", "secret" + std::string(23, '.'), 60));
    for (int r : {2, 4, 6, 8, 10, 12}) EXPECT_EQ(window_row(end, r), padded("")) << r;
}

}  // namespace
