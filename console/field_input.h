// Typing into a field: limit + 1 cells at (column, row) of the window, echoed as typed,
// with Backspace, a length limit that beeps, Escape to give up and Enter to finish.
#pragma once

#include "console/text.h"

// The caller has drawn the field as dark-grey dots with "]" after them, and set the
// colour the typing shows in. After Enter the rest of the field is blanked and the
// cursor stands on the "]" cell; after Escape the answer is empty and the screen stays
// as it was. An extended key (an arrow, a function key) is ignored whole.
void read_field(int limit, int column, int row, Text& answer);
