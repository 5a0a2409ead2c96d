// Output to the terminal: every byte written, without blocking the signals' road. A
// terminal that stops taking bytes is waited for, except once a signal asks the run to
// end, when it gets a short grace period; a terminal gone ends the run as a hang-up.
#pragma once

#include <string_view>

namespace platform {

class TerminalOutput {
public:
    void write_all(std::string_view bytes);

private:
    // The output cannot be written any more: the run ends as a hang-up would.
    void output_gone();

    bool open_ = true;
};

}  // namespace platform
