// The questions of the three application kinds, one table a kind in screen order: a row is
// all there is to a question, drawn and read by the form and written to the file by the
// kind's writer.
#pragma once

#include <cstddef>
#include <string_view>

#include "applications/answers.h"

// A stretch of a label written in one colour.
struct LabelSpan {
    std::string_view text;
    int colour;
};

inline constexpr int max_label_spans = 8;

enum class QuestionStyle {
    // A line of its own on the form: 13 blanks, then the label's spans, the last of them
    // the opening bracket, then capacity dots and "]". In the file: file_label and the
    // answer on a line of their own.
    field,
    // One of the group's five art-type items, side by side on one form line after a title
    // line: the label's spans, " [", capacity dots and "]". In the file they share a line
    // too, each file_label, its answer and "]     ".
    art_type,
};

// The answer is read with limit characters at most, at column and row of the window, into
// slot of answers. With empty_line_before the file has an empty line before this one.
struct Question {
    LabelSpan label[max_label_spans];
    int capacity;
    int limit;
    int column;
    int row;
    int slot;
    std::string_view file_label;
    bool empty_line_before = false;
    QuestionStyle style = QuestionStyle::field;
};

// clang-format off
inline constexpr Question courier_questions[] = {
    // 1: handle
    {{{"H", 8}, {"a", 7}, {"nd", 15}, {"l", 7}, {"e : ", 8}, {"   [", 15}}, 36, 35, 27, 3, 1,
     "Handle ..................: "},
    // 2: full name
    {{{"R", 8}, {"e", 7}, {"al Na", 15}, {"m", 7}, {"e : ", 8}, {"[", 15}}, 36, 35, 27, 5, 2,
     "Real Name ...............: "},
    // 3: voice telephone number
    {{{"V", 8}, {"o", 7}, {"ice Numb", 15}, {"e", 7}, {"r : ", 8}, {"[", 15}}, 33, 32, 30, 7, 3,
     "Voice Phone Number ......: "},
    // 4: modem type
    {{{"M", 8}, {"o", 7}, {"dem Ty", 15}, {"p", 7}, {"e : ", 8}, {"[", 15}}, 35, 34, 28, 9, 4,
     "Modem Type ..............: "},
    // 5: affiliation 1 of 3
    {{{"A", 8}, {"f", 7}, {"filiatio", 15}, {"n", 7}, {"s [1/3] : ", 8}, {"[", 15}}, 27, 26, 36, 11, 5,
     "Affiliation [1/3] .......: ", true},
    // 6: affiliation 2 of 3
    {{{"A", 8}, {"f", 7}, {"filiatio", 15}, {"n", 7}, {"s [2/3] : ", 8}, {"[", 15}}, 27, 26, 36, 11, 6,
     "Affiliation [2/3] .......: "},
    // 7: affiliation 3 of 3
    {{{"A", 8}, {"f", 7}, {"filiatio", 15}, {"n", 7}, {"s [3/3] : ", 8}, {"[", 15}}, 27, 26, 36, 11, 7,
     "Affiliation [3/3] .......: "},
    // 8: hours per week spent on long-distance calls
    {{{"H", 8}, {"o", 7}, {"urs Spent Weekly On ", 15}, {"L", 8}, {"D", 7}, {" : ", 8}, {"[", 15}}, 21, 20, 42, 11, 8,
     "Hours LD / Week .........: ", true},
    // 9: has couriered before
    {{{"H", 8}, {"a", 7}, {"ve You Ever Couriered Befo", 15}, {"r", 7}, {"e ? : ", 8}, {"[", 15}}, 13, 12, 50, 11, 9,
     "Ever Couriered Before....: "},
    // 10: is a sysop
    {{{"A", 8}, {"r", 7}, {"e You a Sys", 15}, {"o", 7}, {"p ? : ", 8}, {"[", 15}}, 28, 27, 35, 11, 10,
     "Are You a Sysop .........: "},
};

