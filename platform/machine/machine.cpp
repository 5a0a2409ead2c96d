/*
 * Keeps a non-owning pointer that install_machine must set before machine() is called.
 */
#include "platform/machine/machine.h"

namespace platform {

namespace {
Machine* installed = nullptr;
}

Machine& machine() { return *installed; }

void install_machine(Machine& m) { installed = &m; }

}  // namespace platform
