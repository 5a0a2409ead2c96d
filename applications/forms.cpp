#include "applications/forms.h"

#include <cstdint>
#include <iterator>
#include <span>

#include "applications/answers.h"
#include "applications/application_files.h"
#include "console/console.h"
#include "console/effects.h"
#include "console/field_input.h"
#include "console/palette.h"

namespace {

constexpr std::string_view label_indent = "             ";  // 13 blanks
constexpr std::string_view opening_text = "                         Ready to Apply...";
constexpr int opening_row = 6;
constexpr unsigned opening_shown_ms = 2000;
constexpr unsigned opening_dim_ms = 200;

// The art-type row of the group form: a title line, then five one-character fields on
// one item line, read on the window's last row.
struct ArtTypeItem {
    LabelSpan name[5];
    int column;  // of the item's dot
    int slot;
};
constexpr std::string_view art_type_indent = "                    ";  // 20 blanks
constexpr int art_type_row = 12;

// clang-format off
constexpr FormField courier_fields[] = {
    // 1: handle
    {{{"H", 8}, {"a", 7}, {"nd", 15}, {"l", 7}, {"e : ", 8}, {"   [", 15}}, 36, 35, 27, 3, 1},
    // 2: full name
    {{{"R", 8}, {"e", 7}, {"al Na", 15}, {"m", 7}, {"e : ", 8}, {"[", 15}}, 36, 35, 27, 5, 2},
    // 3: voice telephone number
    {{{"V", 8}, {"o", 7}, {"ice Numb", 15}, {"e", 7}, {"r : ", 8}, {"[", 15}}, 33, 32, 30, 7, 3},
    // 4: modem type
    {{{"M", 8}, {"o", 7}, {"dem Ty", 15}, {"p", 7}, {"e : ", 8}, {"[", 15}}, 35, 34, 28, 9, 4},
    // 5: affiliation 1 of 3
    {{{"A", 8}, {"f", 7}, {"filiatio", 15}, {"n", 7}, {"s [1/3] : ", 8}, {"[", 15}}, 27, 26, 36, 11, 5},
    // 6: affiliation 2 of 3
    {{{"A", 8}, {"f", 7}, {"filiatio", 15}, {"n", 7}, {"s [2/3] : ", 8}, {"[", 15}}, 27, 26, 36, 11, 6},
    // 7: affiliation 3 of 3
    {{{"A", 8}, {"f", 7}, {"filiatio", 15}, {"n", 7}, {"s [3/3] : ", 8}, {"[", 15}}, 27, 26, 36, 11, 7},
    // 8: hours per week spent on long-distance calls
    {{{"H", 8}, {"o", 7}, {"urs Spent Weekly On ", 15}, {"L", 8}, {"D", 7}, {" : ", 8}, {"[", 15}}, 21, 20, 42, 11, 8},
    // 9: has couriered before
    {{{"H", 8}, {"a", 7}, {"ve You Ever Couriered Befo", 15}, {"r", 7}, {"e ? : ", 8}, {"[", 15}}, 13, 12, 50, 11, 9},
    // 10: is a sysop
    {{{"A", 8}, {"r", 7}, {"e You a Sys", 15}, {"o", 7}, {"p ? : ", 8}, {"[", 15}}, 28, 27, 35, 11, 10},
};

constexpr FormField distro_fields[] = {
    // 1: handle
    {{{"H", 8}, {"a", 7}, {"nd", 15}, {"l", 7}, {"e : ", 8}, {"   [", 15}}, 36, 35, 27, 3, 1},
    // 2: full name
    {{{"R", 8}, {"e", 7}, {"al Na", 15}, {"m", 7}, {"e : ", 8}, {"[", 15}}, 36, 35, 27, 5, 2},
    // 3: voice telephone number
    {{{"V", 8}, {"o", 7}, {"ice Numb", 15}, {"e", 7}, {"r : ", 8}, {"[", 15}}, 33, 32, 30, 7, 3},
    // 4: board name
    {{{"B", 8}, {"o", 7}, {"ard Na", 15}, {"m", 7}, {"e : ", 8}, {"[", 15}}, 35, 34, 28, 9, 4},
    // 5: board telephone number
    {{{"B", 8}, {"o", 7}, {"ard Numb", 15}, {"e", 7}, {"r : ", 8}, {"[", 15}}, 33, 32, 30, 11, 5},
    // 6: the board's new-user password
    {{{"B", 8}, {"B", 7}, {"S N", 15}, {"U", 7}, {"P : ", 8}, {"[", 15}}, 38, 37, 25, 11, 6},
    // 7: modem type
    {{{"M", 8}, {"o", 7}, {"dem Ty", 15}, {"p", 7}, {"e : ", 8}, {"[", 15}}, 35, 34, 28, 11, 7},
    // 8: number of nodes
    {{{"N", 8}, {"u", 7}, {"mber of Nod", 15}, {"e", 7}, {"s: ", 8}, {"[", 15}}, 31, 30, 32, 11, 8},
    // 9: board software
    {{{"S", 8}, {"o", 7}, {"ftwa", 15}, {"r", 7}, {"e : ", 8}, {"[", 15}}, 37, 36, 26, 11, 9},
    // 10: storage in megabytes
    {{{"N", 8}, {"u", 7}, {"mber of Megabyt", 15}, {"e", 7}, {"s : ", 8}, {"[", 15}}, 26, 25, 37, 11, 10},
    // 11: board affiliation 1 of 3
    {{{"B", 8}, {"B", 7}, {"S Affiliatio", 15}, {"n", 7}, {"s [1/3] : ", 8}, {"[", 15}}, 23, 22, 40, 11, 11},
    // 12: board affiliation 2 of 3
    {{{"B", 8}, {"B", 7}, {"S Affiliatio", 15}, {"n", 7}, {"s [2/3] : ", 8}, {"[", 15}}, 23, 22, 40, 11, 12},
    // 13: board affiliation 3 of 3
    {{{"B", 8}, {"B", 7}, {"S Affiliatio", 15}, {"n", 7}, {"s [3/3] : ", 8}, {"[", 15}}, 23, 22, 40, 11, 13},
    // 14: message network 1 of 3
    {{{"B", 8}, {"B", 7}, {"S Ne", 15}, {"t", 7}, {"s [1/3] : ", 8}, {"[", 15}}, 31, 30, 32, 11, 14},
    // 15: message network 2 of 3
    {{{"B", 8}, {"B", 7}, {"S Ne", 15}, {"t", 7}, {"s [2/3] : ", 8}, {"[", 15}}, 31, 30, 32, 11, 15},
    // 16: message network 3 of 3
    {{{"B", 8}, {"B", 7}, {"S Ne", 15}, {"t", 7}, {"s [3/3] : ", 8}, {"[", 15}}, 31, 30, 32, 11, 16},
};

constexpr FormField group_fields[] = {
    // 1: group name
    {{{"G", 8}, {"r", 7}, {"oup Na", 15}, {"m", 7}, {"e : ", 8}, {"[", 15}}, 32, 31, 28, 3, 1},
    // 2: senior member 1 of 4
    {{{"S", 8}, {"e", 7}, {"nior Membe", 15}, {"r", 7}, {"s [1/4]: ", 8}, {"[", 15}}, 23, 22, 37, 5, 2},
    // 3: senior member 2 of 4
    {{{"S", 8}, {"e", 7}, {"nior Membe", 15}, {"r", 7}, {"s [2/4]: ", 8}, {"[", 15}}, 23, 22, 37, 7, 3},
    // 4: senior member 3 of 4
    {{{"S", 8}, {"e", 7}, {"nior Membe", 15}, {"r", 7}, {"s [3/4]: ", 8}, {"[", 15}}, 23, 22, 37, 9, 4},
    // 5: senior member 4 of 4
    {{{"S", 8}, {"e", 7}, {"nior Membe", 15}, {"r", 7}, {"s [4/4]: ", 8}, {"[", 15}}, 23, 22, 37, 11, 5},
    // 6: number of members in all
    {{{"N", 8}, {"u", 7}, {"mber of Total Membe", 15}, {"r", 7}, {"s : ", 8}, {"[", 15}}, 19, 18, 41, 11, 6},
    // 7: number of couriers
    {{{"N", 8}, {"u", 7}, {"mber Courie", 15}, {"r", 7}, {"s : ", 8}, {"[", 15}}, 27, 26, 33, 11, 7},
    // 8: months the group has been running
    {{{"N", 8}, {"u", 7}, {"mber of Months Group has Been Runni", 15}, {"n", 7}, {"g : ", 8}, {"[", 15}}, 3, 2, 57, 11, 8},
    // 9: number of sites
    {{{"N", 8}, {"u", 7}, {"mber of Sit", 15}, {"e", 7}, {"s : ", 8}, {"[", 15}}, 27, 26, 33, 11, 9},
    // 15: average size of the monthly art pack
    {{{"A", 8}, {"v", 7}, {"erage Size of Monthly Pa", 15}, {"c", 7}, {"k : ", 8}, {"[", 15}}, 14, 13, 46, 11, 15},
    // 16: name of the group's headquarters board
    {{{"W", 8}, {"H", 7}, {"Q Board Na", 15}, {"m", 7}, {"e : ", 8}, {"[", 15}}, 28, 27, 32, 11, 16},
    // 17: telephone number of that board
    {{{"W", 8}, {"H", 7}, {"Q Board Numb", 15}, {"e", 7}, {"r : ", 8}, {"[", 15}}, 26, 25, 34, 11, 17},
    // 18: that board's new-user password
    {{{"W", 8}, {"H", 7}, {"Q Board N", 15}, {"U", 7}, {"P : ", 8}, {"[", 15}}, 29, 28, 31, 11, 18},
};

constexpr LabelSpan art_type_title[] = {
    {"T", 8}, {"y", 7}, {"pe of Art Produc", 15}, {"e", 7}, {"d  ", 8},
    {"[", 15}, {"Y", 7}, {"/", 8}, {"N", 7}, {"]", 15}, {" :", 8},
};

constexpr ArtTypeItem art_type_items[] = {
    {{{"  A", 8}, {"n", 7}, {"s", 15}, {"i", 7}}, 9, 10},
    {{{"    V", 7}, {"G", 8}, {"A", 7}}, 20, 11},
    {{{"    L", 8}, {"i", 7}, {"teratu", 15}, {"r", 7}, {"e", 8}}, 38, 12},
    {{{"    M", 8}, {"o", 7}, {"d", 15}, {"s", 7}}, 50, 13},
    {{{"    O", 8}, {"t", 7}, {"h", 15}, {"e", 8}, {"r", 7}}, 63, 14},
};
// clang-format on

// The group form's ordinary fields before and after the art-type row.
constexpr std::size_t group_fields_before_art_type = 9;

template <int n>
constexpr int label_length(const LabelSpan (&spans)[n]) {
    int length = 0;
    for (const LabelSpan& span : spans) length += static_cast<int>(span.text.size());
    return length;
}

// The tables agree with themselves: the dots start right after the label's bracket, the
// closing brackets of a form line up, and the limit lets in exactly capacity characters.
template <int n>
constexpr bool fields_line_up(const FormField (&fields)[n], int closing_column) {
    for (const FormField& field : fields) {
        if (static_cast<int>(label_indent.size()) + label_length(field.label) != field.column - 1) {
            return false;
        }
        if (field.column + field.capacity != closing_column) return false;
        if (field.limit != field.capacity - 1) return false;
    }
    return true;
}
static_assert(fields_line_up(courier_fields, 63));
static_assert(fields_line_up(distro_fields, 63));
static_assert(fields_line_up(group_fields, 60));

constexpr bool art_type_items_line_up() {
    int column = 1;
    for (const ArtTypeItem& item : art_type_items) {
        column += label_length(item.name) + 2;  // then " ["
        if (item.column != column) return false;
        column += 2;  // the dot and "]"
    }
    return true;
}
static_assert(art_type_items_line_up());

// Up to the first empty span: a label's table has room for more than it uses.
void put_spans(std::span<const LabelSpan> spans) {
    for (const LabelSpan& span : spans) {
        if (span.text.empty()) break;
        set_text_colour(span.colour);
        put_text(span.text);
    }
}

void run_art_type_row() {
    set_text_colour(8);
    for (int i = 0; i < 3; ++i) put_line_end();
    put_text(art_type_indent);
    put_spans(art_type_title);
    put_line_end();
    put_line_end();
    for (const ArtTypeItem& item : art_type_items) {
        put_spans(item.name);
        set_text_colour(15);
        put_text(" [");
        set_text_colour(8);
        put_char('.');
        set_text_colour(15);
        put_char(']');
    }
    // Typed in the white left from the brackets; nothing is written between the reads.
    for (const ArtTypeItem& item : art_type_items) {
        read_field(0, item.column, art_type_row, answers.slot(item.slot));
    }
}

void run_fields(std::span<const FormField> fields, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) run_form_field(fields[i], i == 0);
}

}  // namespace

