// The questions asked of a terminal at start and what its answers tell: whether it shows
// 24-bit colour (it echoes a 24-bit SGR back, DECRQSS), its 16-colour palette (OSC 4),
// and whether it answers at all (device attributes, asked last, so its answer ends the
// wait). Pure: the machine writes the questions and feeds what comes back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
// Two more entries the check sets in one OSC 4, as #rrggbb ended by BEL, and reads back:
// how the terminal takes a frame's entries (the first alone, or neither).
inline constexpr int palette_form_entries[2] = {14, 13};
// A colour a few steps from the one the entry reported, hard to tell from it by eye.
Rgb8 palette_check_colour(Rgb8 reported);
// Sets the entry to colour and the form entries each a shade off what they reported, asks
// for the three back, then for the device attributes again.
std::string palette_check_question(const std::array<Rgb8, 16>& reported,
                                   bool through_screen = false);
// Sets the three entries back to the colours they reported.
std::string palette_check_undo(const std::array<Rgb8, 16>& reported, bool through_screen = false);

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
    // The parameters of the device attributes (CSI ? ... c, the first answer) and of the
    // secondary ones (CSI > ... c), as sent.
    std::string primary_attributes;
    std::string secondary_attributes;
    bool palette_complete() const;
    // The palette check's entry read back as it was set: palette changes are shown.
    bool palette_applies() const;
    // How a frame's entries may go: all in one OSC 4 where both form entries read back as
    // set, each as #rrggbb where the first did, else each as rgb: as the check's own.
    PaletteEntries palette_entries() const;
};

// How long the terminal has to answer, from the questions (and again from the palette
// check's). Terminals answer at once; this is for a slow link, and for a terminal that
// answers nothing.
inline constexpr std::int64_t answer_timeout_ms = 400;

// Takes the answers out of what the terminal sends while the program waits for them.
// Bytes that belong to no answer (keys typed meanwhile) are kept, in order, for the key
// decoder.
class AnswerReader {
public:
    // Room for all that is kept taken at once, so that answers read after the first frame
    // need no more memory.
    AnswerReader();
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

// The wait for the answers, from the questions asked at asked_ns, in the caller's clock:
// what the terminal sends is fed in as it comes, while the program runs. The wait ends
// when the device attributes come (those of the palette check, where the palette calls for
// one), when answer_timeout_ms has passed, or when the caller ends it (a colour is about
// to show). Pure: the caller writes what feed, tick and end return to the terminal.
class AnswerWait {
public:
    AnswerWait() = default;
    AnswerWait(bool through_screen, std::int64_t asked_ns);
    // Bytes read at now_ns; bytes of no answer are added to keys. Returns the palette
    // check's question when the answers call for it, its undo when it is answered.
    std::string_view feed(std::string_view bytes, std::int64_t now_ns, std::string& keys);
    // Ends the wait once its deadline has passed; returns as end does.
    std::string_view tick(std::int64_t now_ns, std::string& keys);
    // Ends the wait with what came; returns the palette check's undo when one is under way.
    std::string_view end(std::string& keys);
    bool waiting() const { return waiting_; }
    std::int64_t deadline_ns() const { return deadline_ns_; }
    const AnswerReader& reader() const { return reader_; }

private:
    std::string_view write(std::string_view bytes);

    AnswerReader reader_;
    bool through_screen_ = false;
    bool waiting_ = false;
    bool checking_ = false;
    std::int64_t deadline_ns_ = 0;
    // What the terminal is to be sent, in place.
    std::array<char, 192> out_{};
    std::size_t out_size_ = 0;
};

}  // namespace platform
