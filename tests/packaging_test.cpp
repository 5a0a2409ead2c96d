// What happens when a file or the archive cannot be made: nothing is lost, the user is
// told, and the exit code says what failed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "applications/answers.h"
#include "applications/application_files.h"
#include "console/console.h"
#include "flow/entry.h"
#include "platform/dos/archiver.h"
#include "platform/dos/command_interpreter.h"
#include "platform/dos/dos_faults.h"
#include "platform/dos/dos_files.h"
#include "platform/headless/headless_machine.h"
#include "settings.h"
#include "zip_file.h"

namespace fs = std::filesystem;

namespace {

// The group writer with every answer empty: the files are KAVRO.APP and KAVRO.ZIP.
void write_empty_group_application() {
    // No form has run by this point, so the shared answers go to the writer as they stand.
    start_program();
    set_window(6, 12, 74, 23);
    write_group_application(answers);
}

// Runs the whole program in its constructor, so anything that should affect the run, such as an
// installed fault or a planted file, has to be in place before a GroupRun is declared. The machine
// stays as a member so that the end message, screen and unread keys can be looked at afterwards.
struct GroupRun {
    platform::HeadlessMachine machine;
    int exit_code = -1;
    GroupRun() {
        // The one key is for the completion banner. A run that fails before that banner leaves it
        // unread, which the file failure test sees as keys_left() == 1.
        machine.press_at(5000, ' ');
        exit_code = platform::run_headless(machine, write_empty_group_application);
    }
};

// Gives bare names in the case they have on disk. Comparing the whole set catches leftover
// temporaries and a second file differing only in case, so a test that uses it must begin in an
// empty directory.
std::set<std::string> directory_entries() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) names.insert(entry.path().filename());
    return names;
}

void make_file(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed
    // and the file closed before the caller goes on. An existing file of that exact name is
    // truncated.
    std::ofstream(name, std::ios::binary) << bytes;
}

TEST(Packaging, AnArchiveThatCannotBeMadeKeepsThePlainFileAndSaysSo) {
    make_file("KAVRO.ZIP", "an archive from an earlier run");
    platform::FaultPlan faults;
    faults.fail(platform::ArchiveStep::write, ENOSPC);
    // Must come before the GroupRun below, which does its run while it is being constructed.
    const platform::InstalledFaults installed(faults);
    GroupRun run;
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.machine.end_message(),
              "The archive KAVRO.ZIP could not be made (writing KAVRO.ZIP: no space left on "
              "device); your application is in KAVRO.APP.");
    // The earlier archive does not count as this run's: the application stays, whole.
    EXPECT_EQ(file_bytes("KAVRO.ZIP"), "an archive from an earlier run");
    // 27 letters and spaces plus CR LF make the 29 bytes compared. This checks only the start; the
    // size on the next line shows that the rest was written too.
    EXPECT_EQ(file_bytes("KAVRO.APP").substr(0, 29), "Kavro Application Generater\r\n");
    // 528 bytes of fixed text with every answer empty, plus the credit, whose length is taken from
    // the constant so that rewording it does not break the test.
    EXPECT_EQ(file_bytes("KAVRO.APP").size(), 528u + author_credit.size());
    // No half-made archive left behind.
    EXPECT_EQ(directory_entries(), (std::set<std::string>{"KAVRO.APP", "KAVRO.ZIP"}));
    // The exit screen still ran to its end.
    EXPECT_EQ(run.machine.snapshot().row_text(1).substr(0, 27), "KAVRO APPLICATION GENERATER");
}

TEST(Packaging, AnEarlierArchiveOfTheNameIsReplacedWhole) {
    // Lower case on purpose: the program asks for KAVRO.ZIP and has to find this file despite the
    // case, instead of making a second one beside it.
    make_file("kavro.zip", "an archive from an earlier run");
    GroupRun run;
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.machine.end_message(), "");
    // The same entry, under the name it had; the plain file erased.
    EXPECT_EQ(directory_entries(), (std::set<std::string>{"kavro.zip"}));
    // The planted text was no archive, so an entry that can be read with the password must come
    // from this run.
    const ZipEntry zip = read_zip("kavro.zip", std::string(archive_password));
    EXPECT_EQ(zip.entries, 1);
    EXPECT_EQ(zip.name, "KAVRO.APP");
}

