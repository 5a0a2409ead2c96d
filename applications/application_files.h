// The writers: each turns its kind's answers into the application file, shows the
// completion screen and returns the file's base name (NAME of NAME.APP) for packaging.
#pragma once

#include "applications/answers.h"

Text write_courier_application(AnswerTable answers_copy);
Text write_distro_application(AnswerTable answers_copy);
Text write_group_application(AnswerTable answers_copy);
