// The writers: each kind's file byte for byte, its completion screen, the archive it is
// packed into and the command that packs it, run from a filled answer table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "applications/answers.h"
#include "applications/application_files.h"
#include "console/console.h"
#include "expected_application.h"
#include "flow/entry.h"
#include "road.h"
#include "settings.h"
#include "zip_file.h"

namespace fs = std::filesystem;

namespace {

using road::window_row;

// What the program run sees: the answers handed to the writer.
AnswerTable given;
// run_writer takes no arguments, so the writer and its table reach the run through these two
// globals. WriterRun sets both before it starts one.
void (*writer)(AnswerTable) = nullptr;

void run_writer() {
    start_program();
    // Columns 6 to 74 and rows 12 to 23 make a window of 69 by 12. The expected rows below rely on
    // that width, and window row n is screen row 11 + n.
    set_window(6, 12, 74, 23);
    writer(given);
}

// Keeps the plain file as the archiver finds it.
struct PlainFileAtPacking : platform::HeadlessObserver {
    // Copied just before the packing command runs, because the tests expect the .APP file to be
    // gone afterwards. It stays empty when there is none, and with several the last one visited
    // wins, in no fixed order, so a leftover .APP would confuse the result.
    std::string bytes;
    void program_starting() override {
        for (const auto& entry : fs::directory_iterator(".")) {
            if (entry.path().extension() == ".APP") bytes = file_bytes(entry.path());
        }
    }
};

// The constructor does the whole run, so the fields are ready to compare once the object exists.
struct WriterRun {
    platform::HeadlessMachine machine;
    PlainFileAtPacking plain_file_at_packing;
    int exit_code = -1;
    platform::Snapshot completion;

    WriterRun(void (*kind_writer)(AnswerTable), const std::vector<std::string>& slots) {
        // Cleared first, so that a short list such as {"Starlighters"} does not inherit slots 2
        // and up from the run before.
        given = {};
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // Slots count from 1 and the vector from 0: slots[3] in a test is slot 4.
            text_assign(given.slot(static_cast<int>(i) + 1), slots[i]);
        }
        writer = kind_writer;
        machine.observe(plain_file_at_packing);
        machine.press_at(5000, ' ');  // the completion screen's banner
        // One tick before the key at 5000, while the screen still waits for it.
        machine.plan_snapshot(4999);
        exit_code = platform::run_headless(machine, run_writer);
        // Without a snapshot completion keeps its default, and the row checks fail instead of an
        // empty list being indexed.
        if (!machine.planned_snapshots().empty()) completion = machine.planned_snapshots()[0];
    }
};

std::string padded(std::string text) {
    // Pads to the window's 69 columns; a longer text would be cut to them without notice.
    text.resize(69, ' ');
    return text;
}

