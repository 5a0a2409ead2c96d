// The questions at start: what the terminal is, its palette and background, asked on
// its output and answered on its input within a short wait. Keys typed meanwhile are
// kept for the keyboard buffer.
#pragma once

#include <cstdint>
#include <string>

#include "platform/terminal/terminal_answers.h"
#include "platform/terminal/terminal_output.h"

namespace platform {

// How long the terminal has to answer. Terminals answer at once; this is for a slow
// link, and for a terminal that answers nothing.
inline constexpr std::int64_t answer_timeout_ms = 400;

// Asks the questions and reads the answers; the keys typed meanwhile are added to keys.
// Inside GNU screen the palette is asked of the terminal screen runs in. A signal that
// comes meanwhile is left for the road to act on.
AnswerReader ask_terminal(bool through_screen, TerminalOutput& output, std::string& keys);

}  // namespace platform
