// The last screen of every ordinary run: the two-line title in red, light red and white
// bands, the credit rising into place, the ordinary cursor, exit code 0.
#pragma once

#include <string_view>

// Ends with exit_code, and the notice on a line of its own below the screen when there is
// one: the exit screen of a run whose archive could not be made.
[[noreturn]] void show_exit_screen(int exit_code = 0, std::string_view notice = {});
