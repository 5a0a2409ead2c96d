// Text files, find and erase on the host: DOS names case-blind, CR LF lines, and every
// failure ending the run with a run-time error report that names the file and the reason.
// A file is written beside its name and renamed into place: nothing planted at the name
// (a link, a FIFO, another user's file) is ever written through, and a failure leaves an
// earlier file of the name whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/dos.h"
#include "platform/dos/archiver.h"
#include "platform/dos/dos_faults.h"
#include "platform/dos/dos_files.h"
#include "platform/headless/headless_machine.h"

namespace fs = std::filesystem;

namespace {

class DosFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kavro-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        // Where a planted link points: beside the directory, never written by the program.
        char elsewhere[] = "/tmp/kavro-outside-XXXXXX";
        ASSERT_NE(mkdtemp(elsewhere), nullptr);
        outside = elsewhere;
        previous = fs::current_path();
        fs::current_path(directory);
        platform::install_machine(machine);
    }
    void TearDown() override {
        fs::current_path(previous);
        fs::remove_all(directory);
        fs::remove_all(outside);
    }
    static std::string contents(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void make_file(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::vector<std::string> entries_of(const fs::path& where) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(where)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> entries() const { return entries_of(directory); }
    void empty_both() {
        for (const fs::path& where : {directory, outside}) {
            for (const auto& e : fs::directory_iterator(where)) fs::remove_all(e.path());
        }
    }

    fs::path directory, outside, previous;
    platform::HeadlessMachine machine;
};

TEST_F(DosFilesTest, TextFilesEndEveryLineWithCrLfAndHaveNoEndMark) {
    TextFile file;
    create_text_file(file, "Kavro.app");
    put_text(file, "Kavro Application Generater");
    put_line_end(file);
    const std::string long_line(1000, 'x');  // longer than the file's buffer
    put_text(file, long_line);
    put_line_end(file);
    put_line_end(file);
    close_text_file(file);
    EXPECT_EQ(entries(), std::vector<std::string>{"KAVRO.APP"});  // new names in capitals
    EXPECT_EQ(contents("KAVRO.APP"), "Kavro Application Generater\r\n" + long_line + "\r\n\r\n");
}

TEST_F(DosFilesTest, NamesAreCaseBlindAsDosSawThem) {
    make_file("kavro.app", "old contents that are longer");
    TextFile file;
    create_text_file(file, "KAVRO.APP");
    put_text(file, "new");
    close_text_file(file);
    EXPECT_EQ(entries(), std::vector<std::string>{"kavro.app"});
    EXPECT_EQ(contents("kavro.app"), "new");

    make_file("Kavro.Zip", "archive");
    EXPECT_EQ(find_file("KAVRO.ZIP", attribute_archive), 0);
    EXPECT_EQ(find_file("kavro.zip", 0), 0);
    erase_file("KAVRO.app");
    EXPECT_EQ(entries(), std::vector<std::string>{"Kavro.Zip"});
}

TEST_F(DosFilesTest, AFileWinsOverADirectoryOfTheSameNameInEveryCase) {
    // Several spellings of one name: the directories must not hide the file from find,
    // erase or a new file of the name.
    fs::create_directory("Kavro.Zip");
    fs::create_directory("kavro.ZIP");
    make_file("KAVRO.zip", "archive");
    fs::create_directory("kAvRo.zIp");
    EXPECT_EQ(find_file("KAVRO.ZIP", attribute_archive), 0);
    erase_file("kavro.zip");
    EXPECT_FALSE(fs::exists("KAVRO.zip"));
    EXPECT_TRUE(fs::is_directory("Kavro.Zip"));
    // With only directories left there is no file to find.
    EXPECT_EQ(find_file("KAVRO.ZIP", attribute_archive), 18);
}

TEST_F(DosFilesTest, FindMatchesOrdinaryFilesAndOtherEntriesOnlyWhenAskedFor) {
    fs::create_directory("BOARD.ZIP");
    make_file(".HIDDEN", "");
    struct Case {
        const char* name;
        int attribute, result;
    } cases[] = {
        {"MISSING.ZIP", attribute_archive, 18}, {"BOARD.ZIP", attribute_archive, 18},
        {"board.zip", attribute_directory, 0},  {".hidden", attribute_archive, 18},
        {".hidden", attribute_hidden, 0},       {"NOWHERE/KAVRO.ZIP", attribute_archive, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_file(c.name, c.attribute), c.result) << c.name;
    }
}

struct FailureCase {
    const char* what;
    void (*prepare)(platform::FaultPlan& faults);
    void (*road)();
    int exit_code;
    const char* message;
};

void write_one_line(const char* name) {
    TextFile file;
    create_text_file(file, name);
    put_text(file, "Handle ..................: ");
    put_line_end(file);
    close_text_file(file);
}

TEST_F(DosFilesTest, FailuresEndTheRunWithTheDosErrorAndAPlainPlace) {
    const FailureCase cases[] = {
        {"missing directory", [](platform::FaultPlan&) {},
         [] { write_one_line("NODIR/KAVRO.APP"); }, 3,
         "Runtime error 3 at creating file NODIR/KAVRO.APP: no such file or directory."},
        {"a directory in the way", [](platform::FaultPlan&) { fs::create_directory("KAVRO.APP"); },
         [] { write_one_line("kavro.app"); }, 5,
         "Runtime error 5 at creating file kavro.app: it is a directory."},
        {"full disk", [](platform::FaultPlan& f) { f.fail(platform::FileOp::write, ENOSPC); },
         [] { write_one_line("full.app"); }, 101,
         "Runtime error 101 at writing file full.app: no space left on device."},
        {"nothing to erase", [](platform::FaultPlan&) {}, [] { erase_file("KAVRO.app"); }, 2,
         "Runtime error 2 at erasing file KAVRO.app: no such file or directory."},
        {"access denied", [](platform::FaultPlan& f) { f.fail(platform::FileOp::create, EACCES); },
         [] { write_one_line("KAVRO.APP"); }, 5,
         "Runtime error 5 at creating file KAVRO.APP: permission denied."},
        {"write-protected disk",
         [](platform::FaultPlan& f) { f.fail(platform::FileOp::write, EROFS); },
         [] { write_one_line("KAVRO.APP"); }, 150,
         "Runtime error 150 at writing file KAVRO.APP: read-only file system."},
        {"failing close", [](platform::FaultPlan& f) { f.fail(platform::FileOp::close, EIO); },
         [] { write_one_line("KAVRO.APP"); }, 101,
         "Runtime error 101 at closing file KAVRO.APP: input/output error."},
        {"erase refused", [](platform::FaultPlan& f) { f.fail(platform::FileOp::erase, EPERM); },
         [] { erase_file("KAVRO.APP"); }, 5,
         "Runtime error 5 at erasing file KAVRO.APP: operation not permitted."},
    };
    for (const FailureCase& c : cases) {
        for (const auto& e : fs::directory_iterator(directory)) fs::remove_all(e.path());
        platform::HeadlessMachine m;
        platform::FaultPlan faults;
        c.prepare(faults);
        const platform::InstalledFaults installed(faults);
        EXPECT_EQ(platform::run_headless(m, c.road), c.exit_code) << c.what;
        EXPECT_EQ(m.end_message(), c.message) << c.what;
    }
}

// A planned fault fails the next operation at its point alone, and goes with its plan.
TEST_F(DosFilesTest, AFaultIsTakenOnceAndNoneOutlivesItsPlan) {
    make_file("KAVRO.APP", "an earlier application");
    {
        platform::FaultPlan faults;
        faults.fail(platform::FileOp::erase, EPERM);
        faults.fail(platform::FileOp::find, EACCES);
        const platform::InstalledFaults installed(faults);
        EXPECT_EQ(platform::erase_file("KAVRO.APP").os_error, EPERM);
        EXPECT_TRUE(fs::exists("KAVRO.APP"));
        EXPECT_TRUE(platform::erase_file("KAVRO.APP").ok());
    }
    EXPECT_EQ(platform::find_file("KAVRO.APP", 0), 18);  // the find fault was not taken
}

// What someone who may write to the directory plants at the name: each is refused at
// create with DOS error 5 and its reason, and nothing is written, inside or outside.
struct PlantedCase {
    const char* what;
    const char* name;  // the entry planted, in the case it is planted in
    // Plants it, with dir the scratch directory and out the one outside it; false where
    // this host cannot make it (then the case is skipped).
    bool (*plant)(const fs::path& dir, const fs::path& out);
    const char* reason;
};

constexpr const char* earlier_application = "an earlier application\r\n";

bool write_file_at(const fs::path& p, const std::string& text, fs::perms mode) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
    return true;
}

