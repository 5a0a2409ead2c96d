// The web machine's parts that need no clock: the frame encoder read back by a small
// decoder as the page reads web/PROTOCOL.md, and the key pairs as the keyboard buffer
// gets them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/machine/adapter.h"
#include "platform/machine/key_buffer.h"
#include "platform/web/frame_encoder.h"
#include "platform/web/key_pairs.h"

namespace {

using platform::Adapter;
using platform::web::FrameEncoder;
using platform::web::Tone;

// One record as the page reads it: its tag, the first cell or DAC entry, and its bytes
// (cells as character and attribute, DAC entries as red, green, blue; the palette's 16;
// the cursor's 4; a tone's frequency and offset as four bytes, little-endian).
struct Record {
    int tag;
    // Counted from 0 along the rows, so column 10 of row 3 is 2 * 80 + 9 = 169. Stays 0 for
    // records that have no position.
    int first;
    std::vector<std::uint8_t> bytes;
    // Lets whole vectors of records be compared in one EXPECT_EQ.
    friend bool operator==(const Record&, const Record&) = default;
};

// GoogleTest prints records through this when a comparison fails. It stops after 12 bytes because
// a full screen of cells is 4000, and the cast to int shows bytes as numbers instead of
// characters.
std::ostream& operator<<(std::ostream& out, const Record& r) {
    out << "{tag " << r.tag << ", first " << r.first << ", " << r.bytes.size() << " bytes:";
    for (std::size_t i = 0; i < r.bytes.size() && i < 12; ++i) out << ' ' << int(r.bytes[i]);
    return out << "}";
}

// For a message that is not a frame, decode fills in the kind alone; frame stays 0 and records
// stays empty.
struct Message {
    int kind = 0;
    std::uint32_t frame = 0;
    std::vector<Record> records;
};

// Low byte first: 0x20, 0x03 is 0x0320 = 800. There is no bounds check here, so both bytes must
// exist.
int u16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

// Reads one message and checks its framing: the length is the body's, the records fill it.
Message decode(std::span<const std::uint8_t> bytes) {
    Message m;
    // EXPECT and a return instead of ASSERT, since GoogleTest's ASSERT macros work only in
    // functions returning void.
    EXPECT_GE(bytes.size(), 3u);
    if (bytes.size() < 3) return m;
    m.kind = bytes[0];
    // Three bytes come before the body: the kind, then the body's length in two bytes, which does
    // not count those three.
    EXPECT_EQ(static_cast<std::size_t>(u16(bytes, 1)) + 3, bytes.size());
    if (m.kind != platform::web::message_frame) return m;
    // The frame number takes bytes 3 to 6, low half first, so the records begin at 7.
    m.frame = static_cast<std::uint32_t>(u16(bytes, 3) | (u16(bytes, 5) << 16));
    std::size_t at = 7;
    while (at < bytes.size()) {
        Record r{bytes[at++], 0, {}};
        std::size_t size = 0;
        switch (r.tag) {
            case platform::web::record_cells:
                r.first = u16(bytes, at);
                // The count is in cells and each cell has two bytes.
                size = 2 * static_cast<std::size_t>(u16(bytes, at + 2));
                at += 4;
                break;
            case platform::web::record_palette: size = 16; break;
            case platform::web::record_dac:
                r.first = bytes[at];
                // The count byte holds one less than the number of entries, so that all 256 fit:
                // 255 means 256 entries and 768 bytes.
                size = 3 * (static_cast<std::size_t>(bytes[at + 1]) + 1);
                at += 2;
                break;
            case platform::web::record_cursor: size = 4; break;
            case platform::web::record_tone: size = 4; break;
            case platform::web::record_whole: size = 0; break;
            // The size of an unknown record cannot be told, so nothing after it could be read in
            // step.
            default: ADD_FAILURE() << "record tag " << r.tag; return m;
        }
        EXPECT_LE(at + size, bytes.size()) << r;
        // The failed EXPECT above does not stop the function; without this return the assign would
        // read past the end of the message.
        if (at + size > bytes.size()) return m;
        r.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
        m.records.push_back(r);
    }
    return m;
}

// The adapter as the page builds it up from the frames it gets.
struct PageCopy {
    Adapter adapter;
    void apply(const Message& m) {
        for (const Record& r : m.records) {
            switch (r.tag) {
                case platform::web::record_cells:
                    // r.first counts cells while text holds bytes, two to a cell.
                    std::copy(r.bytes.begin(), r.bytes.end(), adapter.text.begin() + 2 * r.first);
                    break;
                case platform::web::record_palette:
                    std::copy(r.bytes.begin(), r.bytes.end(), adapter.palette_registers.begin());
                    break;
                case platform::web::record_dac:
                    for (std::size_t i = 0; i < r.bytes.size() / 3; ++i) {
                        adapter.dac[r.first + i] = {r.bytes[3 * i], r.bytes[3 * i + 1],
                                                    r.bytes[3 * i + 2]};
                    }
                    break;
                case platform::web::record_cursor:
                    adapter.cursor_column = r.bytes[0];
                    adapter.cursor_row = r.bytes[1];
                    adapter.cursor_start = r.bytes[2];
                    adapter.cursor_end = r.bytes[3];
                    break;
                // Tones and the whole record change nothing in the adapter. The records that
                // follow a whole one overwrite every cell, register and DAC entry anyway.
                default: break;
            }
        }
    }
};

// Column and row count from 1, as in Adapter::cell, and go into the cursor record unchanged.
void move_cursor(Adapter& a, int column, int row) {
    a.cursor_column = column;
    a.cursor_row = row;
}

// Callers keep the text within one row; nothing here wraps it or checks the column.
void put_text(Adapter& a, int column, int row, const std::string& text, std::uint8_t attribute) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint8_t* cell = a.cell(column + static_cast<int>(i), row);
        cell[0] = static_cast<std::uint8_t>(text[i]);
        cell[1] = attribute;
    }
}

