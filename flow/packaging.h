// Packaging: the plain application file packed into a password-protected archive by the
// outside archiver, the plain file erased once the archive holds it, then the exit screen.
#pragma once

#include "console/text.h"

[[noreturn]] void package_application(Text base_name);
