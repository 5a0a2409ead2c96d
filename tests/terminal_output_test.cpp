// Where an output cut short stands: the rest of the escape sequence or UTF-8 character
// the cut falls inside of is what the terminal must get before anything else.
#include <gtest/gtest.h>

#include <string>

#include "platform/terminal/terminal_output.h"

namespace {

struct Case {
    const char* name;
    std::string bytes;
    std::size_t cut;
    std::string rest;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case cases[] = {
    {"between_sequences", "\x1b[31mab\x1b[0m", 5, ""},
    {"at_the_start", "\x1b[31m", 0, ""},
    {"after_the_escape", "\x1b[31mab", 1, "[31m"},
    {"inside_a_csi", "\x1b[38;2;1;2;3mx", 4, ";2;1;2;3m"},
    {"before_a_csi_final", "\x1b[?25h", 5, "h"},
    {"inside_a_string_ended_by_st", "\x1b]4;1;rgb:aa/00/00\x1b\\x", 6, "rgb:aa/00/00\x1b\\"},
    {"between_a_string_and_its_st", "\x1b]4;1;rgb:aa/00/00\x1b\\x", 19, "\\"},
    {"inside_a_string_ended_by_bel", "\x1b]104\ax", 3, "04\a"},
    {"inside_a_charset_choice", "\x1b(Bx", 2, "B"},
    {"inside_a_utf8_character", "a\xe2\x96\x93z", 2, "\x96\x93"},
    {"after_a_whole_utf8_character", "a\xe2\x96\x93z", 4, ""},
    {"a_sequence_not_ended_in_the_bytes", "\x1b[3", 2, "3"},
    {"past_the_end", "\x1b[31m", 40, ""},
};

class RestOfSequence : public testing::TestWithParam<Case> {};

TEST_P(RestOfSequence, FinishesTheSequenceTheCutFallsInside) {
    const Case& c = GetParam();
    EXPECT_EQ(platform::rest_of_sequence(c.bytes, c.cut), c.rest);
}

INSTANTIATE_TEST_SUITE_P(Cuts, RestOfSequence, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
