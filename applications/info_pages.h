// The information pages offered before each kind's form: the kind's background art, a
// question whether the applicant wants information, then one question and answer a page.
// Each routine goes on to its kind's form and does not come back.
#pragma once

[[noreturn]] void show_courier_info();
[[noreturn]] void show_distro_info();
[[noreturn]] void show_group_info();
