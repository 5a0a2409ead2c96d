// The main menu: the menu art, the three kinds of application and a check mark that Up
// and Down move between them. Enter opens the chosen kind's information pages, Escape
// ends the run through the exit screen.
#pragma once

[[noreturn]] void run_menu();

// Draws the check mark of item (1 to 3): light cyan when shown, black on black when not.
void draw_menu_mark(int item, bool shown);
