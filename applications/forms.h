// The three application forms, drawn and read field after field inside info_window like
// a teletype: once the window is full each new field pushes the older ones up. Each form
// hands the answers to its kind's writer, which ends the run.
#pragma once

#include <string_view>

// A stretch of a label written in one colour.
struct LabelSpan {
    std::string_view text;
    int colour;
};

inline constexpr int max_label_spans = 8;

// One field as fixed data. The label's spans follow 13 blanks; the last span is the
// opening bracket. The field is capacity dots from column, read with limit capacity - 1
// on row, into slot of answers.
struct FormField {
    LabelSpan label[max_label_spans];
    int capacity;
    int limit;
    int column;
    int row;
    int slot;
};

[[noreturn]] void run_courier_form();
[[noreturn]] void run_distro_form();
[[noreturn]] void run_group_form();

// "Ready to Apply..." brightens, stays two seconds and dims away; keys wait meanwhile.
void show_form_opening();
// Draws the field below the last one, scrolling the window when it is full, and reads it.
// The first field of a form switches the small cursor on.
void run_form_field(const FormField& field, bool first);
