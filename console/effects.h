// Text effects on the console: text that brightens in three steps, the shimmering
// key-wait banner and a credit whose letters rise into place.
#pragma once

#include <string_view>

// Writes text at the cursor in dark grey, then light grey, then white, 100 ms apart, on
// the same cells. Leaves the cursor after the text and the text colour at 15.
void write_flash(std::string_view text);

// Shows any_key_banner at (column, row) of the window, rewriting it one character every
// 4 ms in alternating white and grey, until a key is pressed; takes the key whole (both
// codes of an extended key). Leaves the cursor hidden.
void wait_key_marquee(int column, int row);

// Lets the letters of text (4 to 100) rise one after another from row 20 of the window to
// target_row (1 to 19), delay_ms per row, into columns 1 to its length.
void rise_credit(std::string_view text, unsigned delay_ms, int target_row);
