/*
 * Turns the terminal facts it is handed into a one-line reason, and ends the process with such a
 * line.
 */
#include "platform/terminal/refusal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/machine/adapter.h"

namespace platform {

std::string terminal_problem(bool input_is_terminal, bool output_is_terminal, int columns,
                             int rows) {
    if (!input_is_terminal || !output_is_terminal) {
        return "kavro-appgen needs a terminal on standard input and output.";
    }
    // Only 0x0 counts as unknown: 0x25 is still refused, as is 80x24, while 80x25 passes.
    const bool size_unknown = columns == 0 && rows == 0;
    if (!size_unknown && (columns < screen_columns || rows < screen_rows)) {
        return "kavro-appgen needs a terminal of at least 80x25; this one is " +
               std::to_string(columns) + "x" + std::to_string(rows) + ".";
    }
    return {};
}

void refuse(const std::string& line, bool door) {
    if (door) {
        const std::string text = line + "\r\n";
        // Goes straight to the descriptor, past stdio's buffer; the result is ignored because the
        // process exits either way.
        [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::exit(1);
}

}  // namespace platform