TEST(Packaging, ADirectoryInTheArchivesPlaceIsAFailureNotAnArchive) {
    // A real obstacle instead of an injected fault. It ends with code 5, the same code that a
    // refused create or erase gives in the table of file failures below.
    fs::create_directory("KAVRO.ZIP");
    GroupRun run;
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_EQ(run.machine.end_message(),
              "The archive KAVRO.ZIP could not be made (creating KAVRO.ZIP: it is a directory); "
              "your application is in KAVRO.APP.");
    EXPECT_TRUE(fs::is_regular_file("KAVRO.APP"));
    EXPECT_EQ(directory_entries(), (std::set<std::string>{"KAVRO.APP", "KAVRO.ZIP"}));
}

TEST(Packaging, AFailedCreateWriteCloseOrEraseEndsWithTheRuntimeErrorReport) {
    // One injected fault and what the run should report. archive_made tells whether the failure
    // comes after packing: true for the erase alone, since the plain file is erased once the
    // archive exists.
    struct Case {
        platform::FileOp op;
        int os_error;
        int exit_code;
        std::string message;
        bool archive_made;
    };
    const Case cases[] = {
        {platform::FileOp::create, EACCES, 5,
         "Runtime error 5 at creating file KAVRO.APP: permission denied.", false},
        {platform::FileOp::create, EROFS, 150,
         "Runtime error 150 at creating file KAVRO.APP: read-only file system.", false},
        {platform::FileOp::write, ENOSPC, 101,
         "Runtime error 101 at writing file KAVRO.APP: no space left on device.", false},
        {platform::FileOp::close, EIO, 101,
         "Runtime error 101 at closing file KAVRO.APP: input/output error.", false},
        {platform::FileOp::erase, EACCES, 5,
         "Runtime error 5 at erasing file KAVRO.app: permission denied.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Files left by the case before would change this one: a KAVRO.ZIP already there, for
        // example, would make the archive_made check meaningless.
        for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
        platform::FaultPlan faults;
        // The plan belongs to this pass of the loop, so a case meets its own fault and not those
        // of earlier cases.
        faults.fail(c.op, c.os_error);
        const platform::InstalledFaults installed(faults);
        GroupRun run;
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.machine.end_message(), c.message);
        EXPECT_EQ(fs::exists("KAVRO.ZIP"), c.archive_made);
        // No completion screen before a file failure: no banner ran.
        if (!c.archive_made) {
            // The one key is the space that GroupRun plans for the banner. The erase case is left
            // out because its failure comes after the archive is made.
            EXPECT_EQ(run.machine.keys_left(), 1);
        }
    }
}

