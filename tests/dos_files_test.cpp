// Text files, find and erase on the host: DOS names case-blind, CR LF lines, and every
// failure ending the run with a run-time error report that names the file and the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/dos.h"
#include "platform/dos_files.h"
#include "platform/headless_machine.h"

namespace fs = std::filesystem;

namespace {

class DosFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kavro-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        previous = fs::current_path();
        fs::current_path(directory);
        platform::install_machine(machine);
    }
    void TearDown() override {
        fs::current_path(previous);
        fs::remove_all(directory);
    }
    static std::string contents(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void make_file(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(directory))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path directory, previous;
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
    void (*prepare)();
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
        {"missing directory", [] {}, [] { write_one_line("NODIR/KAVRO.APP"); }, 3,
         "Runtime error 3 at creating file NODIR/KAVRO.APP: no such file or directory."},
        {"a directory in the way", [] { fs::create_directory("KAVRO.APP"); },
         [] { write_one_line("kavro.app"); }, 5,
         "Runtime error 5 at creating file kavro.app: is a directory."},
        {"full disk", [] { fs::create_symlink("/dev/full", "FULL.APP"); },
         [] { write_one_line("full.app"); }, 101,
         "Runtime error 101 at writing file full.app: no space left on device."},
        {"nothing to erase", [] {}, [] { erase_file("KAVRO.app"); }, 2,
         "Runtime error 2 at erasing file KAVRO.app: no such file or directory."},
        {"access denied", [] { platform::inject_file_fault(platform::FileOp::create, EACCES); },
         [] { write_one_line("KAVRO.APP"); }, 5,
         "Runtime error 5 at creating file KAVRO.APP: permission denied."},
        {"write-protected disk",
         [] { platform::inject_file_fault(platform::FileOp::write, EROFS); },
         [] { write_one_line("KAVRO.APP"); }, 150,
         "Runtime error 150 at writing file KAVRO.APP: read-only file system."},
        {"failing close", [] { platform::inject_file_fault(platform::FileOp::close, EIO); },
         [] { write_one_line("KAVRO.APP"); }, 101,
         "Runtime error 101 at closing file KAVRO.APP: input/output error."},
        {"erase refused", [] { platform::inject_file_fault(platform::FileOp::erase, EPERM); },
         [] { erase_file("KAVRO.APP"); }, 5,
         "Runtime error 5 at erasing file KAVRO.APP: operation not permitted."},
    };
    for (const FailureCase& c : cases) {
        for (const auto& e : fs::directory_iterator(directory)) fs::remove_all(e.path());
        platform::HeadlessMachine m;
        c.prepare();
        EXPECT_EQ(platform::run_headless(m, c.road), c.exit_code) << c.what;
        EXPECT_EQ(m.end_message(), c.message) << c.what;
    }
}

}  // namespace
