// What --terminal-report prints: what the program found of the terminal (its variables,
// terminfo, its size, every answer it sent and how long they took) and what it chose
// from that, or the refusal a run would meet. Pure: the machine gathers the facts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/terminal/colour_ladder.h"

namespace platform {

struct TerminalReportFacts {
    TerminalFacts facts;
    ColourChoice choice;
    bool input_is_terminal = false;
    bool output_is_terminal = false;
    int columns = 0, rows = 0;  // 0x0: the terminal does not know its size
    bool asked = false;         // the questions were asked
    std::string received;       // every byte the terminal sent while it was asked
    std::int64_t wait_ns = 0;   // from the questions to the last answer or the timeout
};

std::string terminal_report(const TerminalReportFacts& report);

}  // namespace platform
