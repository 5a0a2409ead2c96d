// Reading what terminals answer to the questions at start, keys typed meanwhile kept.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/terminal/terminal_answers.h"

namespace {

using platform::AnswerReader;
using platform::Rgb8;

// As xterm 379 and kitty 0.26 answered here, under Xvfb; tmux 3.3a answers the device
// attributes alone.
constexpr std::string_view xterm_answer =
    "\x1bP1$r0;48:2::1:2:3m\x1b\\\x1b]4;0;rgb:0000/0000/0000\x1b\\\x1b]4;1;rgb:cdcd/0000/"
    "0000\x1b\\\x1b]4;2;rgb:0000/cdcd/0000\x1b\\\x1b]4;3;rgb:cdcd/cdcd/0000\x1b\\\x1b]4;4;rgb:"
    "0000/0000/eeee\x1b\\\x1b]4;5;rgb:cdcd/0000/cdcd\x1b\\\x1b]4;6;rgb:0000/cdcd/cdcd\x1b\\\x1b]"
    "4;7;rgb:e5e5/e5e5/e5e5\x1b\\\x1b]4;8;rgb:7f7f/7f7f/7f7f\x1b\\\x1b]4;9;rgb:ffff/0000/"
    "0000\x1b\\\x1b]4;10;rgb:0000/ffff/0000\x1b\\\x1b]4;11;rgb:ffff/ffff/0000\x1b\\\x1b]4;12;"
    "rgb:5c5c/5c5c/ffff\x1b\\\x1b]4;13;rgb:ffff/0000/ffff\x1b\\\x1b]4;14;rgb:0000/ffff/"
    "ffff\x1b\\\x1b]4;15;rgb:ffff/ffff/ffff\x1b\\\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";
constexpr std::string_view kitty_answer =
    "\x1bP1$r48:2:1:2:3m\x1b\\\x1b]4;0;rgb:0000/0000/0000\x1b\\\x1b]4;1;rgb:cccc/0404/"
    "0303\x1b\\\x1b]4;2;rgb:1919/cbcb/0000\x1b\\\x1b]4;3;rgb:cece/cbcb/0000\x1b\\\x1b]4;4;rgb:"
    "0d0d/7373/cccc\x1b\\\x1b]4;5;rgb:cbcb/1e1e/d1d1\x1b\\\x1b]4;6;rgb:0d0d/cdcd/cdcd\x1b\\\x1b]"
    "4;7;rgb:dddd/dddd/dddd\x1b\\\x1b]4;8;rgb:7676/7676/7676\x1b\\\x1b]4;9;rgb:f2f2/2020/"
    "1f1f\x1b\\\x1b]4;10;rgb:2323/fdfd/0000\x1b\\\x1b]4;11;rgb:ffff/fdfd/0000\x1b\\\x1b]4;12;"
    "rgb:1a1a/8f8f/ffff\x1b\\\x1b]4;13;rgb:fdfd/2828/ffff\x1b\\\x1b]4;14;rgb:1414/ffff/"
    "ffff\x1b\\\x1b]4;15;rgb:ffff/ffff/ffff\x1b\\\x1b[?62;c";

struct Read {
    platform::TerminalAnswers answers;
    bool done;
    std::string keys;
};

// Fed in pieces of the given size, as reads may cut them anywhere.
Read read_answer(std::string_view bytes, std::size_t piece) {
    AnswerReader reader;
    std::string keys;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(bytes.substr(at, piece), keys);
    }
    const bool done = reader.done();
    reader.finish(keys);
    return {reader.answers(), done, keys};
}

TEST(TerminalAnswers, XtermAndKittyInAnyPiecesGiveTheirPaletteAndColours) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        const Read xterm = read_answer(xterm_answer, piece);
        EXPECT_TRUE(xterm.done);
        EXPECT_TRUE(xterm.answers.direct_colour);
        EXPECT_TRUE(xterm.answers.palette_complete());
        EXPECT_EQ(xterm.answers.palette[1], (Rgb8{205, 0, 0}));
        EXPECT_EQ(xterm.answers.palette[12], (Rgb8{92, 92, 255}));
        EXPECT_EQ(xterm.keys, "");

        const Read kitty = read_answer(kitty_answer, piece);
        EXPECT_TRUE(kitty.done);
        EXPECT_TRUE(kitty.answers.direct_colour);
        EXPECT_TRUE(kitty.answers.palette_complete());
        EXPECT_EQ(kitty.answers.palette[4], (Rgb8{13, 115, 204}));
        EXPECT_EQ(kitty.keys, "");
    }
    // The default background, by OSC 11, ended by ST or BEL.
    for (const std::string_view answer :
         {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?64;1c", "\x1b]11;rgb:1d/1f/21\a\x1b[?64;1c"}) {
        const Read read = read_answer(answer, 3);
        EXPECT_TRUE(read.answers.background_known);
        EXPECT_EQ(read.keys, "");
    }
    EXPECT_EQ(read_answer("\x1b]11;rgb:1d/1f/21\a", 4096).answers.background, (Rgb8{29, 31, 33}));
    EXPECT_FALSE(read_answer(xterm_answer, 4096).answers.background_known);
    const Read tmux = read_answer("\x1b[?1;2c", 4096);
    EXPECT_TRUE(tmux.done);
    EXPECT_FALSE(tmux.answers.direct_colour);
    EXPECT_FALSE(tmux.answers.palette_known[0]);
}

