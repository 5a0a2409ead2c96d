// The questions at start: what the terminal is, its palette and background, asked on
// its output. A run takes the answers in as they come while its clock runs; the terminal
// report waits for them here. Keys typed meanwhile are kept for the keyboard buffer.
#pragma once

#include <cstdint>
#include <string>

#include "platform/terminal/terminal_answers.h"
#include "platform/terminal/terminal_output.h"

namespace platform {

// Writes the questions; the wait for their answers begins at asked_ns.
AnswerWait begin_questions(bool through_screen, TerminalOutput& output, std::int64_t asked_ns);

// Asks the questions and waits for the answers; the keys typed meanwhile are added to keys.
// Inside GNU screen the palette is asked of the terminal screen runs in. A signal that
// comes meanwhile is left for the road to act on.
AnswerReader ask_terminal(bool through_screen, TerminalOutput& output, std::string& keys);

}  // namespace platform