const PlantedCase planted_cases[] = {
    {"a symbolic link to a file outside", "DARK.APP",
     [](const fs::path& dir, const fs::path& out) {
         write_file_at(out / "target", "not the program's\n", fs::perms(0640));
         fs::create_symlink(out / "target", dir / "DARK.APP");
         return true;
     },
     "it is a symbolic link"},
    {"the same link in lower case", "dark.app",
     [](const fs::path& dir, const fs::path& out) {
         write_file_at(out / "target", "not the program's\n", fs::perms(0640));
         fs::create_symlink(out / "target", dir / "dark.app");
         return true;
     },
     "it is a symbolic link"},
    {"a dangling symbolic link", "DARK.APP",
     [](const fs::path& dir, const fs::path& out) {
         fs::create_symlink(out / "made-through-the-link", dir / "DARK.APP");
         return true;
     },
     "it is a symbolic link"},
    {"a hard link to an earlier application", "DARK.APP",
     [](const fs::path& dir, const fs::path& out) {
         write_file_at(dir / "DARK.APP", earlier_application, fs::perms(0600));
         fs::create_hard_link(dir / "DARK.APP", out / "kept");
         return true;
     },
     "it has other links"},
    {"a FIFO", "DARK.APP",
     [](const fs::path& dir, const fs::path&) {
         return ::mkfifo((dir / "DARK.APP").c_str(), 0666) == 0;
     },
     "it is not a regular file"},
    {"a device", "Dark.App",
     [](const fs::path& dir, const fs::path&) {
         return ::mknod((dir / "Dark.App").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
     },
     "it is not a regular file"},
    {"another user's file", "DARK.APP",
     [](const fs::path& dir, const fs::path&) {
         if (::geteuid() != 0) return false;
         write_file_at(dir / "DARK.APP", earlier_application, fs::perms(0666));
         return ::chown((dir / "DARK.APP").c_str(), 65534, 65534) == 0;
     },
     "it belongs to another user"},
    {"a read-only file", "DARK.APP",
     [](const fs::path& dir, const fs::path&) {
         return write_file_at(dir / "DARK.APP", earlier_application, fs::perms(0444));
     },
     "permission denied"},
};

// Every entry of a directory, what it is and holds: a link's target, a file's bytes,
// owner and mode.
std::vector<std::string> state_of(const fs::path& where) {
    std::vector<std::string> state;
    for (const auto& e : fs::directory_iterator(where)) {
        struct stat info {};
        ::lstat(e.path().c_str(), &info);
        std::string line = e.path().filename().string() + " mode " + std::to_string(info.st_mode) +
                           " uid " + std::to_string(info.st_uid);
        if (S_ISLNK(info.st_mode)) line += " -> " + fs::read_symlink(e.path()).string();
        if (S_ISREG(info.st_mode)) {
            std::ifstream in(e.path(), std::ios::binary);
            line += " holds " + std::string(std::istreambuf_iterator<char>(in), {});
        }
        state.push_back(line);
    }
    std::sort(state.begin(), state.end());
    return state;
}

TEST_F(DosFilesTest, WhatIsPlantedAtTheNameIsRefusedAndNothingIsWrittenAnywhere) {
    for (const PlantedCase& c : planted_cases) {
        SCOPED_TRACE(c.what);
        empty_both();
        if (!c.plant(directory, outside)) {
            std::printf("note: %s cannot be made here; not tried\n", c.what);
            continue;
        }
        const std::vector<std::string> inside_before = state_of(directory);
        const std::vector<std::string> outside_before = state_of(outside);
        // A reader on a FIFO, so that a writer that opened it would not block the test.
        const int reader = ::open("DARK.APP", O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
        platform::HeadlessMachine m;
        EXPECT_EQ(platform::run_headless(m, [] { write_one_line("DARK.APP"); }), 5);
        EXPECT_EQ(m.end_message(),
                  std::string("Runtime error 5 at creating file DARK.APP: ") + c.reason + ".");
        if (reader >= 0) ::close(reader);
        // Byte for byte and mode for mode as planted; no temporary beside it.
        EXPECT_EQ(state_of(directory), inside_before);
        EXPECT_EQ(state_of(outside), outside_before);
    }
}

// A file of the name that is ours and alone is replaced, under the name it has, with a
// new file readable by its owner only.
TEST_F(DosFilesTest, AnEarlierFileIsReplacedByANewOneAndNotWrittenInPlace) {
    write_file_at("dark.app", earlier_application, fs::perms(0644));
    struct stat before {};
    ASSERT_EQ(::stat("dark.app", &before), 0);
    static std::string seen_mid_write;
    platform::HeadlessMachine m;
    EXPECT_EQ(platform::run_headless(m,
                                     [] {
                                         TextFile file;
                                         create_text_file(file, "DARK.APP");
                                         put_text(file, std::string(1000, 'n'));
                                         seen_mid_write = contents("dark.app");
                                         close_text_file(file);
                                         end_process(0);
                                     }),
              0);
    // Until the new file is closed, the earlier one stands whole.
    EXPECT_EQ(seen_mid_write, earlier_application);
    EXPECT_EQ(entries(), std::vector<std::string>{"dark.app"});
    EXPECT_EQ(contents("dark.app"), std::string(1000, 'n'));
    struct stat after {};
    ASSERT_EQ(::stat("dark.app", &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
}

// A write or close that fails (no space, an I/O error, a file too large for the limit)
// leaves an earlier file of the name whole, and no empty file or temporary.
TEST_F(DosFilesTest, AFailedWriteOrCloseLeavesTheEarlierFileWholeAndNothingElse) {
    struct Case {
        const char* what;
        void (*prepare)(platform::FaultPlan& faults);
        int exit_code;
        const char* message;
    } cases[] = {
        {"no space at a write",
         [](platform::FaultPlan& f) { f.fail(platform::FileOp::write, ENOSPC); }, 101,
         "Runtime error 101 at writing file DARK.APP: no space left on device."},
        {"no space at the close",
         [](platform::FaultPlan& f) { f.fail(platform::FileOp::close, ENOSPC); }, 101,
         "Runtime error 101 at closing file DARK.APP: no space left on device."},
        {"an I/O error at the close",
         [](platform::FaultPlan& f) { f.fail(platform::FileOp::close, EIO); }, 101,
         "Runtime error 101 at closing file DARK.APP: input/output error."},
        // A real failing write, half way: the host's file size limit.
        {"the file size limit", [](platform::FaultPlan&) {}, 101,
         "Runtime error 101 at writing file DARK.APP: file too large."},
    };
    for (const Case& c : cases) {
        for (const bool earlier : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (earlier ? ", over an earlier file" : ""));
            empty_both();
            if (earlier) write_file_at("DARK.APP", earlier_application, fs::perms(0600));
            platform::FaultPlan faults;
            c.prepare(faults);
            const platform::InstalledFaults installed(faults);
            const bool limited = std::string(c.what) == "the file size limit";
            rlimit was{};
            ::getrlimit(RLIMIT_FSIZE, &was);
            const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
            if (limited) {
                rlimit small = was;
                small.rlim_cur = 300;
                ::setrlimit(RLIMIT_FSIZE, &small);
            }
            platform::HeadlessMachine m;
            const int exit_code = platform::run_headless(m, [] {
                TextFile file;
                create_text_file(file, "DARK.APP");
                for (int line = 0; line < 20; ++line) {
                    put_text(file, "Handle ..................: Dark Orrin");
                    put_line_end(file);
                }
                close_text_file(file);
                end_process(0);
            });
            ::setrlimit(RLIMIT_FSIZE, &was);
            std::signal(SIGXFSZ, previous_handler);
            EXPECT_EQ(exit_code, c.exit_code);
            EXPECT_EQ(m.end_message(), c.message);
            if (earlier) {
                EXPECT_EQ(entries(), std::vector<std::string>{"DARK.APP"});
                EXPECT_EQ(contents("DARK.APP"), earlier_application);
            } else {
                EXPECT_EQ(entries(), std::vector<std::string>{});
            }
        }
    }
}

// A run that ends between create and close (a run error, Ctrl-Break) leaves no temporary,
// and an earlier file whole.
TEST_F(DosFilesTest, ARunEndedWithAFileOpenLeavesNoTemporary) {
    write_file_at("DARK.APP", earlier_application, fs::perms(0600));
    platform::HeadlessMachine m;
    EXPECT_EQ(platform::run_headless(m,
                                     [] {
                                         TextFile application, other;
                                         create_text_file(application, "DARK.APP");
                                         create_text_file(other, "GREYFEN.APP");
                                         put_text(application, std::string(1000, 'n'));
                                         erase_file("NOTHERE.APP");
                                     }),
              2);
    EXPECT_EQ(entries(), std::vector<std::string>{"DARK.APP"});
    EXPECT_EQ(contents("DARK.APP"), earlier_application);
    // And the table of open files is free again: as many files open at once as before.
    platform::HeadlessMachine again;
    EXPECT_EQ(platform::run_headless(again,
                                     [] {
                                         TextFile files[8];
                                         for (TextFile& f : files) create_text_file(f, "X.APP");
                                         for (TextFile& f : files) close_text_file(f);
                                         end_process(0);
                                     }),
              0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"DARK.APP", "X.APP"}));
}

// The erase removes what stands at the name and nothing it points to; a file that other
// names share is cleared first, and the user is told.
TEST_F(DosFilesTest, ErasingALinkRemovesTheLinkAndAFileWithOtherLinksIsClearedFirst) {
    write_file_at(outside / "target", "not the program's\n", fs::perms(0640));
    fs::create_symlink(outside / "target", "DARK.APP");
    platform::HeadlessMachine m;
    EXPECT_EQ(platform::run_headless(m,
                                     [] {
                                         erase_file("dark.app");
                                         end_process(0);
                                     }),
              0);
    EXPECT_EQ(entries(), std::vector<std::string>{});
    EXPECT_EQ(contents(outside / "target"), "not the program's\n");

    write_file_at("DARK.APP", earlier_application, fs::perms(0600));
    fs::create_hard_link("DARK.APP", outside / "kept");
    platform::HeadlessMachine linked;
    EXPECT_EQ(platform::run_headless(linked, [] { erase_file("DARK.APP"); }), 5);
    EXPECT_EQ(linked.end_message(),
              "Runtime error 5 at erasing file DARK.APP: it has other links; its contents were "
              "cleared.");
    EXPECT_EQ(entries(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(outside / "kept"));
    EXPECT_EQ(fs::file_size(outside / "kept"), 0u);
}

}  // namespace

namespace {

// The temporaries in the directory, by name.
std::vector<std::string> temporaries_in(const fs::path& where) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(where)) {
        const std::string name = e.path().filename();
        if (platform::is_our_temporary_name(name.c_str())) names.push_back(name);
    }
    return names;
}

