// Program entry and intro.
#pragma once

// Prepares the global state, plays the intro and hands over to the menu. Never returns.
[[noreturn]] void program_entry();

void run_intro();
