#include "flow/packaging.h"

#include "console/dos.h"
#include "console/palette.h"
#include "flow/exit_screen.h"
#include "settings.h"

namespace {

constexpr int fade_steps = 87;
constexpr std::string_view command_interpreter = "c:\\Command.com";
constexpr int dos_file_not_found = 2;
constexpr int dos_no_more_files = 18;

}  // namespace

void package_application(Text base_name) {
    capture_palette(saved_palette);
    fade_palette(black_palette, fade_steps);

    const std::string_view base = text_view(base_name);
    Text tail;
    text_assign(tail, "/cpkzip.exe -s");
    text_append(tail, archive_password);
    text_append(tail, " ");
    text_append(tail, base);
    text_append(tail, ".zip ");
    text_append(tail, base);
    text_append(tail, ".APP");
    ProgramReport report;
    run_program(command_interpreter, text_view(tail), report);

    Text archive;
    text_assign(archive, base);
    text_append(archive, ".ZIP");
    // The plain file goes only when this run's archiver made the archive and found it
    // holding the file intact: an archive left by an earlier run proves nothing.
    int failure = report.result_code != 0 ? report.result_code : report.exit_code;
    std::string_view what_failed = " could not be made (";
    if (failure == 0) {
        const int found = find_file(text_view(archive), attribute_archive);
        if (found == dos_no_more_files) {
            failure = dos_file_not_found;
            text_assign(report.reason, "it is not there after the archiver ran");
        } else if (found != 0) {
            // The archive may well be there; the search for it failed.
            failure = found;
            what_failed = " could not be checked (";
            text_assign(report.reason, "finding ");
            text_append(report.reason, text_view(archive));
            text_append(report.reason, ": ");
            text_append(report.reason, dos_error_text(found));
        }
    }
    if (failure == 0) {
        Text plain;
        text_assign(plain, base);
        text_append(plain, ".app");
        erase_file(text_view(plain));
        show_exit_screen();
    }

    // The completion screen said the archive was made: say plainly that it was not.
    Text notice;
    text_assign(notice, "The archive ");
    text_append(notice, text_view(archive));
    text_append(notice, what_failed);
    text_append(notice, text_view(report.reason));
    text_append(notice, "); your application is in ");
    text_append(notice, base);
    text_append(notice, ".APP.");
    show_exit_screen(failure, text_view(notice));
}
