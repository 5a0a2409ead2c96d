// The three application forms, drawn and read field after field inside info_window like
// a teletype: once the window is full each new field pushes the older ones up. Each form
// hands the answers to its kind's writer, which ends the run.
#pragma once

#include "applications/questions.h"

[[noreturn]] void run_courier_form();
[[noreturn]] void run_distro_form();
[[noreturn]] void run_group_form();

// "Ready to Apply..." brightens, stays two seconds and dims away; keys wait meanwhile.
void show_form_opening();
// Draws the field below the last one, scrolling the window when it is full, and reads it.
// The first field of a form switches the small cursor on.
void run_form_field(const Question& field, bool first);
