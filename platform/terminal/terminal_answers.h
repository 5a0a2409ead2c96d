// The questions asked of a terminal at start and what its answers tell: whether it shows
// 24-bit colour (it echoes a 24-bit SGR back, DECRQSS), its 16-colour palette (OSC 4),
// and whether it answers at all (device attributes, asked last, so its answer ends the
// wait). Pure: the machine writes the questions and feeds what comes back.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/machine/adapter.h"
#include "platform/terminal/terminal_presenter.h"

namespace platform {

// Sets a 24-bit background and asks the terminal to report the SGR, puts the pen back,
// asks for palette entries 0-15 and the default background, then for the secondary and
// the primary device attributes.
extern const std::string_view terminal_questions;
// The same inside GNU screen, for the terminal screen runs in: the palette and its device
// attributes asked through screen's DCS passthrough (screen shows no 24-bit colour).
extern const std::string_view terminal_questions_through_screen;

// The palette entry that is set and read back to learn whether palette changes are shown:
// some terminals report their palette but keep their theme's colours whatever is set.
inline constexpr int palette_check_entry = 15;
// A colour a few steps from the one the entry reported, hard to tell from it by eye.
Rgb8 palette_check_colour(Rgb8 reported);
// Sets the entry to colour, asks for it back, then for the device attributes again.
std::string palette_check_question(Rgb8 colour, bool through_screen = false);
// Sets the entry back to the colour it reported.
std::string palette_check_undo(Rgb8 reported, bool through_screen = false);

struct TerminalAnswers {
    bool answered = false;       // the device attributes came back
    bool direct_colour = false;  // the 24-bit SGR came back as sent
    // Palette entries the terminal reported, and their colours.
    std::array<bool, 16> palette_known{};
    std::array<Rgb8, 16> palette{};
    // An entry reported again, after the palette check set it.
    std::array<bool, 16> reread_known{};
    std::array<Rgb8, 16> reread{};
    // The default background colour (OSC 11), when reported.
    bool background_known = false;
    Rgb8 background{};
    // The parameters of the secondary device attributes (CSI > ... c), as sent.
    std::string secondary_attributes;
    bool palette_complete() const;
    // The palette check's entry read back as it was set: palette changes are shown.
    bool palette_applies() const;
};

// Takes the answers out of what the terminal sends while the program waits for them.
// Bytes that belong to no answer (keys typed meanwhile) are kept, in order, for the key
// decoder.
class AnswerReader {
public:
    void feed(std::string_view bytes, std::string& keys);
    // The palette check was asked: the wait goes on until its device attributes come.
    void expect_palette_check();
    // The wait is over: what began but did not finish goes to the keys, unless it is the
    // start of a string, which no key sends.
    void finish(std::string& keys);
    bool done() const { return attributes_received_ >= attributes_expected_; }
    const TerminalAnswers& answers() const { return answers_; }
    // Every byte read while waiting, for the terminal report; the first 8 KiB.
    const std::string& received() const { return received_; }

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
    int attributes_expected_ = 1;
    int attributes_received_ = 0;
    std::string received_;
};

}  // namespace platform