TEST(TerminalAnswers, KeysTypedAmongTheAnswersAreKeptInOrder) {
    // Enter, an arrow, Esc Esc, a UTF-8 letter and a cursor report between the answers.
    const Read read = read_answer(
        "a\r\x1b]4;3;rgb:cd/cd/00\a\x1b[Ab\x1b\x1b"
        "c\xc3\xa9\x1bP1$r0m\x1b\\\x1b[5;7Rd",
        3);
    EXPECT_FALSE(read.done);
    EXPECT_EQ(read.keys,
              "a\r\x1b[Ab\x1b\x1b"
              "c\xc3\xa9\x1b[5;7Rd");
    EXPECT_TRUE(read.answers.palette_known[3]);
    EXPECT_EQ(read.answers.palette[3], (Rgb8{205, 205, 0}));
    EXPECT_FALSE(read.answers.direct_colour);
}

TEST(TerminalAnswers, WhatIsNotAClearAnswerTellsNothing) {
    const struct {
        const char* name;
        std::string_view bytes;
    } cases[] = {
        {"a 256-colour terminal reports what it took instead", "\x1bP1$r0;48;5;16m\x1b\\"},
        {"an invalid request", "\x1bP0$r\x1b\\"},
        {"another colour that merely contains the one asked", "\x1bP1$r148;2;1;2;30m\x1b\\"},
        {"a channel of five digits", "\x1b]4;0;rgb:00000/0000/0000\x1b\\"},
        {"not hex", "\x1b]4;0;rgb:00g0/0000/0000\x1b\\"},
        {"two channels", "\x1b]4;0;rgb:0000/0000\x1b\\"},
        {"a name, not rgb", "\x1b]4;0;black\x1b\\"},
        {"an entry above 15 only", "\x1b]4;200;rgb:ff/ff/ff\x1b\\"},
        {"the default colours", "\x1b]10;rgb:ffff/ffff/ffff\x1b\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read read = read_answer(c.bytes, 4096);
        EXPECT_FALSE(read.answers.direct_colour);
        for (bool known : read.answers.palette_known) EXPECT_FALSE(known);
        EXPECT_EQ(read.keys, "");
    }
    // Channels of 1 to 4 digits scale to 8 bits.
    const Read short_channels = read_answer("\x1b]4;5;rgb:f/80/fff\x1b\\", 4096);
    EXPECT_EQ(short_channels.answers.palette[5], (Rgb8{255, 128, 255}));
}

// rxvt-unicode 9.30 ends each OSC 4 answer with an Esc alone, then answers the device
// attributes; it ignores DECRQSS.
constexpr std::string_view urxvt_answer =
    "\x1b]4;0;rgb:0000/0000/0000\x1b\x1b]4;1;rgb:cdcd/0000/0000\x1b\x1b]4;2;rgb:0000/cdcd/"
    "0000\x1b\x1b]4;3;rgb:cdcd/cdcd/0000\x1b\x1b]4;4;rgb:0000/0000/cdcd\x1b\x1b]4;5;rgb:cdcd/"
    "0000/cdcd\x1b\x1b]4;6;rgb:0000/cdcd/cdcd\x1b\x1b]4;7;rgb:fafa/ebeb/d7d7\x1b\x1b]4;8;rgb:"
    "4040/4040/4040\x1b\x1b]4;9;rgb:ffff/0000/0000\x1b\x1b]4;10;rgb:0000/ffff/0000\x1b\x1b]4;"
    "11;rgb:ffff/ffff/0000\x1b\x1b]4;12;rgb:0000/0000/ffff\x1b\x1b]4;13;rgb:ffff/0000/ffff\x1b"
    "\x1b]4;14;rgb:0000/ffff/ffff\x1b\x1b]4;15;rgb:ffff/ffff/ffff\x1b\x1b[>85;95;0c\x1b[?1;2c";

TEST(TerminalAnswers, AnswersEndedByAnEscAloneAreReadAndTypeNothing) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        const Read read = read_answer(urxvt_answer, piece);
        EXPECT_TRUE(read.done);
        EXPECT_TRUE(read.answers.palette_complete());
        EXPECT_EQ(read.answers.palette[7], (Rgb8{250, 235, 215}));
        EXPECT_EQ(read.answers.palette[15], (Rgb8{255, 255, 255}));
        EXPECT_EQ(read.answers.secondary_attributes, "85;95;0");
        EXPECT_EQ(read.keys, "");
    }
    // The last answer's Esc at the end of the wait, and the Esc key after an answer.
    const Read last = read_answer("\x1b]4;2;rgb:00/cd/00\x1b", 4096);
    EXPECT_TRUE(last.answers.palette_known[2]);
    EXPECT_EQ(last.keys, "");
    EXPECT_EQ(read_answer("\x1b]4;2;rgb:00/cd/00\x1b\\\x1b", 4096).keys, "\x1b");
}

