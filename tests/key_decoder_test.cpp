#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/terminal/key_decoder.h"

namespace {

using platform::KeyDecoder;

// Negative, so it can't equal a recorded code: those come from a std::uint8_t and lie between 0
// and 255.
constexpr int brk = -1;  // Ctrl-C as a break, in the expected codes

// Flattens the three kinds of call into one list, so a single comparison checks both order and
// count. An extended key takes two entries: the up arrow appears as 0, 72. The list alone can't
// tell that from a plain code 0 followed by a plain 72.
struct Recorder : platform::KeySink {
    std::vector<int> codes;
    void key(std::uint8_t code) override { codes.push_back(code); }
    void extended_key(std::uint8_t scan_code) override {
        codes.push_back(0);
        codes.push_back(scan_code);
    }
    void break_key() override { codes.push_back(brk); }
};

struct Read {
    // Absolute time, not a gap since the previous read. Keep the reads of a case in rising order,
    // as decode takes the last one's time as the latest.
    std::int64_t at_ms;
    // May hold NUL bytes, but a plain literal converts only up to its first NUL. Cases with \0
    // therefore build the string with an explicit length, as in std::string("\0x", 2).
    std::string bytes;
};

struct Case {
    // Becomes part of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* name;
    std::vector<Read> reads;
    std::vector<int> codes;
};

// Feeds each read at its time, then lets every timeout run out.
std::vector<int> decode(const std::vector<Read>& reads) {
    KeyDecoder decoder;
    Recorder recorder;
    // No expire call comes between reads, so feed itself has to notice from the new time that a
    // pending Esc has run out. With Esc at 0, "OPx" at 10 still completes F1 (0, 59), while "[Ax"
    // at 30 gives 27, '[', 'A', 'x'.
    for (const Read& r : reads) decoder.feed(r.bytes, r.at_ms, recorder);
    // Without this a lone Esc would stay pending and its 27 would be missing. back() needs at
    // least one read in the case.
    decoder.expire(reads.back().at_ms + 10'000, recorder);
    return recorder.codes;
}

// Every case ends in 'x', so a sequence that leaks or swallows a following key shows.
const Case cases[] = {
    {"printables", {{0, "aZ~ 0x"}}, {'a', 'Z', '~', ' ', '0', 'x'}},
    // Telnet's CR LF and CR NUL are one Enter, in one read or two; LF alone is Enter too.
    {"enter_as_cr_cr_lf_cr_nul_and_lf",
     {{0, std::string("\r\r\n\r\0\nx", 7)}},
     {13, 13, 13, 13, 'x'}},
    {"cr_lf_split_between_reads", {{0, "a\r"}, {20, "\nx"}}, {'a', 13, 'x'}},
    {"lf_and_nul_long_after_cr_are_keys",
     {{0, "\r"}, {5000, std::string("\n\r", 2)}, {9000, std::string("\0x", 2)}},
     {13, 13, 13, 0, 3, 'x'}},
    {"lf_cr_is_two_enters", {{0, "\n\rx"}}, {13, 13, 'x'}},
    {"esc_then_cr_lf", {{0, "\x1b\r\nx"}}, {27, 13, 'x'}},
    {"cr_ends_a_sequence_and_takes_its_lf", {{0, "\x1b[1\r\nx"}}, {13, 'x'}},
    {"backspace_as_del_and_bs", {{0, "\x7f\bx"}}, {8, 8, 'x'}},
    {"tab", {{0, "\tx"}}, {9, 'x'}},
    {"ctrl_letters", {{0, "\x01\x11\x13\x1ax"}}, {1, 17, 19, 26, 'x'}},
    {"ctrl_at_is_extended", {{0, std::string("\0x", 2)}}, {0, 3, 'x'}},
    {"ctrl_c_is_a_break_not_a_key", {{0, "a\x03x"}}, {'a', brk, 'x'}},
    {"lone_esc_after_the_timeout", {{0, "\x1b"}}, {27}},
    {"esc_then_keys_later_are_keys", {{0, "\x1b"}, {30, "[Ax"}}, {27, '[', 'A', 'x'}},
    {"two_escs", {{0, "\x1b\x1b"}}, {27, 27}},
    {"esc_then_enter", {{0, "\x1b\r"}}, {27, 13}},
    {"csi_arrows", {{0, "\x1b[A\x1b[B\x1b[C\x1b[Dx"}}, {0, 72, 0, 80, 0, 77, 0, 75, 'x'}},
    {"ss3_arrows", {{0, "\x1bOA\x1bOB\x1bOC\x1bODx"}}, {0, 72, 0, 80, 0, 77, 0, 75, 'x'}},
    {"arrows_with_modifiers", {{0, "\x1b[1;5A\x1b[1;2Dx"}}, {0, 72, 0, 75, 'x'}},
    {"rxvt_modified_arrows", {{0, "\x1b[a\x1bOdx"}}, {0, 72, 0, 75, 'x'}},
    {"home_end_xterm", {{0, "\x1b[H\x1b[F\x1bOH\x1bOFx"}}, {0, 71, 0, 79, 0, 71, 0, 79, 'x'}},
    {"home_end_vt220_and_rxvt",
     {{0, "\x1b[1~\x1b[4~\x1b[7~\x1b[8~x"}},
     {0, 71, 0, 79, 0, 71, 0, 79, 'x'}},
    {"ins_del_pgup_pgdn",
     {{0, "\x1b[2~\x1b[3~\x1b[5~\x1b[6~x"}},
     {0, 82, 0, 83, 0, 73, 0, 81, 'x'}},
    {"ctrl_delete", {{0, "\x1b[3;5~x"}}, {0, 83, 'x'}},
    {"rxvt_shift_and_ctrl_keys", {{0, "\x1b[2$\x1b[3^\x1b[5@x"}}, {0, 82, 0, 83, 0, 73, 'x'}},
    {"f1_f4_ss3", {{0, "\x1bOP\x1bOQ\x1bOR\x1bOSx"}}, {0, 59, 0, 60, 0, 61, 0, 62, 'x'}},
    {"f1_f4_vt220", {{0, "\x1b[11~\x1b[12~\x1b[13~\x1b[14~x"}}, {0, 59, 0, 60, 0, 61, 0, 62, 'x'}},
    {"f1_f5_linux_console",
     {{0, "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[Ex"}},
     {0, 59, 0, 60, 0, 61, 0, 62, 0, 63, 'x'}},
    {"f1_f4_with_modifiers", {{0, "\x1b[1;2P\x1bO5Sx"}}, {0, 59, 0, 62, 'x'}},
    {"f5_f12",
     {{0, "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~x"}},
     {0, 63, 0, 64, 0, 65, 0, 66, 0, 67, 0, 68, 0, 133, 0, 134, 'x'}},
    {"shift_tab", {{0, "\x1b[Zx"}}, {0, 15, 'x'}},
    {"keypad_application_mode", {{0, "\x1bOM\x1bOp\x1bOy\x1bOkx"}}, {13, '0', '9', '+', 'x'}},
    {"utf8_with_a_cp437_code", {{0, "\xc3\xa9\xc3\x84\xe2\x96\x91x"}}, {130, 142, 176, 'x'}},
    {"utf8_emoji_dropped", {{0, "\xf0\x9f\x98\x80x"}}, {'x'}},
    {"utf8_glyph_of_a_control_code_dropped", {{0, "\xe2\x98\xbax"}}, {'x'}},
    {"utf8_broken_bytes_dropped", {{0, "\x80\xc3x\xff\xe0\x80\x80x"}}, {'x', 'x'}},
    {"split_csi", {{0, "\x1b["}, {5, "Ax"}}, {0, 72, 'x'}},
    {"split_after_esc", {{0, "\x1b"}, {10, "OPx"}}, {0, 59, 'x'}},
    {"split_utf8", {{0, "\xc3"}, {3, "\xa9x"}}, {130, 'x'}},
    {"unfinished_sequence_dropped_later", {{0, "\x1b[1;"}, {2000, "x"}}, {'x'}},
    // A sequence that stops for a pause is given up: what is typed after it is kept.
    {"pending_csi_given_up_after_a_pause",
     {{0, "\x1b[1;2"}, {60, "Vesper"}, {300, "x"}},
     {'V', 'e', 's', 'p', 'e', 'r', 'x'}},
    {"pending_osc_given_up_after_a_pause",
     {{0, "\x1b]0;title"}, {60, "Vesper\rx"}},
     {'V', 'e', 's', 'p', 'e', 'r', 13, 'x'}},
    {"pending_dcs_given_up_after_a_pause",
     {{0, "\x1bP1$r"}, {60, "Ve"}, {100, "x"}},
     {'V', 'e', 'x'}},
    {"pending_ss3_given_up_after_a_pause", {{0, "\x1bO"}, {60, "Px"}}, {'P', 'x'}},
    {"pending_utf8_given_up_after_a_pause", {{0, "\xe2\x96"}, {60, "\x91x"}}, {'x'}},
    // Pieces of one sequence closer together than the pause are still one.
    {"sequence_in_pieces_within_the_pause",
     {{0, "\x1b]4;1;rgb:cdcd"},
      {49, "/0000/0000"},
      {98, "\x1b\\"},
      {140, "\x1b[1;"},
      {189, "5A"},
      {200, "x"}},
     {0, 72, 'x'}},
    // A byte no answer holds gives a string up at once: a letter typed in UTF-8.
    {"utf8_typed_after_a_pending_string", {{0, "\x1b]0;title\xc3\xa9x"}}, {130, 'x'}},
    {"unknown_csi_dropped",
     {{0, "\x1b[200~\x1b[?1;2c\x1b[<0;10;5M\x1b[I\x1b[27;5;9~\x1b[97;5u\x1b[99~x"}},
     {'x'}},
    {"unknown_ss3_dropped", {{0, "\x1bOZx"}}, {'x'}},
    // A cursor position report ends as F3 does; only row 1, column 1 to 16 reads as a key.
    {"cursor_position_reports_dropped", {{0, "\x1b[12;40R\x1b[24;80R\x1b[2R\x1b[1;17Rx"}}, {'x'}},
    {"mode_and_attribute_reports_dropped",
     {{0, "\x1b[?2026;2$y\x1b[4;2$y\x1b[>41;380;0c\x1b[0nx"}},
     {'x'}},
    // Ctrl-PgUp is a key; three parameters, or a modifier of 0, are not.
    {"a_key_number_and_a_modifier_at_most", {{0, "\x1b[1;2;3A\x1b[5;5~\x1b[3;0~x"}}, {0, 73, 'x'}},
    {"overlong_csi_dropped", {{0, "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1Ax"}}, {'x'}},
    {"alt_with_a_key_dropped", {{0, "\x1bx\x1b\x7fx"}}, {'x'}},
    // Answers to the questions at start that come too late: strings, dropped whole.
    {"late_answers_dropped",
     {{0, "\x1b]4;1;rgb:cdcd/0000/0000\x1b\\\x1b]4;2;rgb:00/cd/00\a\x1bP1$r0;48:2::1:2:3m"},
      {3, "\x1b\\x"}},
     {'x'}},
    // rxvt-unicode ends its answers with an Esc alone; the next begins at once.
    {"late_answers_ended_by_an_esc_alone_dropped",
     {{0, "\x1b]4;1;rgb:cdcd/0000/0000\x1b\x1b]4;2;rgb:0000/cdcd/0000\x1b"},
      {2, "\x1b[>85;95;0c\x1b[?1;2cx"}},
     {'x'}},
    {"alt_with_p_then_enter_is_enter", {{0, "\x1bPab\r\x1b]\x7fx"}}, {13, 8, 'x'}},
    {"a_string_cut_short_by_a_key_sequence", {{0, "\x1b]4;0;rgb\x1b[Ax"}}, {0, 72, 'x'}},
    {"x10_mouse_report_dropped", {{0, "\x1b[M !!x"}}, {'x'}},
    {"control_byte_cuts_a_sequence", {{0, "\x1b[1\rx"}}, {13, 'x'}},
    {"ctrl_c_inside_a_sequence", {{0, "\x1b[1\x03x"}}, {brk, 'x'}},
};

// Lets GoogleTest show a failing parameter by name instead of as raw bytes. It is found through
// the argument's type, so it must stay in the same namespace as Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KeyDecoderTable : public testing::TestWithParam<Case> {};

TEST_P(KeyDecoderTable, GivesTheCodes) { EXPECT_EQ(decode(GetParam().reads), GetParam().codes); }

INSTANTIATE_TEST_SUITE_P(Bytes, KeyDecoderTable, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyDecoder, LoneEscWaitsForItsTimeoutOnly) {
    KeyDecoder decoder;
    Recorder recorder;
    EXPECT_EQ(decoder.deadline_ms(), -1);
    decoder.feed("\x1b", 100, recorder);
    const std::int64_t deadline = decoder.deadline_ms();
    // Bounds rather than an exact figure: the timeout may be tuned between 1 and 50 ms without
    // breaking this test, though the table's split reads narrow it further.
    EXPECT_GT(deadline, 100);
    EXPECT_LE(deadline, 100 + 50);
    // One millisecond early must release nothing; the deadline itself already counts as expired.
    decoder.expire(deadline - 1, recorder);
    EXPECT_TRUE(recorder.codes.empty());
    decoder.expire(deadline, recorder);
    EXPECT_EQ(recorder.codes, std::vector<int>{27});
    // Back to -1, meaning no timeout is pending, once the Esc has been delivered.
    EXPECT_EQ(decoder.deadline_ms(), -1);
}

TEST(KeyDecoder, SequenceFinishedWithinItsTimeoutIsOneKey) {
    KeyDecoder decoder;
    Recorder recorder;
    decoder.feed("\x1b", 0, recorder);
    decoder.expire(decoder.deadline_ms() - 1, recorder);
    // The argument is worked out before feed runs, so "[B" arrives in the last millisecond in
    // which the Esc can still begin a sequence. The result is the down arrow, 0, 80, not 27, '[',
    // 'B'.
    decoder.feed("[B", decoder.deadline_ms() - 1, recorder);
    EXPECT_EQ(recorder.codes, (std::vector<int>{0, 80}));
    EXPECT_EQ(decoder.deadline_ms(), -1);
}

}  // namespace
