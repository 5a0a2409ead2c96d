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

// Around the questions the report asks: a terminal that does not know one may show part
// of it as text where the cursor is (cool-retro-term shows "$qm" of DECRQSS), so the
// cursor is saved before them (DECSC) and, after the answers, put back and everything
// from there down erased (DECRC, ED) before the report is printed. The run needs neither:
// its first frame clears the screen. (Esc in octal: "\x1b7" would be one hex escape.)
inline constexpr std::string_view report_before_questions = "\0337";
inline constexpr std::string_view report_after_answers = "\0338\x1b[J\x1b[0m";

}  // namespace platform
