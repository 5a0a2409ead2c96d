// The answers of the form in progress: 18 slots numbered 1 to 18, filled in screen order.
#pragma once

#include "console/text.h"

inline constexpr int answer_slots = 18;

struct AnswerTable {
    Text slots[answer_slots];

    Text& slot(int number) { return slots[number - 1]; }
    const Text& slot(int number) const { return slots[number - 1]; }
};

extern AnswerTable answers;