TEST(Writers, TheCourierFileHoldsEveryAnswerAsTypedAndTheCompletionScreenNamesTheArchive) {
    std::vector<std::string> slots = courier_answers;
    slots[3] = "USR\001Dual";
    slots[6] = "R\x84mer";
    WriterRun run(write_courier_application, slots);
    EXPECT_EQ(run.exit_code, 0);
    // Typed as they are: a control character and a code page 437 letter.
    const std::string expected = with_answer(
        with_answer(expected_application("courier"), "Modem Type ..............: ", "USR\001Dual"),
        "Affiliation [3/3] .......: ", "R\x84mer");
    EXPECT_EQ(run.plain_file_at_packing.bytes, expected);

    // Packed and the plain file erased.
    EXPECT_TRUE(fs::exists("DARK.ZIP"));
    EXPECT_FALSE(fs::exists("DARK.APP"));
    const ZipEntry zip = read_zip("DARK.ZIP", std::string(archive_password));
    EXPECT_TRUE(zip.opened);
    EXPECT_EQ(zip.entries, 1);
    EXPECT_EQ(zip.name, "DARK.APP");
    EXPECT_EQ(zip.bytes, expected);
    EXPECT_FALSE(read_zip("DARK.ZIP", "[9TASVF]").opened) << "a wrong password opens it";
    // Equality rather than a subset test: one bit for group or others, or an execute bit, fails
    // it.
    EXPECT_EQ(fs::status(fs::path("DARK.ZIP")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const platform::Snapshot& screen = run.completion;
    // Rows compare at full width. The one with the dial number has 55 characters typed after it,
    // so it fits only a number of 14; another length needs its trailing spaces changed.
    const std::vector<std::string> rows = {
        "You Have Completed the Kavro Courier Application.  Your Application  ",
        "Data File Has Successfully Been Encrypted, Zipped Up, And Renamed.   ",
        "Please Upload This File to the Kavro WHQ [Greyfen Arcade] at         ",
        std::string(whq_dial_number) + ".  Your Application will be reviewed by all senior     ",
        "Members, and If accepted, you will Recieve a Voice call within the   ",
        "next week.  If you are not accepted, please do not re-apply, as your ",
        "application will be Filed, and if a position opens up, you will be   ",
        padded("contacted."),
        padded(""),
        padded("Your Application: DARK.ZIP"),
        padded(""),
    };
    for (int row = 1; row <= 11; ++row) EXPECT_EQ(window_row(screen, row), rows[row - 1]) << row;
    EXPECT_NE(window_row(screen, 12).find("HiT AnY KeY To CoNTiNuE"), std::string::npos);
    // Row 21 is window row 10 (12 + 10 - 1), the line naming the archive. The low four bits are
    // the foreground, 15 being bright white; the background is not checked.
    EXPECT_EQ(road::attribute_at(screen.adapter, 6, 21) & 15, 15);
}

// The first answer, Con, would give CON_ if the handle were used. The fourth gives THE_GREY: upper
// case, an underscore for the space and nothing past the eighth character, whereas the courier
// file keeps all twelve letters of STARLIGHTERS.
TEST(Writers, TheDistroSiteFileIsNamedAfterTheBoardNotTheHandle) {
    std::vector<std::string> slots;
    // Numbered fillers differ from each other, so two answers swapped in the file would show.
    for (int i = 1; i <= 16; ++i) slots.push_back("a" + std::to_string(i));
    slots[0] = "Con";
    slots[3] = "The Grey Tower";
    slots[15] = "";
    WriterRun run(write_distro_application, slots);
    EXPECT_EQ(run.exit_code, 0);
    const std::string expected = expected_application("distro");
    EXPECT_EQ(run.plain_file_at_packing.bytes, expected);
    EXPECT_EQ(read_zip("THE_GREY.ZIP", std::string(archive_password)).bytes, expected);
    EXPECT_FALSE(fs::exists("THE_GREY.APP"));
    EXPECT_EQ(window_row(run.completion, 4),
              "at " + std::string(whq_dial_number) +
                  ".  Your Application will be reviewed by all senior  ");
    EXPECT_EQ(window_row(run.completion, 8), padded("Re-Apply."));
    EXPECT_EQ(window_row(run.completion, 10), padded("Your Application: THE_GREY.ZIP"));
}

TEST(Writers, TheGroupFileHasItsArtTypeLineAndAnEmptyNameGivesKavro) {
    // The empty first answer leads to the name KAVRO. The twelfth is the lone byte 0x84, which
    // must come out unchanged after the Literature bracket.
    WriterRun run(write_group_application,
                  {"", "S1", "S2", "S3", "S4", "120", "12", "24", "30", "Y", "", "\x84", "n", "",
                   "4 MB", "The Quarry", "(512) 555-0100", "secret"});
    EXPECT_EQ(run.exit_code, 0);
    const std::string expected =
        with_answer(expected_application("group"), "Literature: [", "\x84");
    EXPECT_EQ(run.plain_file_at_packing.bytes, expected);
    EXPECT_EQ(read_zip("KAVRO.ZIP", std::string(archive_password)).bytes, expected);
    EXPECT_FALSE(fs::exists("KAVRO.APP"));
    // The message fills rows 1 to 6; the name line stands on row 9.
    EXPECT_EQ(
        window_row(run.completion, 4),
        std::string(whq_dial_number) + " along With Your Newest Art Pack.  Your Application    ");
    EXPECT_EQ(window_row(run.completion, 6),
              "Your Work You Will recieve Feedback from a Kavro Member on your WHQ. ");
    EXPECT_EQ(window_row(run.completion, 7), padded(""));
    EXPECT_EQ(window_row(run.completion, 8), padded(""));
    EXPECT_EQ(window_row(run.completion, 9), padded("Your Application: KAVRO.ZIP"));
}

TEST(Writers, TheArchiveIsOneDeflatedEncryptedEntryADosArchiverReads) {
    WriterRun run(write_courier_application, {"Starlighters"});
    // Stops here on a failed run, which may have left no archive to take apart.
    ASSERT_EQ(run.exit_code, 0);
    const ZipLayout zip = zip_layout(file_bytes("STARLIGHTERS.ZIP"));
    ASSERT_TRUE(zip.local_header);
    // In the ZIP format 20 stands for version 2.0, enough for deflate (method 8) and the
    // traditional encryption; Zip64 would ask for 45.
    EXPECT_EQ(zip.version_needed, 20);
    EXPECT_EQ(zip.method, 8);
    EXPECT_EQ(zip.flags & 1, 1) << "not encrypted";
    // 0x0009 is bits 0 and 3. Others, such as bit 11 for UTF-8 names, must be clear.
    EXPECT_EQ(zip.flags & ~0x0009, 0) << "flags other than encryption and data descriptor";
    EXPECT_FALSE(zip.zip64_end);
    for (std::uint16_t id : zip.extra_ids) EXPECT_NE(id, 0x0001) << "a Zip64 extra field";
    // The extended timestamp, if any, carries the modification time alone.
    EXPECT_TRUE(zip.time_field_length == 0 || zip.time_field_length == 5) << zip.time_field_length;
}

TEST(Writers, ThePackingCommandIsTheArchiversWithThePasswordAndTheNameTwice) {
    struct Case {
        std::string name_answer, base;
    };
    const Case cases[] = {
        {"", "KAVRO"},
        {std::string(36, 'h'), std::string(36, 'H')},
    };
    for (const Case& c : cases) {
        WriterRun run(write_courier_application, {c.name_answer});
        // Exactly one program may run, and the check has to stop the test because the next line
        // indexes the list.
        ASSERT_EQ(run.machine.program_calls().size(), 1u);
        const auto& call = run.machine.program_calls()[0];
        EXPECT_EQ(call.path(), "c:\\Command.com");
        const std::string tail = "/cpkzip.exe -s" + std::string(archive_password) + " " + c.base +
                                 ".zip " + c.base + ".APP";
        EXPECT_EQ(call.tail(), tail);
        // The fixed text is 24 characters: 14 up to -s, a space, 5 for .zip with its space and 4
        // for .APP. A base of 36 letters makes 96 plus the password.
        EXPECT_EQ(call.tail().size(), 24 + archive_password.size() + 2 * c.base.size());
        // The command says .zip, yet the file must appear as .ZIP, which differs on a
        // case-sensitive file system.
        EXPECT_TRUE(fs::exists(c.base + ".ZIP"));
        EXPECT_FALSE(fs::exists(c.base + ".APP"));
    }
}

TEST(Writers, ADeviceNameGetsATrailingUnderscore) {
    struct Case {
        std::string answer, base;
    };
    // The match is on the finished name: Aux! loses its mark and is then a device. COM and LPT
    // count with one digit, so COM10 and lpt stay as they are, and Console merely begins like one.
    const Case cases[] = {
        {"Con", "CON_"},    {"nul", "NUL_"},        {"Aux!", "AUX_"},
        {"prn", "PRN_"},    {"com1", "COM1_"},      {"LPT9", "LPT9_"},
        {"COM10", "COM10"}, {"Console", "CONSOLE"}, {"lpt", "LPT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        WriterRun run(write_courier_application, {c.answer});
        EXPECT_EQ(run.exit_code, 0);
        // Archives of earlier cases stay in the directory; since no two bases are alike, an old
        // one cannot pass for this one.
        EXPECT_TRUE(fs::exists(c.base + ".ZIP"));
        EXPECT_EQ(read_zip(c.base + ".ZIP", std::string(archive_password)).name, c.base + ".APP");
        EXPECT_EQ(window_row(run.completion, 10), padded("Your Application: " + c.base + ".ZIP"));
    }
}

}  // namespace
