// The wait for the terminal's answers while the run's clock goes on, in virtual time: what
// it settles on, when, and what becomes of answers that come after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/colour_ladder.h"
#include "platform/terminal/key_decoder.h"
#include "platform/terminal/terminal_answers.h"

namespace {

using platform::AnswerWait;
using platform::ColourMode;
using platform::PaletteMode;

constexpr std::int64_t ms = 1'000'000;

// As xterm 379 answered here: 24-bit SGR, its 16 palette entries, the device attributes.
constexpr std::string_view xterm_answer =
    "\x1bP1$r0;48:2::1:2:3m\x1b\\\x1b]4;0;rgb:0000/0000/0000\x1b\\\x1b]4;1;rgb:cdcd/0000/"
    "0000\x1b\\\x1b]4;2;rgb:0000/cdcd/0000\x1b\\\x1b]4;3;rgb:cdcd/cdcd/0000\x1b\\\x1b]4;4;rgb:"
    "0000/0000/eeee\x1b\\\x1b]4;5;rgb:cdcd/0000/cdcd\x1b\\\x1b]4;6;rgb:0000/cdcd/cdcd\x1b\\\x1b]"
    "4;7;rgb:e5e5/e5e5/e5e5\x1b\\\x1b]4;8;rgb:7f7f/7f7f/7f7f\x1b\\\x1b]4;9;rgb:ffff/0000/"
    "0000\x1b\\\x1b]4;10;rgb:0000/ffff/0000\x1b\\\x1b]4;11;rgb:ffff/ffff/0000\x1b\\\x1b]4;12;"
    "rgb:5c5c/5c5c/ffff\x1b\\\x1b]4;13;rgb:ffff/0000/ffff\x1b\\\x1b]4;14;rgb:0000/ffff/"
    "ffff\x1b\\\x1b]4;15;rgb:ffff/ffff/ffff\x1b\\\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";
// Its answer to the palette check: the entry as set, then the attributes.
constexpr std::string_view xterm_check_answer =
    "\x1b]4;15;rgb:f7f7/f7f7/f7f7\x1b\\\x1b]4;14;rgb:0808/f7f7/f7f7\x1b\\"
    "\x1b]4;13;rgb:f7f7/0808/f7f7\x1b\\\x1b[?64;1c";

platform::TerminalFacts xterm_facts(std::string colorterm = "") {
    platform::TerminalFacts facts;
    facts.term = "xterm-256color";
    facts.colorterm = colorterm;
    facts.terminfo_found = facts.addresses_cursor = true;
    facts.colours = 256;
    facts.charset = "UTF-8";
    return facts;
}

platform::ColourChoice choice_of(platform::TerminalFacts facts, const AnswerWait& wait) {
    facts.answers = wait.reader().answers();
    return platform::choose_colours(facts);
}

struct Recorder : platform::KeySink {
    std::string keys;
    void key(std::uint8_t code) override { keys += static_cast<char>(code); }
    void extended_key(std::uint8_t scan_code) override {
        keys += '\0';
        keys += static_cast<char>(scan_code);
    }
    void break_key() override { keys += "^C"; }
};

TEST(AnswerWait, AnswersComingAfterTheFirstFramesSettleAsAnswersAtOnce) {
    // The first frame goes out 2 ms after the questions; the intro's first colour shows
    // some 1.7 s later. Answers at any time within the wait, in pieces, give 24-bit colour
    // and palette mode, and end the wait when the palette check is answered.
    for (const std::int64_t at : {std::int64_t{1} * ms, 30 * ms, 390 * ms}) {
        SCOPED_TRACE(at);
        AnswerWait wait(false, 0);
        std::string keys;
        EXPECT_TRUE(wait.tick(at - 1, keys).empty());
        EXPECT_TRUE(wait.waiting());
        std::string written;
        for (std::size_t piece = 0; piece < xterm_answer.size(); piece += 100) {
            written += wait.feed(xterm_answer.substr(piece, 100), at, keys);
        }
        // The palette came whole: the check's question, and a new deadline for it.
        EXPECT_EQ(written,
                  "\x1b]4;15;rgb:f7/f7/f7\x1b\\\x1b]4;14;#08f7f7;13;#f708f7\a"
                  "\x1b]4;15;?\x1b\\\x1b]4;14;?\x1b\\\x1b]4;13;?\x1b\\\x1b[c");
        EXPECT_TRUE(wait.waiting());
        EXPECT_EQ(wait.deadline_ns(), at + platform::answer_timeout_ms * ms);
        // Its answer ends the wait, and the entry is set back as it was.
        EXPECT_EQ(wait.feed(xterm_check_answer, at + 1 * ms, keys),
                  std::string("\x1b]4;15;rgb:ff/ff/ff\x1b\\\x1b]4;14;rgb:00/ff/ff\x1b\\"
                              "\x1b]4;13;rgb:ff/00/ff\x1b\\\0",
                              64));
        EXPECT_FALSE(wait.waiting());
        EXPECT_EQ(keys, "");
        const platform::ColourChoice choice = choice_of(xterm_facts(), wait);
        EXPECT_EQ(choice.mode, ColourMode::true_colour);
        EXPECT_EQ(choice.palette, PaletteMode::osc4);
        EXPECT_EQ(choice.palette_entries, platform::PaletteEntries::all_in_one);
    }
}

TEST(AnswerWait, ASilentTerminalGetsWhatTheWaitGaveItBefore) {
    // Nothing comes: the wait ends at its deadline with no answers, and each terminal
    // gets the rung its environment and terminfo give it, no palette mode. Keys typed
    // meanwhile go on to the decoder in order.
    struct Case {
        const char* name;
        std::string colorterm;
        int colours;
        ColourMode mode;
    };
    const Case cases[] = {
        {"256 colours by terminfo", "", 256, ColourMode::xterm_256},
        {"24-bit by COLORTERM", "truecolor", 256, ColourMode::true_colour},
        {"8 colours by terminfo", "", 8, ColourMode::ansi_16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TerminalFacts facts = xterm_facts(c.colorterm);
        facts.colours = c.colours;
        AnswerWait wait(false, 100 * ms);
        std::string keys;
        EXPECT_TRUE(wait.feed("ab", 200 * ms, keys).empty());
        EXPECT_TRUE(wait.tick(499 * ms, keys).empty());
        EXPECT_TRUE(wait.waiting());
        EXPECT_TRUE(wait.tick(500 * ms, keys).empty());
        EXPECT_FALSE(wait.waiting());
        EXPECT_EQ(keys, "ab");
        EXPECT_FALSE(wait.reader().answers().answered);
        const platform::ColourChoice choice = choice_of(facts, wait);
        EXPECT_EQ(choice.mode, c.mode);
        EXPECT_EQ(choice.palette, PaletteMode::off);
        EXPECT_TRUE(choice.refusal.empty());
    }
}

TEST(AnswerWait, TheWaitEndedBeforeAColourTakesWhatCameAndALaterAnswerIsNoKey) {
    // The answers are cut short where the caller ends the wait (a colour is about to
    // show), or where the deadline passes, or come whole after it: what came settles the
    // choice, and the rest, fed on through the key decoder as every byte after the wait
    // is, gives no key; a key typed after it does.
    const std::size_t sgr_end = xterm_answer.find("\x1b]4;0;");
    const std::size_t middle = xterm_answer.find("\x1b]4;9;") + 9;
    struct Case {
        const char* name;
        std::size_t before_end;  // bytes of the answer read before the wait ends
        bool by_deadline;
        ColourMode mode;
    };
    const Case cases[] = {
        {"nothing before the end", 0, false, ColourMode::xterm_256},
        {"the SGR before the end", sgr_end, false, ColourMode::true_colour},
        {"cut inside a palette entry", middle, false, ColourMode::true_colour},
        {"nothing before the deadline", 0, true, ColourMode::xterm_256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerWait wait(false, 0);
        std::string keys;
        EXPECT_TRUE(wait.feed(xterm_answer.substr(0, c.before_end), 10 * ms, keys).empty());
        if (c.by_deadline) {
            EXPECT_TRUE(wait.tick(platform::answer_timeout_ms * ms, keys).empty());
        } else {
            EXPECT_TRUE(wait.end(keys).empty());
        }
        EXPECT_FALSE(wait.waiting());
        const platform::ColourChoice choice = choice_of(xterm_facts(), wait);
        EXPECT_EQ(choice.mode, c.mode);
        EXPECT_EQ(choice.palette, PaletteMode::off);
        // The rest of the answer, the palette check's answer and the secondary device
        // attributes come late, then a key.
        EXPECT_TRUE(wait.feed(xterm_answer.substr(c.before_end), 600 * ms, keys).empty());
        EXPECT_TRUE(wait.feed(xterm_check_answer, 601 * ms, keys).empty());
        EXPECT_TRUE(wait.feed("\x1b[>41;379;0cq", 602 * ms, keys).empty());
        platform::KeyDecoder decoder;
        Recorder typed;
        decoder.feed(keys, 602, typed);
        decoder.expire(5000, typed);
        EXPECT_EQ(typed.keys, "q");
    }
}

}  // namespace