TEST(Packaging, TheApplicationReplacesAnEarlierFileAndIsReadableByItsOwnerOnly) {
    // 5000 bytes is far longer than the new file, so a tail left by overwriting without truncation
    // would break the size check below. The mixed case tests that KAVRO.APP finds this file and
    // keeps its spelling.
    make_file("Kavro.App", std::string(5000, 'o'));
    // Starts from the widest permissions, so a mode carried over from the old file would show up
    // in the last check.
    fs::permissions("Kavro.App", fs::perms::all);
    platform::FaultPlan faults;  // so the plain file stays to be looked at
    faults.fail(platform::ArchiveStep::write, ENOSPC);
    const platform::InstalledFaults installed(faults);
    GroupRun run;
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(directory_entries(), (std::set<std::string>{"Kavro.App"}));
    EXPECT_EQ(file_bytes("Kavro.App").substr(0, 5), "Kavro");
    EXPECT_LT(file_bytes("Kavro.App").size(), 1000u);
    EXPECT_EQ(fs::status("Kavro.App").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A directory beside the test's, for what a planted link points to.
struct Outside {
    // Stays empty when the directory could not be made; the tests assert that it is not empty
    // before they plant anything.
    fs::path path;
    Outside() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/kavro-outside-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~Outside() {
        std::error_code ignored;
        // The error_code form reports a failure instead of throwing; an exception leaving a
        // destructor would end the test process.
        fs::remove_all(path, ignored);
    }
};

TEST(Packaging, WhatStandsInTheArchivesPlaceIsReplacedNeverFollowedAndAnotherUsersFileStays) {
    Outside outside;
    ASSERT_FALSE(outside.path.empty());
    make_file(outside.path / "target", "not the program's");
    // plant puts the obstacle in the current directory and returns false when this user or system
    // cannot make it. made tells whether the program should replace the obstacle or refuse it.
    struct Case {
        const char* what;
        bool (*plant)(const fs::path& out);
        bool made;
    } cases[] = {
        {"a symbolic link",
         [](const fs::path& out) {
             fs::create_symlink(out / "target", "kavro.zip");
             return true;
         },
         true},
        {"a dangling symbolic link",
         [](const fs::path& out) {
             // The link's target does not exist. A writer that followed the link would create it
             // in the outside directory, where the comparison at the end of the loop would find
             // it.
             fs::create_symlink(out / "made-through-the-link", "KAVRO.ZIP");
             return true;
         },
         true},
        {"a FIFO", [](const fs::path&) { return ::mkfifo("KAVRO.ZIP", 0666) == 0; }, true},
        {"another user's file",
         [](const fs::path&) {
             make_file("KAVRO.ZIP", "their archive");
             // Giving a file away takes root, so the user is checked first and chown is not tried
             // otherwise. Without root the case is skipped with a note, not failed.
             return ::geteuid() == 0 && ::chown("KAVRO.ZIP", 65534, 65534) == 0;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
        if (!c.plant(outside.path)) {
            std::printf("note: %s cannot be made here; not tried\n", c.what);
            continue;
        }
        GroupRun run;
        std::set<std::string> left = directory_entries();
        if (c.made) {
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_EQ(left.size(), 1u);
            // The name is read from the directory because the obstacles are planted in different
            // cases, kavro.zip and KAVRO.ZIP, and the archive may stand under either.
            const std::string name = *left.begin();
            // symlink_status looks at the name itself. A plain status would follow a link left in
            // place and accept the regular file behind it.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name))) << name;
            EXPECT_EQ(read_zip(name, std::string(archive_password)).name, "KAVRO.APP");
        } else {
            // Refused before anything was made: the plain file stays, their file as it was.
            EXPECT_EQ(run.exit_code, 5);
            EXPECT_EQ(run.machine.end_message(),
                      "The archive KAVRO.ZIP could not be made (creating KAVRO.ZIP: it belongs to "
                      "another user); your application is in KAVRO.APP.");
            EXPECT_EQ(left, (std::set<std::string>{"KAVRO.APP", "KAVRO.ZIP"}));
            EXPECT_EQ(file_bytes("KAVRO.ZIP"), "their archive");
        }
        // Checked for both outcomes: the link's target keeps its contents, and nothing new has
        // appeared next to it.
        EXPECT_EQ(file_bytes(outside.path / "target"), "not the program's");
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside.path), {}),
                  std::vector<fs::path>{outside.path / "target"});
    }
}

TEST(Packaging, TheArchiverReadsOnlyARegularFileOfOurs) {
    Outside outside;
    ASSERT_FALSE(outside.path.empty());
    make_file(outside.path / "target", "not the program's");
    // The same kinds of obstacle, now in the place of the input file. The archiver is called
    // directly, so its reason is checked without the program's message around it.
    struct Case {
        const char* what;
        bool (*plant)(const fs::path& out);
        const char* reason;
    } cases[] = {
        {"a symbolic link",
         [](const fs::path& out) {
             // The target is a regular file of the test's own user, so the refusal can only be for
             // the link itself, not for the kind or owner of what it leads to.
             fs::create_symlink(out / "target", "dark.app");
             return true;
         },
         "it is a symbolic link"},
        // Opened without waiting for a writer: the archiver does not hang on it.
        {"a FIFO", [](const fs::path&) { return ::mkfifo("DARK.APP", 0666) == 0; },
         "it is not a regular file"},
        {"another user's file",
         [](const fs::path&) {
             make_file("DARK.APP", "their file");
             return ::geteuid() == 0 && ::chown("DARK.APP", 65534, 65534) == 0;
         },
         "it belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
        if (!c.plant(outside.path)) {
            std::printf("note: %s cannot be made here; not tried\n", c.what);
            continue;
        }
        // Taken after planting, so the equality below also requires the refused input to be still
        // there.
        const std::set<std::string> before = directory_entries();
        const platform::ArchiveResult made =
            platform::make_encrypted_zip("DARK.ZIP", "DARK.APP", archive_password);
        EXPECT_EQ(made.dos_error, 5);
        EXPECT_EQ(std::string(made.reason), std::string("reading DARK.APP: ") + c.reason);
        EXPECT_EQ(directory_entries(), before);  // no archive, no temporary
    }
}

// A second name made for the plain file while the archive is written: the erase clears it,
// and the run ends saying so; the archive stands, verified.
TEST(Packaging, APlainFileGivenAnotherLinkIsClearedWhenErasedAndTheUserIsTold) {
    // Static because a member function of a local struct cannot use an automatic variable of the
    // enclosing function. The directory is therefore removed when the process ends, not when the
    // test does.
    static Outside outside;
    ASSERT_FALSE(outside.path.empty());
    // GroupRun does not fit here: its run is over before an observer could be attached to its
    // machine.
    platform::HeadlessMachine machine;
    machine.press_at(5000, ' ');
    struct LinkAtPacking : platform::HeadlessObserver {
        void program_starting() override {
            // The link has to be made in the gap between writing KAVRO.APP and erasing it. Hard
            // links need both names on one file system, so the test's directory must share one
            // with /tmp.
            fs::create_hard_link("KAVRO.APP", outside.path / "kept");
        }
    } link_at_packing;
    machine.observe(link_at_packing);
    EXPECT_EQ(platform::run_headless(machine, write_empty_group_application), 5);
    EXPECT_EQ(machine.end_message(),
              "Runtime error 5 at erasing file KAVRO.app: it has other links; its contents were "
              "cleared.");
    EXPECT_EQ(directory_entries(), (std::set<std::string>{"KAVRO.ZIP"}));
    EXPECT_EQ(read_zip("KAVRO.ZIP", std::string(archive_password)).bytes.substr(0, 29),
              "Kavro Application Generater\r\n");
    // Both names stand for the same file, so clearing it through KAVRO.APP shows here as a length
    // of zero.
    EXPECT_EQ(fs::file_size(outside.path / "kept"), 0u);
}

}  // namespace

// The command interpreter names the archive it made as it stands on disk, so a front end
// can tell it without reading the command tail, which holds the password.
TEST(Packaging, TheCommandInterpreterNamesTheArchiveItMadeAndNoOther) {
    struct Case {
        const char* what;
        const char* earlier;  // a file already there, or null
        bool plain_file;
        const char* archive;
    } cases[] = {
        {"a new archive, named in capitals", nullptr, true, "DARK.ZIP"},
        {"an earlier archive of the name, replaced in its own case", "dark.zip", true, "dark.zip"},
        {"no plain file to pack: none made", nullptr, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
        if (c.earlier != nullptr) make_file(c.earlier, "an archive from an earlier run");
        if (c.plain_file) make_file("DARK.APP", "Courier Application:\r\n");
        // The password follows -s directly. The archive is in lower case here while the first case
        // expects DARK.ZIP, so a result copied from the tail would fail.
        const std::string tail =
            std::string("/cpkzip.exe -s") + std::string(archive_password) + " dark.zip DARK.APP";
        const platform::ProgramResult ran =
            platform::run_command_interpreter("c:\\Command.com", tail);
        EXPECT_EQ(std::string(ran.archive), c.archive);
        // The exit code is zero exactly when there was a plain file to pack.
        EXPECT_EQ(ran.exit_code == 0, c.plain_file);
        // The reason may be shown to a user, so it must not repeat the password from the tail.
        EXPECT_EQ(std::string(ran.reason).find(std::string(archive_password)), std::string::npos);
    }
}
