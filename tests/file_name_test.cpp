// The base name made from an answer: what is kept, joined and cut.
#include <gtest/gtest.h>

#include <string>

#include "applications/file_name.h"

namespace {

struct NameCase {
    std::string given, result;
};

TEST(FileName, CleansJoinsAndCutsAsTheTableSays) {
    const NameCase cases[] = {
        {"Mr. Blue", "Mr_Blue"},
        {"The Grey Tower", "The_Grey"},
        {"Night Owl Board", "Night"},
        {"a b c d e", "a_b_c"},
        {"Mr  X Yz", "Mr__X"},
        {"A.B C", "AB_C"},
        {"1st Wave", "1st_Wave"},
        {"user_name", "username"},
        {"x_ y", "x_y"},
        {"ab:cd", "abcd"},
        {"Starlighters", "Starlighters"},
        {"Cool    ", "Cool"},
        {"  ", "__"},
        {"----", ""},
        {"", ""},
        {"R\x84mer", "Rmer"},
        // Every code outside the allowed ones goes, runs of them included.
        {std::string("\x01\x1f!/:@[`{\x7f\xff", 11) + "ok", "ok"},
        {"09AZaz", "09AZaz"},
        // Longer than eight characters stays whole.
        {"Greyfen_Arcade_BBS_Of_The_Night", "GreyfenArcadeBBSOfTheNight"},
    };
    for (const NameCase& c : cases) {
        Text text;
        text_assign(text, c.given);
        derive_file_name(text);
        EXPECT_EQ(std::string(text_view(text)), c.result) << "given \"" << c.given << "\"";
    }
}

}  // namespace
