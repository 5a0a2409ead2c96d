// The three application forms, read into answers inside info_window. Each hands the
// answers on and ends the run; none returns.
#pragma once

[[noreturn]] void run_courier_form();
[[noreturn]] void run_distro_form();
[[noreturn]] void run_group_form();