inline constexpr Question distro_questions[] = {
    // 1: handle
    {{{"H", 8}, {"a", 7}, {"nd", 15}, {"l", 7}, {"e : ", 8}, {"   [", 15}}, 36, 35, 27, 3, 1,
     "Handle: "},
    // 2: full name
    {{{"R", 8}, {"e", 7}, {"al Na", 15}, {"m", 7}, {"e : ", 8}, {"[", 15}}, 36, 35, 27, 5, 2,
     "Real Name: "},
    // 3: voice telephone number
    {{{"V", 8}, {"o", 7}, {"ice Numb", 15}, {"e", 7}, {"r : ", 8}, {"[", 15}}, 33, 32, 30, 7, 3,
     "Voice Number: "},
    // 4: board name
    {{{"B", 8}, {"o", 7}, {"ard Na", 15}, {"m", 7}, {"e : ", 8}, {"[", 15}}, 35, 34, 28, 9, 4,
     "BBS Name: ", true},
    // 5: board telephone number
    {{{"B", 8}, {"o", 7}, {"ard Numb", 15}, {"e", 7}, {"r : ", 8}, {"[", 15}}, 33, 32, 30, 11, 5,
     "BBS Number: "},
    // 6: the board's new-user password
    {{{"B", 8}, {"B", 7}, {"S N", 15}, {"U", 7}, {"P : ", 8}, {"[", 15}}, 38, 37, 25, 11, 6,
     "New User Password: "},
    // 7: modem type
    {{{"M", 8}, {"o", 7}, {"dem Ty", 15}, {"p", 7}, {"e : ", 8}, {"[", 15}}, 35, 34, 28, 11, 7,
     "Modem Type: "},
    // 8: number of nodes
    {{{"N", 8}, {"u", 7}, {"mber of Nod", 15}, {"e", 7}, {"s: ", 8}, {"[", 15}}, 31, 30, 32, 11, 8,
     "Number of Nodes: "},
    // 9: board software
    {{{"S", 8}, {"o", 7}, {"ftwa", 15}, {"r", 7}, {"e : ", 8}, {"[", 15}}, 37, 36, 26, 11, 9,
     "Software Used: "},
    // 10: storage in megabytes
    {{{"N", 8}, {"u", 7}, {"mber of Megabyt", 15}, {"e", 7}, {"s : ", 8}, {"[", 15}}, 26, 25, 37, 11, 10,
     "Total Megabytes: "},
    // 11: board affiliation 1 of 3
    {{{"B", 8}, {"B", 7}, {"S Affiliatio", 15}, {"n", 7}, {"s [1/3] : ", 8}, {"[", 15}}, 23, 22, 40, 11, 11,
     "BBS Affiliations [1/3]: ", true},
    // 12: board affiliation 2 of 3
    {{{"B", 8}, {"B", 7}, {"S Affiliatio", 15}, {"n", 7}, {"s [2/3] : ", 8}, {"[", 15}}, 23, 22, 40, 11, 12,
     "BBS Affiliations [2/3]: "},
    // 13: board affiliation 3 of 3
    {{{"B", 8}, {"B", 7}, {"S Affiliatio", 15}, {"n", 7}, {"s [3/3] : ", 8}, {"[", 15}}, 23, 22, 40, 11, 13,
     "BBS Affiliations [3/3]: "},
    // 14: message network 1 of 3
    {{{"B", 8}, {"B", 7}, {"S Ne", 15}, {"t", 7}, {"s [1/3] : ", 8}, {"[", 15}}, 31, 30, 32, 11, 14,
     "BBS Nets [1/3]: ", true},
    // 15: message network 2 of 3
    {{{"B", 8}, {"B", 7}, {"S Ne", 15}, {"t", 7}, {"s [2/3] : ", 8}, {"[", 15}}, 31, 30, 32, 11, 15,
     "BBS Nets [2/3]: "},
    // 16: message network 3 of 3
    {{{"B", 8}, {"B", 7}, {"S Ne", 15}, {"t", 7}, {"s [3/3] : ", 8}, {"[", 15}}, 31, 30, 32, 11, 16,
     "BBS Nets [3/3]: "},
};

