/*
 * Runs a form from its opening text to its writer. run_questions walks the kind's table in order,
 * and each answer is read straight into the global answers, which goes to the writer by value at
 * the end. Labels are placed by line ends, while answers are read at the fixed column and row of
 * the table, so the two must stay in step: one line end more or less would part the typed text
 * from its dots.
 */
#include "applications/forms.h"

#include <cstddef>
#include <span>
#include <string_view>

#include "applications/answers.h"
#include "applications/application_files.h"
#include "console/console.h"
#include "console/effects.h"
#include "console/field_input.h"
#include "console/palette.h"

namespace {

constexpr std::string_view label_indent = "             ";  // 13 blanks
static_assert(label_indent.size() == label_indent_width);
constexpr std::string_view opening_text = "                         Ready to Apply...";
constexpr int opening_row = 6;
constexpr unsigned opening_shown_ms = 2000;
constexpr unsigned opening_dim_ms = 200;

// The group's art-type row: a title line, then its five items on one line.
constexpr std::string_view art_type_indent = "                    ";  // 20 blanks

// clang-format off
constexpr LabelSpan art_type_title[] = {
    {"T", 8}, {"y", 7}, {"pe of Art Produc", 15}, {"e", 7}, {"d  ", 8},
    {"[", 15}, {"Y", 7}, {"/", 8}, {"N", 7}, {"]", 15}, {" :", 8},
};
// clang-format on

// Up to the first empty span: a label's table has room for more than it uses.
void put_spans(std::span<const LabelSpan> spans) {
    for (const LabelSpan& span : spans) {
        if (span.text.empty()) break;
        set_text_colour(span.colour);
        put_text(span.text);
    }
}

void draw_dots(int count) {
    set_text_colour(8);
    for (int i = 0; i < count; ++i) put_char('.');
    set_text_colour(15);
    put_char(']');
}

void run_art_type_row(std::span<const Question> items) {
    set_text_colour(8);
    for (int i = 0; i < 3; ++i) put_line_end();
    put_text(art_type_indent);
    put_spans(art_type_title);
    put_line_end();
    put_line_end();
    // No line end follows the items. They stand on row 12, the last of the window, and another
    // line end would scroll them above the row where the answers are read.
    for (const Question& item : items) {
        put_spans(item.label);
        set_text_colour(15);
        put_text(" [");
        draw_dots(item.capacity);
    }
    // Typed in the white left from the brackets; nothing is written between the reads.
    for (const Question& item : items) {
        read_field(item.limit, item.column, item.row, answers.slot(item.slot));
    }
}

// Field after field; a run of art-type items is drawn as one row and then read.
void run_questions(std::span<const Question> questions) {
    // The body advances i. end passes i at least once, because questions[i] has already been
    // tested, so the loop always moves on. For the group, the run from index 9 up to 14 goes out
    // as subspan(9, 5).
    for (std::size_t i = 0; i < questions.size();) {
        if (questions[i].style == QuestionStyle::art_type) {
            std::size_t end = i;
            while (end < questions.size() && questions[end].style == QuestionStyle::art_type) {
                ++end;
            }
            run_art_type_row(questions.subspan(i, end - i));
            i = end;
        } else {
            run_form_field(questions[i], i == 0);
            ++i;
        }
    }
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
        // The line end below moves the cursor down, so it is set back each time to put the dimmer
        // text over the brighter one.
        move_cursor(1, opening_row);
        put_text(opening_text);
        put_line_end();
        wait_ms(opening_dim_ms);
    }
    // Leaves the cursor at (1,1), from where the first label's row is counted.
    clear_window();
}

void run_form_field(const Question& field, bool first) {
    set_text_colour(8);
    // From row 1 these two line ends put the first label on row 3, as its table row says. A label
    // that lands on row 12 is scrolled up to row 11 by the line end after it, which is why later
    // fields are read on row 11.
    put_line_end();
    put_line_end();
    set_text_colour(field.label[0].colour);
    put_text(label_indent);
    put_spans(field.label);
    draw_dots(field.capacity);
    put_line_end();
    set_text_colour(7);
    // Only done here and not in run_art_type_row, so a table has to begin with a field.
    if (first) set_cursor_shape('C', 'S');
    read_field(field.limit, field.column, field.row, answers.slot(field.slot));
}

void run_courier_form() {
    show_form_opening();
    run_questions(courier_questions);
    write_courier_application(answers);
}

void run_distro_form() {
    show_form_opening();
    run_questions(distro_questions);
    write_distro_application(answers);
}

void run_group_form() {
    show_form_opening();
    run_questions(group_questions);
    write_group_application(answers);
}