void make_stale(const fs::path& p) {
    const timespec long_ago[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 60, 0}};
    utimensat(AT_FDCWD, p.c_str(), long_ago, AT_SYMLINK_NOFOLLOW);
}

// The one child process of pid, or 0 while it has none.
pid_t only_child_of(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

char state_of(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    const std::string line{std::istreambuf_iterator<char>(stat_file), {}};
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

}  // namespace

// Runs killed before they could remove their temporaries (SIGKILL, the machine's crash)
// leave them; the next run's start removes those, and only those: its own user's plain
// files named so, unchanged for a while and held by no writer.
TEST_F(DosFilesTest, StaleTemporariesOfOursAloneAreRemovedAtStart) {
    enum class Kind {
        file,
        fresh_file,
        held_file,
        other_users,
        hard_linked,
        symbolic_link,
        folder
    };
    struct Entry {
        const char* name;
        Kind kind;
        bool removed;
    };
    const Entry table[] = {
        {".DARK.ZIP.a1B2c3", Kind::file, true},
        {".DARK.APP.Zz9Yy8", Kind::file, true},
        {".greyfen.zip.QWERTY", Kind::file, true},
        {".K.App.000000", Kind::file, true},
        // Not named as ours.
        {"DARK.ZIP", Kind::file, false},
        {".DARK.ZIP", Kind::file, false},
        {".DARK.ZIP.a1B2c", Kind::file, false},
        {".DARK.TXT.a1B2c3", Kind::file, false},
        {".DARK.ZIP.a1B2c3d", Kind::file, false},
        {".ZIP.a1B2c3", Kind::file, false},
        {".DA.RK.ZIP.a1B2c3", Kind::file, false},
        {".DARK.ZIP.a1-2c3", Kind::file, false},
        // Named so, but no leftover of a run of ours.
        {".NEW.ZIP.abcdef", Kind::fresh_file, false},
        {".HELD.ZIP.abcdef", Kind::held_file, false},
        {".THEIRS.ZIP.abcdef", Kind::other_users, false},
        {".SHARED.APP.abcdef", Kind::hard_linked, false},
        {".LINK.ZIP.abcdef", Kind::symbolic_link, false},
        {".FOLDER.ZIP.abcdef", Kind::folder, false},
    };
    make_file(outside / "TARGET", "kept");
    int held = -1;
    for (const Entry& e : table) {
        const fs::path p = directory / e.name;
        switch (e.kind) {
            case Kind::file:
            case Kind::fresh_file:
            case Kind::held_file:
            case Kind::other_users: make_file(p, "half an archive"); break;
            case Kind::hard_linked: fs::create_hard_link(outside / "TARGET", p); break;
            case Kind::symbolic_link: fs::create_symlink(outside / "TARGET", p); break;
            case Kind::folder: fs::create_directory(p); break;
        }
        if (e.kind == Kind::held_file) {
            held = open(p.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(held, LOCK_EX), 0);
        }
        if (e.kind == Kind::other_users) {
            ASSERT_EQ(lchown(p.c_str(), 65534, 65534), 0);
        }
        if (e.kind != Kind::fresh_file) make_stale(p);
    }
    platform::remove_stale_temporaries(directory.c_str());
    for (const Entry& e : table) {
        EXPECT_EQ(!fs::exists(fs::symlink_status(directory / e.name)), e.removed) << e.name;
    }
    EXPECT_EQ(contents(outside / "TARGET"), "kept");
    close(held);
}

// The program ends while the archiver writes (its child is held stopped mid-write): by a
// fatal signal, which its handler acts on, nothing of the archive is left; by SIGKILL, the
// temporary stays until the next run's start, which removes it once its writer is gone.
TEST_F(DosFilesTest, AnArchiveBeingWrittenLeavesNoTemporaryPastTheNextStart) {
    constexpr int fatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
    for (const int ending : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS, SIGKILL}) {
        SCOPED_TRACE(strsignal(ending));
        empty_both();
        make_file("DARK.APP", "Handle: Vesper Lanthorne\r\n");
        const pid_t program = fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            // The program's handlers of the fatal signals do as the terminal's emergency does.
            struct sigaction action {};
            action.sa_handler = [](int signal_number) {
                platform::discard_unfinished_files();
                signal(signal_number, SIG_DFL);
                raise(signal_number);
            };
            for (const int s : fatal) sigaction(s, &action, nullptr);
            platform::FaultPlan faults;
            faults.fail(platform::ArchiveStep::archiver_stops, SIGSTOP);
            const platform::InstalledFaults installed(faults);
            platform::make_encrypted_zip("DARK.ZIP", "DARK.APP", "[9TASVE]");
            _exit(0);
        }
        pid_t archiver = 0;
        for (int tries = 0; tries < 500 && (archiver == 0 || state_of(archiver) != 'T'); ++tries) {
            usleep(10'000);
            archiver = only_child_of(program);
        }
        ASSERT_EQ(state_of(archiver), 'T') << "the archiver did not stop mid-write";
        ASSERT_EQ(temporaries_in(directory).size(), 1u);
        kill(program, ending);
        int status = 0;
        ASSERT_EQ(waitpid(program, &status, 0), program);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending);
        if (ending != SIGKILL) {
            EXPECT_EQ(temporaries_in(directory), std::vector<std::string>{});
        }
        // Its writer still holds it: a start beside it leaves it.
        platform::remove_stale_temporaries(directory.c_str());
        const std::vector<std::string> left = temporaries_in(directory);
        EXPECT_EQ(left.size(), ending == SIGKILL ? 1u : 0u);
        // Not this test's child but the program's, now another's: gone once it is a zombie.
        kill(archiver, SIGKILL);
        for (int tries = 0; tries < 500 && state_of(archiver) != 'Z' && state_of(archiver) != '?';
             ++tries) {
            usleep(10'000);
        }
        for (const std::string& name : left) make_stale(directory / name);
        platform::remove_stale_temporaries(directory.c_str());
        EXPECT_EQ(entries(), std::vector<std::string>{"DARK.APP"});
    }
}