inline constexpr Question group_questions[] = {
    // 1: group name
    {{{"G", 8}, {"r", 7}, {"oup Na", 15}, {"m", 7}, {"e : ", 8}, {"[", 15}}, 32, 31, 28, 3, 1,
     "Group Name: "},
    // 2: senior member 1 of 4
    {{{"S", 8}, {"e", 7}, {"nior Membe", 15}, {"r", 7}, {"s [1/4]: ", 8}, {"[", 15}}, 23, 22, 37, 5, 2,
     "Senior Members [1/4]: ", true},
    // 3: senior member 2 of 4
    {{{"S", 8}, {"e", 7}, {"nior Membe", 15}, {"r", 7}, {"s [2/4]: ", 8}, {"[", 15}}, 23, 22, 37, 7, 3,
     "Senior Members [2/4]: "},
    // 4: senior member 3 of 4
    {{{"S", 8}, {"e", 7}, {"nior Membe", 15}, {"r", 7}, {"s [3/4]: ", 8}, {"[", 15}}, 23, 22, 37, 9, 4,
     "Senior Members [3/4]: "},
    // 5: senior member 4 of 4
    {{{"S", 8}, {"e", 7}, {"nior Membe", 15}, {"r", 7}, {"s [4/4]: ", 8}, {"[", 15}}, 23, 22, 37, 11, 5,
     "Senior Members [4/4]: "},
    // 6: number of members in all
    {{{"N", 8}, {"u", 7}, {"mber of Total Membe", 15}, {"r", 7}, {"s : ", 8}, {"[", 15}}, 19, 18, 41, 11, 6,
     "Number of Members: ", true},
    // 7: number of couriers
    {{{"N", 8}, {"u", 7}, {"mber Courie", 15}, {"r", 7}, {"s : ", 8}, {"[", 15}}, 27, 26, 33, 11, 7,
     "Number of Couriers: "},
    // 8: months the group has been running
    {{{"N", 8}, {"u", 7}, {"mber of Months Group has Been Runni", 15}, {"n", 7}, {"g : ", 8}, {"[", 15}}, 3, 2, 57, 11, 8,
     "Number of Months Running: "},
    // 9: number of sites
    {{{"N", 8}, {"u", 7}, {"mber of Sit", 15}, {"e", 7}, {"s : ", 8}, {"[", 15}}, 27, 26, 33, 11, 9,
     "Number of Sites: "},
    // 10 to 14: the art types, one character each, read on the window's last row
    {{{"  A", 8}, {"n", 7}, {"s", 15}, {"i", 7}}, 1, 0, 9, 12, 10,
     "Ansi: [", true, QuestionStyle::art_type},
    {{{"    V", 7}, {"G", 8}, {"A", 7}}, 1, 0, 20, 12, 11,
     "VGA: [", false, QuestionStyle::art_type},
    {{{"    L", 8}, {"i", 7}, {"teratu", 15}, {"r", 7}, {"e", 8}}, 1, 0, 38, 12, 12,
     "Literature: [", false, QuestionStyle::art_type},
    {{{"    M", 8}, {"o", 7}, {"d", 15}, {"s", 7}}, 1, 0, 50, 12, 13,
     "Mods: [", false, QuestionStyle::art_type},
    {{{"    O", 8}, {"t", 7}, {"h", 15}, {"e", 8}, {"r", 7}}, 1, 0, 63, 12, 14,
     "Other: [", false, QuestionStyle::art_type},
    // 15: average size of the monthly art pack
    {{{"A", 8}, {"v", 7}, {"erage Size of Monthly Pa", 15}, {"c", 7}, {"k : ", 8}, {"[", 15}}, 14, 13, 46, 11, 15,
     "Average Monthly Pack Size: ", true},
    // 16: name of the group's headquarters board
    {{{"W", 8}, {"H", 7}, {"Q Board Na", 15}, {"m", 7}, {"e : ", 8}, {"[", 15}}, 28, 27, 32, 11, 16,
     "WHQ Board Name: ", true},
    // 17: telephone number of that board
    {{{"W", 8}, {"H", 7}, {"Q Board Numb", 15}, {"e", 7}, {"r : ", 8}, {"[", 15}}, 26, 25, 34, 11, 17,
     "WHQ Board Number: "},
    // 18: that board's new-user password
    {{{"W", 8}, {"H", 7}, {"Q Board N", 15}, {"U", 7}, {"P : ", 8}, {"[", 15}}, 29, 28, 31, 11, 18,
     "WHQ Board New User Password: "},
};
// clang-format on

// The blanks before a field's label on the form.
inline constexpr int label_indent_width = 13;

namespace question_checks {

constexpr int label_length(const Question& question) {
    int length = 0;
    for (const LabelSpan& span : question.label) length += static_cast<int>(span.text.size());
    return length;
}

// The tables agree with themselves: the slots are 1, 2, 3 ... in screen order and every
// answer has a label in the file; a field's dots start right after its label's bracket,
// the closing brackets of a form line up and the limit lets in exactly capacity
// characters; the art-type items follow one another on one line, each " [", its dot, "]";
// where file_label_width is not 0 every file label is that wide, so the answers line up.
template <std::size_t n>
constexpr bool questions_line_up(const Question (&questions)[n], int closing_column,
                                 int file_label_width) {
    int art_type_column = 1;
    int art_type_row = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Question& question = questions[i];
        if (question.slot != static_cast<int>(i) + 1 || question.slot > answer_slots) return false;
        if (question.file_label.empty()) return false;
        if (file_label_width != 0 &&
            static_cast<int>(question.file_label.size()) != file_label_width) {
            return false;
        }
        if (question.limit != question.capacity - 1) return false;
        if (question.style == QuestionStyle::field) {
            if (label_indent_width + label_length(question) != question.column - 1) return false;
            if (question.column + question.capacity != closing_column) return false;
        } else {
            art_type_column += label_length(question) + 2;  // then " ["
            if (question.column != art_type_column) return false;
            if (art_type_row == 0) art_type_row = question.row;
            if (question.row != art_type_row) return false;
            art_type_column += question.capacity + 1;  // the dots and "]"
        }
    }
    return true;
}

static_assert(questions_line_up(courier_questions, 63, 27));
static_assert(questions_line_up(distro_questions, 63, 0));
static_assert(questions_line_up(group_questions, 60, 0));

}  // namespace question_checks