// Takes the index counted from 0 that records use, not a column and row. The count is in cells, so
// 5 cells give 10 bytes.
std::vector<std::uint8_t> cells_of(const Adapter& a, int first, int count) {
    return {a.text.begin() + 2 * first, a.text.begin() + 2 * (first + count)};
}

TEST(FrameEncoder, TheFirstFrameCarriesEverythingAndSoDoesTheFirstAfterForget) {
    Adapter adapter;
    put_text(adapter, 1, 1, "KAVRO", 0x1F);
    adapter.dac[200] = {1, 2, 3};
    move_cursor(adapter, 12, 7);
    FrameEncoder encoder;
    // The second pass runs after forget, with the adapter unchanged, so everything in its frame is
    // there only because the encoder dropped what it had sent.
    for (const std::uint32_t number : {0u, 900u}) {
        SCOPED_TRACE(number);
        const Message m = decode(encoder.frame(number, adapter, {}));
        EXPECT_EQ(m.kind, platform::web::message_frame);
        EXPECT_EQ(m.frame, number);
        std::vector<std::uint8_t> dac;
        for (const platform::Rgb6 c : adapter.dac) dac.insert(dac.end(), {c.red, c.green, c.blue});
        // Four records and no whole record: forget makes the next frame full without marking it,
        // unlike resend_all in the next test.
        const std::vector<Record> want = {
            {platform::web::record_cells, 0, cells_of(adapter, 0, 2000)},
            {platform::web::record_palette,
             0,
             {adapter.palette_registers.begin(), adapter.palette_registers.end()}},
            {platform::web::record_dac, 0, dac},
            {platform::web::record_cursor, 0, {12, 7, adapter.cursor_start, adapter.cursor_end}},
        };
        EXPECT_EQ(m.records, want);
        // Nothing changed since: nothing to send.
        EXPECT_TRUE(encoder.frame(number + 1, adapter, {}).empty());
        encoder.forget();
    }
}

