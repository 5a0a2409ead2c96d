// Every file operation of a road made to fail, one at a time, with no space, access
// denied or an I/O error: the run says what failed and ends with its error number, and
// no application is lost: a verified archive exists or the plain file is intact.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "applications/answers.h"
#include "applications/application_files.h"
#include "console/console.h"
#include "expected_application.h"
#include "flow/entry.h"
#include "platform/dos/archiver.h"
#include "platform/dos/dos_faults.h"
#include "platform/dos/dos_files.h"
#include "platform/headless/headless_machine.h"
#include "settings.h"
#include "zip_file.h"

namespace fs = std::filesystem;

namespace {

void write_courier_application_from_answers() {
    start_program();
    set_window(6, 12, 74, 23);
    for (std::size_t i = 0; i < courier_answers.size(); ++i) {
        text_assign(answers.slot(static_cast<int>(i) + 1), courier_answers[i]);
    }
    write_courier_application(answers);
}

struct FaultPoint {
    const char* name;
    void (*plan)(platform::FaultPlan& faults, int os_error);
    bool runtime_error;  // the run ends with a runtime error report (else the archive notice)
    bool only_dos_reason = false;  // a find reports a DOS error number, not the host's reason
};

const FaultPoint points[] = {
    {"create", [](platform::FaultPlan& f, int e) { f.fail(platform::FileOp::create, e); }, true},
    {"write", [](platform::FaultPlan& f, int e) { f.fail(platform::FileOp::write, e); }, true},
    {"close", [](platform::FaultPlan& f, int e) { f.fail(platform::FileOp::close, e); }, true},
    {"find", [](platform::FaultPlan& f, int e) { f.fail(platform::FileOp::find, e); }, false, true},
    {"erase", [](platform::FaultPlan& f, int e) { f.fail(platform::FileOp::erase, e); }, true},
    {"archive temporary file",
     [](platform::FaultPlan& f, int e) { f.fail(platform::ArchiveStep::temporary_file, e); },
     false},
    {"archive write",
     [](platform::FaultPlan& f, int e) { f.fail(platform::ArchiveStep::write, e); }, false},
    {"archive rename",
     [](platform::FaultPlan& f, int e) { f.fail(platform::ArchiveStep::rename, e); }, false},
    {"archive read-back",
     [](platform::FaultPlan& f, int e) { f.fail(platform::ArchiveStep::read_back, e); }, false},
};

TEST(FaultInjection, EveryFilePointFailsCleanlyAndNoApplicationIsLost) {
    struct Failure {
        int os_error;
        const char* reason;
    };
    const Failure failures[] = {
        {ENOSPC, "no space left on device"},
        {EACCES, "permission denied"},
        {EIO, "input/output error"},
    };
    const std::string application = expected_application("courier");
    int tried = 0;
    for (const FaultPoint& point : points) {
        for (const Failure& failure : failures) {
            SCOPED_TRACE(testing::Message() << point.name << ", " << failure.reason);
            for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
            platform::HeadlessMachine machine;
            machine.press_at(5000, ' ');
            platform::FaultPlan faults;
            point.plan(faults, failure.os_error);
            const platform::InstalledFaults installed(faults);
            const int exit_code =
                platform::run_headless(machine, write_courier_application_from_answers);
            ++tried;

            const std::string& message = machine.end_message();
            EXPECT_NE(exit_code, 0);
            if (point.only_dos_reason) {
                const char* dos = exit_code == 5 ? "access denied" : "disk write error";
                EXPECT_EQ(message, "The archive DARK.ZIP could not be checked (finding DARK.ZIP: " +
                                       std::string(dos) + "); your application is in DARK.APP.");
            } else if (point.runtime_error) {
                EXPECT_NE(message.find(failure.reason), std::string::npos) << message;
                EXPECT_EQ(message.rfind("Runtime error " + std::to_string(exit_code) + " at ", 0),
                          0u)
                    << message;
            } else {
                EXPECT_NE(message.find(failure.reason), std::string::npos) << message;
                EXPECT_EQ(message.rfind("The archive DARK.ZIP could not be made (", 0), 0u)
                    << message;
                EXPECT_NE(message.find("your application is in DARK.APP."), std::string::npos);
            }
            // A verified archive, or the plain file whole; nothing half made beside them.
            const bool archived = fs::exists("DARK.ZIP");
            if (archived) {
                EXPECT_EQ(read_zip("DARK.ZIP", std::string(archive_password)).bytes, application);
            }
            const bool plain_whole =
                fs::exists("DARK.APP") && file_bytes("DARK.APP") == application;
            const bool plain_never_written = std::string(point.name) == "create" ||
                                             std::string(point.name) == "write" ||
                                             std::string(point.name) == "close";
            if (!plain_never_written) {
                EXPECT_TRUE(archived || plain_whole) << "the application is lost";
            } else {
                // Not half a file either: what was written went with the failure.
                EXPECT_FALSE(fs::exists("DARK.APP")) << "a partial DARK.APP was left";
            }
            for (const auto& entry : fs::directory_iterator(".")) {
                const std::string name = entry.path().filename();
                EXPECT_TRUE(name == "DARK.APP" || name == "DARK.ZIP") << "left behind: " << name;
            }
        }
    }
    EXPECT_EQ(tried, 27);
}

TEST(FaultInjection, AnArchiverKilledMidWriteLeavesThePlainFileAndNothingHalfMade) {
    // The archive is written by a child process; killed half way (a hangup, the OOM
    // killer), the program reports it and keeps the application.
    platform::HeadlessMachine machine;
    machine.press_at(5000, ' ');
    platform::FaultPlan faults;
    faults.fail(platform::ArchiveStep::archiver_stops, SIGKILL);
    const platform::InstalledFaults installed(faults);
    const int exit_code = platform::run_headless(machine, write_courier_application_from_answers);
    EXPECT_EQ(exit_code, 29);
    EXPECT_EQ(machine.end_message(),
              "The archive DARK.ZIP could not be made (writing DARK.ZIP: the archiver was stopped "
              "by signal 9); your application is in DARK.APP.");
    EXPECT_EQ(file_bytes("DARK.APP"), expected_application("courier"));
    for (const auto& entry : fs::directory_iterator(".")) {
        EXPECT_EQ(entry.path().filename(), "DARK.APP") << "left behind";
    }
    // The fault was taken once: the next archive is made.
    platform::HeadlessMachine again;
    again.press_at(5000, ' ');
    EXPECT_EQ(platform::run_headless(again, write_courier_application_from_answers), 0);
    EXPECT_TRUE(fs::exists("DARK.ZIP"));
}

}  // namespace
