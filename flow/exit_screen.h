// The last screen of every ordinary run: the two-line title in red, light red and white
// bands, the credit rising into place, the ordinary cursor, exit code 0.
#pragma once

[[noreturn]] void show_exit_screen();
