// The information pages offered before each kind's form: the kind's background art, a
// question whether the applicant wants information, then one question and answer a page.
// Each routine goes on to its kind's form and returns the base name of the application
// file the form's writer made.
#pragma once

#include "console/text.h"

Text show_courier_info();
Text show_distro_info();
Text show_group_info();
