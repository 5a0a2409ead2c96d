// The notice a terminal below 80x25 shows instead of the screen: one short line in the
// terminal's own colours, until it is large enough again; the run goes on meanwhile.
#pragma once

#include <optional>
#include <string_view>

#include "platform/terminal/terminal_output.h"

namespace platform {

// Reads the terminal's size: true when it is too small, after writing the notice (the
// terminal's own palette and background first, restore_bytes, so that the line shows);
// false when it is large enough; nothing when the size cannot be read. A size of 0x0 is
// a terminal that does not know its size, as a door's may be, and is large enough.
std::optional<bool> show_size_notice(TerminalOutput& output, std::string_view restore_bytes);

}  // namespace platform
