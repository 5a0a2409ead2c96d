// The base name of the application files, made from the answer that names the applicant.
#pragma once

#include "console/text.h"

// Keeps letters, digits and spaces; a space among the first four characters becomes "_",
// and the first space from the fifth on ends the name. The result may be empty and keeps
// the case of the letters.
void derive_file_name(Text& text);
