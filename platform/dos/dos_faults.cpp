/*
 * Holds the one current DosFaults; each InstalledFaults puts back the pointer it found, so nested
 * ones must end in reverse order.
 */
#include "platform/dos/dos_faults.h"

namespace platform {

namespace {

DosFaults* installed = nullptr;

}  // namespace

InstalledFaults::InstalledFaults(DosFaults& faults) : previous_(installed) { installed = &faults; }

InstalledFaults::~InstalledFaults() { installed = previous_; }

int file_fault(FileOp op) { return installed ? installed->file_fault(op) : 0; }

int archive_fault(ArchiveStep step) { return installed ? installed->archive_fault(step) : 0; }

}  // namespace platform