// A page that comes back gets everything again, led by the whole record, once; the frames
// after are changes again.
TEST(FrameEncoder, AfterResendAllOneWholeFrameSaysSoThenChangesAgain) {
    Adapter adapter;
    FrameEncoder encoder;
    // Gives the encoder a sent state, so that the full frame below is due to resend_all and not to
    // being the first.
    encoder.frame(0, adapter, {});
    adapter.dac[9] = {4, 5, 6};
    encoder.resend_all();
    const Message whole = decode(encoder.frame(40, adapter, {}));
    // ASSERT, because the lines below index into the records. Their order is whole, cells,
    // palette, DAC, cursor, which makes the DAC number 3.
    ASSERT_EQ(whole.records.size(), 5u);
    EXPECT_EQ(whole.records[0], (Record{platform::web::record_whole, 0, {}}));
    EXPECT_EQ(whole.records[1].bytes, cells_of(adapter, 0, 2000));
    EXPECT_EQ(whole.records[3].bytes.size(), 256u * 3);
    PageCopy page;
    page.apply(whole);
    // The page's copy began as a plain Adapter, so this colour can only have come out of the
    // message.
    EXPECT_EQ(page.adapter.dac[9], adapter.dac[9]);
    EXPECT_TRUE(encoder.frame(41, adapter, {}).empty());
    put_text(adapter, 3, 2, "A", 0x07);
    // One changed letter gives one record again, so the resend did not leave the encoder sending
    // everything.
    const Message change = decode(encoder.frame(42, adapter, {}));
    ASSERT_EQ(change.records.size(), 1u);
    EXPECT_EQ(change.records[0].tag, platform::web::record_cells);
}