TEST(TerminalAnswers, ThePaletteCheckReadsTheEntriesBackAndWaitsForItsAttributes) {
    const int entry = platform::palette_check_entry;
    const Read reported = read_answer(xterm_answer, 4096);
    ASSERT_TRUE(reported.answers.palette_complete());
    const std::array<Rgb8, 16>& palette = reported.answers.palette;
    EXPECT_NE(platform::palette_check_colour(palette[entry]), palette[entry]);
    // The question sets entry 15 as rgb:, entries 14 and 13 in one OSC 4 as #RRGGBB, asks
    // for the three, then for the attributes that end the wait; the undo sets them back.
    EXPECT_EQ(platform::palette_check_question(palette),
              "\x1b]4;15;rgb:f7/f7/f7\x1b\\\x1b]4;14;#08f7f7;13;#f708f7\a"
              "\x1b]4;15;?\x1b\\\x1b]4;14;?\x1b\\\x1b]4;13;?\x1b\\\x1b[c");
    EXPECT_EQ(platform::palette_check_undo(palette),
              std::string("\x1b]4;15;rgb:ff/ff/ff\x1b\\\x1b]4;14;rgb:00/ff/ff\x1b\\"
                          "\x1b]4;13;rgb:ff/00/ff\x1b\\\0",
                          64));

    // What each kind of terminal reads back of entries 15, 14 and 13.
    struct Case {
        const char* name;
        std::string read_back;
        bool applies;
        platform::PaletteEntries entries;
    };
    const Case cases[] = {
        {"xterm: all three as set",
         "\x1b]4;15;rgb:f7f7/f7f7/f7f7\x1b\\\x1b]4;14;rgb:0808/f7f7/f7f7\x1b\\"
         "\x1b]4;13;rgb:f7f7/0808/f7f7\x1b\\",
         true, platform::PaletteEntries::all_in_one},
        {"st: the first of one OSC 4 alone",
         "\x1b]4;15;rgb:f7f7/f7f7/f7f7\a\x1b]4;14;rgb:0808/f7f7/f7f7\a"
         "\x1b]4;13;rgb:ffff/0000/ffff\a",
         true, platform::PaletteEntries::one_each_hash},
        {"no #RRGGBB: 15 alone as set",
         "\x1b]4;15;rgb:f7f7/f7f7/f7f7\x1b\\\x1b]4;14;rgb:0000/ffff/ffff\x1b\\"
         "\x1b]4;13;rgb:ffff/0000/ffff\x1b\\",
         true, platform::PaletteEntries::one_each_rgb},
        {"konsole: its theme's colours kept",
         "\x1b]4;15;rgb:ffff/ffff/ffff\a\x1b]4;14;rgb:0000/ffff/ffff\a"
         "\x1b]4;13;rgb:ffff/0000/ffff\a",
         false, platform::PaletteEntries::one_each_rgb},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerReader reader;
        std::string keys;
        reader.feed(xterm_answer, keys);
        ASSERT_TRUE(reader.done());
        reader.expect_palette_check();
        EXPECT_FALSE(reader.done());
        reader.feed(c.read_back, keys);
        EXPECT_FALSE(reader.done());
        reader.feed("\x1b[?62;1;4c", keys);
        EXPECT_TRUE(reader.done());
        reader.finish(keys);
        EXPECT_EQ(keys, "");
        EXPECT_EQ(reader.answers().palette[entry], palette[entry]);
        EXPECT_EQ(reader.answers().palette_applies(), c.applies);
        EXPECT_EQ(reader.answers().palette_entries(), c.entries);
    }
    // No read-back at all is no proof.
    EXPECT_FALSE(reported.answers.palette_applies());
    EXPECT_EQ(reported.answers.palette_entries(), platform::PaletteEntries::one_each_rgb);
}

TEST(TerminalAnswers, AnAnswerCutShortAtTheEndOfTheWaitGoesOnToTheKeyDecoder) {
    // Its start, so that the decoder drops the rest as it comes; a key sequence half
    // read stays for the decoder to finish or time out.
    EXPECT_EQ(read_answer("x\x1b]4;1;rgb:cd", 4096).keys, "x\x1b]4;1;rgb:cd");
    EXPECT_EQ(read_answer("\x1b[1;5", 4096).keys, "\x1b[1;5");
    EXPECT_EQ(read_answer("\x1b", 4096).keys, "\x1b");
    // A sequence that cuts a string short ends it; the sequence is read as its own.
    const Read cut = read_answer("\x1b]4;1;rgb:cd\x1b[B", 4096);
    EXPECT_EQ(cut.keys, "\x1b[B");
    EXPECT_FALSE(cut.answers.palette_known[1]);
}

}  // namespace
