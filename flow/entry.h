// Program entry and intro.
#pragma once

// Prepares the global state, plays the intro and hands over to the menu. Never returns.
[[noreturn]] void program_entry();

// The state every road starts from: the console, empty answers, light grey on black.
void start_program();

void run_intro();
