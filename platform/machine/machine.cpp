/*
 * Keeps a pointer to the caller's machine, which must be installed before machine() is called.
 */
#include "platform/machine/machine.h"

#include "platform/machine/frame_path.h"

namespace platform {

namespace {
Machine* installed = nullptr;
}

KAVRO_FRAME_PATH Machine& machine() { return *installed; }

void install_machine(Machine& m) { installed = &m; }

}  // namespace platform
