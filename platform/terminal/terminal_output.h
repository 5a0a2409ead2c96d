// Output to the terminal: every byte written, without blocking the signals' road. A
// terminal that stops taking bytes is waited for, except once a signal asks the run to
// end, when it gets a short grace period; a terminal gone ends the run as a hang-up. An
// escape sequence or character cut short is finished before anything else goes out, and
// the run's last bytes (the reset) go out once the terminal drains, or at the end of the
// grace period in place of what it has not taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The bytes from cut to the end of the escape sequence or UTF-8 character that cut falls
// inside of, in bytes whose start stands between two; empty where cut stands between two.
std::string_view rest_of_sequence(std::string_view bytes, std::size_t cut);

class TerminalOutput {
public:
    // How long a terminal that takes nothing is waited for once the run is ending.
    static constexpr std::int64_t grace_ns = 1'000'000'000;

    void write_all(std::string_view bytes);
    // The run's last bytes, the reset: after the rest of a sequence cut short, once the
    // terminal takes them; a terminal that takes nothing for the grace period has what it
    // has not read dropped (a pty's), and gets the reset after a CAN, which ends whatever
    // sequence its reader stands inside of.
    void finish(std::string_view reset);

private:
    // Writes until all is taken, the terminal is gone or given up on; what is left.
    std::string_view send(std::string_view bytes, bool finishing);
    // The output cannot be written any more: the run ends as a hang-up would.
    void output_gone();

    bool open_ = true;
    // The end of the ending's grace period, once a signal asks the run to end.
    std::int64_t give_up_ns_ = INT64_MAX;
    // What finishes a sequence cut short, sent before anything else.
    std::string unfinished_;
};

}  // namespace platform