void show_form_opening() {
    set_cursor_shape('C', 'O');
    clear_window();
    move_cursor(1, opening_row);
    write_flash(opening_text);
    wait_ms(opening_shown_ms);
    for (int colour : {7, 8}) {
        set_text_colour(colour);
        move_cursor(1, opening_row);
        put_text(opening_text);
        put_line_end();
        wait_ms(opening_dim_ms);
    }
    clear_window();
}

void run_form_field(const FormField& field, bool first) {
    set_text_colour(8);
    put_line_end();
    put_line_end();
    set_text_colour(field.label[0].colour);
    put_text(label_indent);
    put_spans(field.label);
    set_text_colour(8);
    for (int i = 0; i < field.capacity; ++i) put_char('.');
    set_text_colour(15);
    put_char(']');
    put_line_end();
    set_text_colour(7);
    if (first) set_cursor_shape('C', 'S');
    read_field(field.limit, field.column, field.row, answers.slot(field.slot));
}

void run_courier_form() {
    show_form_opening();
    run_fields(courier_fields, 0, std::size(courier_fields));
    write_courier_application(answers);
}

void run_distro_form() {
    show_form_opening();
    run_fields(distro_fields, 0, std::size(distro_fields));
    write_distro_application(answers);
}

void run_group_form() {
    show_form_opening();
    run_fields(group_fields, 0, group_fields_before_art_type);
    run_art_type_row();
    run_fields(group_fields, group_fields_before_art_type, std::size(group_fields));
    write_group_application(answers);
}