// Each change from the state last sent, and the records the next frame must hold for it.
TEST(FrameEncoder, AFrameHoldsWhatChangedSinceTheLastSentAsItsRecords) {
    // Lambdas without captures convert to these function pointers. want gets the adapter after the
    // change, so it can take the expected bytes from it.
    struct Case {
        const char* what;
        void (*change)(Adapter&);
        std::vector<Record> (*want)(const Adapter&);
    };
    const Case cases[] = {
        {"a run of cells on row 3", [](Adapter& a) { put_text(a, 10, 3, "HELLO", 0x4E); },
         [](const Adapter& a) {
             // (3 - 1) * 80 + (10 - 1) = 169.
             return std::vector<Record>{{1, 169, cells_of(a, 169, 5)}};
         }},
        {"two runs two cells apart, sent as one",
         [](Adapter& a) {
             put_text(a, 1, 1, "AB", 7);
             put_text(a, 5, 1, "C", 7);
         },
         [](const Adapter& a) {
             // Cells 0, 1 and 4 changed, and 2 and 3 go along unchanged. Two spare cells cost 4
             // bytes, while a second cells record would cost 5 for its tag, first cell and count.
             return std::vector<Record>{{1, 0, cells_of(a, 0, 5)}};
         }},
        {"two runs three cells apart, sent as two",
         [](Adapter& a) {
             put_text(a, 1, 25, "AB", 7);
             put_text(a, 6, 25, "C", 7);
         },
         [](const Adapter& a) {
             // Row 25 starts at 24 * 80 = 1920. The gap is now three cells, 6 bytes, which is
             // dearer than the 5 bytes that open a new record.
             return std::vector<Record>{{1, 1920, cells_of(a, 1920, 2)},
                                        {1, 1925, cells_of(a, 1925, 1)}};
         }},
        {"the last cell, its attribute alone", [](Adapter& a) { a.cell(80, 25)[1] = 0x8C; },
         [](const Adapter& a) {
             // 24 * 80 + 79 = 1999. A cell is sent whole, so the unchanged character goes with the
             // attribute.
             return std::vector<Record>{{1, 1999, cells_of(a, 1999, 1)}};
         }},
        {"two DAC entries side by side, a fade's step",
         [](Adapter& a) {
             a.dac[56] = {10, 20, 30};
             a.dac[57] = {63, 0, 63};
         },
         [](const Adapter&) {
             // Neighbouring entries share one record, 3 bytes each.
             return std::vector<Record>{{3, 56, {10, 20, 30, 63, 0, 63}}};
         }},
        {"the DAC's first and last entries",
         [](Adapter& a) {
             a.dac[0] = {1, 1, 1};
             a.dac[255] = {2, 2, 2};
         },
         [](const Adapter&) {
             return std::vector<Record>{{3, 0, {1, 1, 1}}, {3, 255, {2, 2, 2}}};
         }},
        {"a palette register", [](Adapter& a) { a.palette_registers[3] = 60; },
         [](const Adapter& a) {
             // The palette record has no position, so one changed register sends all 16.
             return std::vector<Record>{
                 {2, 0, {a.palette_registers.begin(), a.palette_registers.end()}}};
         }},
        {"the cursor moved", [](Adapter& a) { move_cursor(a, 80, 25); },
         [](const Adapter& a) {
             return std::vector<Record>{{4, 0, {80, 25, a.cursor_start, a.cursor_end}}};
         }},
        {"the cursor hidden", [](Adapter& a) { a.cursor_start |= platform::cursor_hide_bit; },
         [](const Adapter& a) {
             // The hide bit lives in cursor_start, so hiding is an ordinary cursor record. Its
             // place is still 1, 1, where reset left it.
             return std::vector<Record>{{4, 0, {1, 1, a.cursor_start, a.cursor_end}}};
         }},
        {"cells, a DAC entry and the cursor at once, in the protocol's order",
         [](Adapter& a) {
             move_cursor(a, 2, 2);
             a.dac[7] = {0, 0, 0};
             put_text(a, 40, 12, "x", 0x70);
         },
         [](const Adapter& a) {
             // The change touches the cursor first and the text last, yet the records come as
             // cells, DAC, cursor. The cell is 11 * 80 + 39 = 919.
             return std::vector<Record>{{1, 919, cells_of(a, 919, 1)},
                                        {3, 7, {0, 0, 0}},
                                        {4, 0, {2, 2, a.cursor_start, a.cursor_end}}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Adapter adapter;
        adapter.reset();
        FrameEncoder encoder;
        // Sends the reset state first, so that the only difference left for frame 5 is the case's
        // own change.
        encoder.frame(0, adapter, {});
        c.change(adapter);
        const Message m = decode(encoder.frame(5, adapter, {}));
        EXPECT_EQ(m.frame, 5u);
        EXPECT_EQ(m.records, c.want(adapter));
        // Building a frame also makes its contents the new state to compare with; otherwise the
        // same change would go out again here.
        EXPECT_TRUE(encoder.frame(6, adapter, {}).empty());
    }
}

TEST(FrameEncoder, TonesGoOutAsRecordsInTheirOrderEvenWithNothingElseChanged) {
    Adapter adapter;
    FrameEncoder encoder;
    encoder.frame(0, adapter, {});
    const Tone tones[] = {{800, 3}, {0, 33}, {1200, 40}};
    const Message m = decode(encoder.frame(2, adapter, tones));
    // The frequency comes first, then the offset, both low byte first: 1200 is 0x04B0, sent as B0
    // 04, and offset 40 as 40 0.
    const std::vector<Record> want = {
        {5, 0, {0x20, 0x03, 3, 0}}, {5, 0, {0, 0, 33, 0}}, {5, 0, {0xB0, 0x04, 40, 0}}};
    EXPECT_EQ(m.records, want);
    // Tones are not remembered from one frame to the next: with none passed in, nothing is left to
    // send.
    EXPECT_TRUE(encoder.frame(3, adapter, {}).empty());
}

// Whatever changes, the page's copy built from the frames is the adapter: the frames are
// differences against what was sent, never against what the program did in between.
TEST(FrameEncoder, ThePagesCopyBuiltFromTheFramesIsTheAdapter) {
    // A fixed seed, so a failing frame number comes back on the next run.
    std::mt19937 random(1993);
    Adapter adapter;
    FrameEncoder encoder;
    PageCopy page;
    page.adapter.text.fill(0xAA);  // whatever the page had: the first frame replaces it all
    std::size_t largest = 0;
    for (std::uint32_t frame = 0; frame < 400; ++frame) {
        // From 0 to 39 changes, so a frame may have nothing to send and a cell or entry may be
        // changed several times before it is sent.
        const int changes = static_cast<int>(random() % 40);
        for (int i = 0; i < changes; ++i) {
            switch (random() % 5) {
                // Picks a byte, not a cell, so often just the character or just the attribute of a
                // cell changes.
                case 0: adapter.text[random() % adapter.text.size()] = random() & 0xff; break;
                case 1:
                    // DAC channels have six bits, 0 to 63.
                    adapter.dac[random() % 256] = {static_cast<std::uint8_t>(random() % 64),
                                                   static_cast<std::uint8_t>(random() % 64),
                                                   static_cast<std::uint8_t>(random() % 64)};
                    break;
                case 2: adapter.palette_registers[random() % 16] = random() & 0x3f; break;
                case 3:
                    move_cursor(adapter, 1 + static_cast<int>(random() % 80),
                                1 + static_cast<int>(random() % 25));
                    break;
                default:
                    // A change undone before the frame: nothing of it goes out.
                    break;
            }
        }
        const std::span<const std::uint8_t> bytes = encoder.frame(frame, adapter, {});
        largest = std::max(largest, bytes.size());
        // An empty result means that no message is sent. decode would report it as a failure,
        // since it wants at least the 3 leading bytes.
        if (!bytes.empty()) page.apply(decode(bytes));
        // Compared after every frame with ASSERT, so the run stops at the first frame where the
        // copy parts from the adapter instead of repeating the difference up to 400 times.
        ASSERT_EQ(page.adapter.text, adapter.text) << "frame " << frame;
        ASSERT_EQ(page.adapter.dac, adapter.dac) << "frame " << frame;
        ASSERT_EQ(page.adapter.palette_registers, adapter.palette_registers) << "frame " << frame;
        ASSERT_EQ(page.adapter.cursor_column, adapter.cursor_column) << "frame " << frame;
        ASSERT_EQ(page.adapter.cursor_row, adapter.cursor_row) << "frame " << frame;
    }
    // The length field has 16 bits, so a body may have 65535 bytes at most. A full frame needs far
    // less: 4 for the number, 4005 for the cells, 17 for the palette, 771 for the DAC and 5 for
    // the cursor, 4802 in all.
    EXPECT_LT(largest, 65535u + 3);
}

TEST(FrameEncoder, TheEndMessageHoldsTheExitCodeTheArchiveAndTheLine) {
    FrameEncoder encoder;
    const std::span<const std::uint8_t> bytes =
        encoder.end(101, "DARK.ZIP", "Runtime error 101 at writing file DARK.APP.");
    const std::string body(bytes.begin() + 3, bytes.end());
    EXPECT_EQ(bytes[0], platform::web::message_end);
    EXPECT_EQ(u16(bytes, 1) + 3u, bytes.size());
    // The exit code 101 is 0x65, the name's length 8 takes one byte and the line's length 43,
    // 0x2b, takes two. The second string is given its size because its zero byte would otherwise
    // end it. "DARK.ZIP" stands apart because \x08 would take its D and A as further hex digits.
    EXPECT_EQ(body, std::string("\x65\x08") + "DARK.ZIP" + std::string("\x2b\x00", 2) +
                        "Runtime error 101 at writing file DARK.APP.");
    // A run that made no archive and says nothing: the two lengths are 0.
    const std::span<const std::uint8_t> empty = encoder.end(0, "", "");
    // The body is 4 bytes: the exit code, the name's length and two for the line's length.
    EXPECT_EQ(std::vector<std::uint8_t>(empty.begin(), empty.end()),
              (std::vector<std::uint8_t>{0x45, 4, 0, 0, 0, 0, 0}));
    // A line longer than a message holds is cut, and the framing stays whole.
    const std::string long_line(70000, 'x');
    const std::span<const std::uint8_t> cut = encoder.end(5, "A.ZIP", long_line);
    EXPECT_EQ(u16(cut, 1) + 3u, cut.size());
    // The line's length stands after the 3 leading bytes, the exit code, the name's length and the
    // 5 letters of A.ZIP, at 10. Adding everything around the line must give the whole message, so
    // the length written is that of the cut line, not 70000. At most 65535 - 9 = 65526 of its
    // bytes fit.
    EXPECT_EQ(u16(cut, 3 + 2 + 5) + 3u + 2 + 5 + 2, cut.size());
}

// Empties the buffer as it reads, which lets a test use the same buffer again for its next round.
std::vector<int> buffered(platform::KeyBuffer& buffer) {
    std::vector<int> codes;
    while (buffer.ready()) codes.push_back(buffer.take());
    return codes;
}

TEST(KeyPairs, EachPairReachesTheBufferAsTheBiosGaveIt) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        // A key without a character takes two codes here, 0 and then its scan code, so an arrow
        // gives two entries where a letter gives one.
        std::vector<int> codes;
        // Ctrl-Break, the pair 0, 0, shows up only in this flag; the keys before and after it
        // still arrive in order.
        bool break_pressed;
    };
    const Case cases[] = {
        {"a letter, its scan code ignored", {'a', 0x1E}, {'a'}, false},
        {"Enter and Escape", {13, 0x1C, 27, 0x01}, {13, 27}, false},
        {"an arrow: 0 and its scan code", {0, 72}, {0, 72}, false},
        {"a grey arrow: 0xE0 and its scan code", {0xE0, 80}, {0, 80}, false},
        {"F1", {0, 59}, {0, 59}, false},
        {"0xE0 with no scan code is the character", {0xE0, 0}, {0xE0}, false},
        {"a code page 437 character", {0xB0, 0}, {0xB0}, false},
        {"Ctrl-Break is no key in the buffer", {'x', 0, 0, 0, 'y', 0}, {'x', 'y'}, true},
        {"an odd byte at the end waits", {'q', 0x10, 'w'}, {'q'}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both are new for each case, so neither a set break flag nor a waiting byte carries over.
        platform::KeyBuffer buffer;
        platform::web::KeyPairs pairs;
        pairs.feed(c.bytes, buffer);
        EXPECT_EQ(buffered(buffer), c.codes);
        EXPECT_EQ(buffer.break_pressed(), c.break_pressed);
        // Only a whole pair is turned into a key, so an odd number of bytes leaves one waiting for
        // its partner.
        EXPECT_EQ(pairs.waiting(), c.bytes.size() % 2 == 1);
    }
}

TEST(KeyPairs, APairCutBetweenTwoReadsIsOneKey) {
    platform::KeyBuffer buffer;
    platform::web::KeyPairs pairs;
    // Three pairs: two arrows, one led by 0 and one by 0xE0, around a letter whose scan code is
    // dropped. They give five codes.
    const std::uint8_t stream[] = {0, 77, 'k', 0x25, 0xE0, 75};
    // Every way of cutting the stream in two gives the same keys.
    for (std::size_t cut = 0; cut <= sizeof stream; ++cut) {
        SCOPED_TRACE(cut);
        pairs.feed(std::span(stream, cut), buffer);
        pairs.feed(std::span(stream + cut, sizeof stream - cut), buffer);
        EXPECT_EQ(buffered(buffer), (std::vector<int>{0, 77, 'k', 0, 75}));
        // The same pairs and buffer serve every cut, so a byte left over here would shift all the
        // pairs of the next round.
        EXPECT_FALSE(pairs.waiting());
    }
}

}  // namespace
