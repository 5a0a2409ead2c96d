// The questions asked of a terminal at start and what its answers tell: whether it shows
// 24-bit colour (it echoes a 24-bit SGR back, DECRQSS), its 16-colour palette (OSC 4),
// and whether it answers at all (device attributes, asked last, so its answer ends the
// wait). Pure: the machine writes the questions and feeds what comes back.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/adapter.h"

namespace platform {

// Sets a 24-bit background and asks the terminal to report the SGR, puts the pen back,
// asks for palette entries 0-15, then for the device attributes.
extern const std::string_view terminal_questions;

struct TerminalAnswers {
    bool answered = false;       // the device attributes came back
    bool direct_colour = false;  // the 24-bit SGR came back as sent
    // Palette entries the terminal reported, and their colours.
    std::array<bool, 16> palette_known{};
    std::array<Rgb8, 16> palette{};
    bool palette_complete() const;
};

// Takes the answers out of what the terminal sends while the program waits for them.
// Bytes that belong to no answer (keys typed meanwhile) are kept, in order, for the key
// decoder.
class AnswerReader {
public:
    void feed(std::string_view bytes, std::string& keys);
    // The wait is over: what began but did not finish goes to the keys, unless it is the
    // start of a string, which no key sends.
    void finish(std::string& keys);
    bool done() const { return answers_.answered; }
    const TerminalAnswers& answers() const { return answers_; }

private:
    enum class State { ground, escape, csi, string, string_escape };

    void end_csi(std::string& keys);
    void end_string();

    State state_ = State::ground;
    // The sequence under way, from its Esc; a longer one than this is dropped.
    std::array<char, 256> sequence_{};
    std::size_t length_ = 0;
    bool overlong_ = false;
    TerminalAnswers answers_;
};

}  // namespace platform
