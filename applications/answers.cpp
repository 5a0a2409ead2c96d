/*
 * Defines the one answer table, which the form fields fill in place.
 */
#include "applications/answers.h"

AnswerTable answers;
