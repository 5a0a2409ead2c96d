// The writers: each turns its kind's answers into the application file, shows the
// completion screen and hands the file to packaging, which ends the run.
#pragma once

#include "applications/answers.h"

[[noreturn]] void write_courier_application(AnswerTable answers_copy);
[[noreturn]] void write_distro_application(AnswerTable answers_copy);
[[noreturn]] void write_group_application(AnswerTable answers_copy);
