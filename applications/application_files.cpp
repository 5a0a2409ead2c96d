/*
 * Turns a finished set of answers into a text file and a closing screen, then passes control on to
 * packaging for good. The public writers only pick an ApplicationKind; write_application does the
 * work for each of them. It makes a base name from one answer, writes the .APP file by walking the
 * kind's question table, shows the completion message and calls package_application last. The
 * answers arrive as a copy and are only read here, and one base name serves the file, the screen
 * and packaging.
 */
#include "applications/application_files.h"

#include <cstddef>
#include <span>
#include <string_view>

#include "applications/file_name.h"
#include "applications/questions.h"
#include "art/texts.h"
#include "console/console.h"
#include "console/dos.h"
#include "console/effects.h"
#include "flow/packaging.h"
#include "settings.h"

namespace {

// A line of the completion message; with_dial_number puts whq_dial_number between the
// two texts.
struct MessageLine {
    std::string_view before;
    // The fixed text of a line that takes the number is 55 characters, so a number of 14 fills a
    // row of 69. A number of another length would shift the lines after it, because no line end is
    // written between them.
    bool with_dial_number;
    std::string_view after;
};

struct ApplicationKind {
    // Counted from 1 like Question::slot: the handle for a courier, the board name (4) for a
    // distro site, the group name for a group.
    int name_slot;
    std::string_view title;
    std::span<const Question> questions;
    std::span<const MessageLine> message;
};

constexpr std::string_view header_title = "Kavro Application Generater";
constexpr std::string_view header_credit = "Coded By ";
constexpr std::string_view header_rule =
    "===============================================================================";
static_assert(header_rule.size() == 79);
constexpr std::string_view default_base_name = "KAVRO";
constexpr std::string_view name_line = "Your Application: ";

// After each art-type answer on their shared line.
constexpr std::string_view art_type_closing = "]     ";

// DOS sends a file of these names to the device; the seniors could not unpack it.
constexpr std::string_view device_names[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// clang-format off
constexpr MessageLine courier_message[] = {
    {"You Have Completed the Kavro Courier Application.  Your Application  ", false, ""},
    {"Data File Has Successfully Been Encrypted, Zipped Up, And Renamed.   ", false, ""},
    {"Please Upload This File to the Kavro WHQ [Greyfen Arcade] at         ", false, ""},
    {"", true, ".  Your Application will be reviewed by all senior     "},
    {"Members, and If accepted, you will Recieve a Voice call within the   ", false, ""},
    {"next week.  If you are not accepted, please do not re-apply, as your ", false, ""},
    {"application will be Filed, and if a position opens up, you will be   ", false, ""},
    {"contacted.", false, ""},
};

constexpr MessageLine distro_message[] = {
    {"You Have Completed the Kavro Distro Site Application.  Your          ", false, ""},
    {"Application Data File Has Successfully Been Encrypted, Zipped Up, And", false, ""},
    {"Renamed.  Please Upload This File to the Kavro WHQ [Greyfen Arcade]  ", false, ""},
    {"at ", true, ".  Your Application will be reviewed by all senior  "},
    {"Members, and If accepted, you will Recieve a Voice call within the   ", false, ""},
    {"next week.  If You are Not Accepted, it is for A good Reason, Such as", false, ""},
    {"there are too many Kavro Sites in your Area Code, So Please do not   ", false, ""},
    {"Re-Apply.", false, ""},
};

constexpr MessageLine group_message[] = {
    {"You Have Completed the Kavro Group Application.  Your Application    ", false, ""},
    {"Data File Has Successfully Been Encrypted, Zipped Up, And Renamed.   ", false, ""},
    {"Please Upload This File to the Kavro WHQ [Greyfen Arcade] at         ", false, ""},
    {"", true, " along With Your Newest Art Pack.  Your Application    "},
    {"Will be Reviewed By All Senior Staff, and If Kavro Decides to Courier", false, ""},
    {"Your Work You Will recieve Feedback from a Kavro Member on your WHQ. ", false, ""},
};
// clang-format on

const ApplicationKind courier_kind = {1, "Courier Application:", courier_questions,
                                      courier_message};
const ApplicationKind distro_kind = {4, "Distro Site Application:", distro_questions,
                                     distro_message};
const ApplicationKind group_kind = {1, "Group Application:", group_questions, group_message};

// Small letters lie 32 above the capitals in ASCII, so 'a' (97) becomes 'A' (65); other characters
// pass through unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The slot cleaned into a name, "KAVRO" when nothing is left, in capitals, and with a
// trailing "_" where DOS would take it for a device.
Text make_base_name(const Text& slot) {
    Text base = slot;
    derive_file_name(base);
    // Tested after the cleaning, because an answer of "!!!" has length 3 before it and 0 after it.
    if (base.length == 0) text_assign(base, default_base_name);
    // The device names are in capitals and the comparison minds case, so the letters are raised
    // first: "con" becomes "CON" here and "CON_" below.
    for (int i = 0; i < base.length; ++i) base.chars[i] = ascii_upper(base.chars[i]);
    for (std::string_view device : device_names) {
        if (text_view(base) == device) {
            text_append(base, "_");
            break;
        }
    }
    return base;
}

// An omitted b is an empty view and adds nothing, so one helper serves lines of one part, of two
// parts and empty ones.
void write_line(TextFile& file, std::string_view a, std::string_view b = {}) {
    put_text(file, a);
    put_text(file, b);
    put_line_end(file);
}

// Lines come out in table order while each answer is fetched by its slot number, so moving a row
// of a question table moves its line in the file.
void write_file(const ApplicationKind& kind, const AnswerTable& copy, std::string_view name) {
    TextFile file;
    create_text_file(file, name);
    write_line(file, header_title);
    write_line(file, header_credit, author_credit);
    write_line(file, "");
    write_line(file, header_rule);
    write_line(file, "");
    write_line(file, kind.title);
    write_line(file, "");
    for (std::size_t i = 0; i < kind.questions.size(); ++i) {
        const Question& question = kind.questions[i];
        const std::string_view answer = text_view(copy.slot(question.slot));
        // Comes before the label. Within a run of art-type items only the first may ask for it,
        // since a line end further on would split their shared line.
        if (question.empty_line_before) write_line(file, "");
        if (question.style == QuestionStyle::field) {
            write_line(file, question.file_label, answer);
            continue;
        }
        // The art-type items share a line, which ends after the last of them.
        put_text(file, question.file_label);
        put_text(file, answer);
        put_text(file, art_type_closing);
        // The size is tested first so that questions[i + 1] is not read past the end. In
        // group_questions the run covers indexes 9 to 13; after 13 comes a field, so the line ends
        // there.
        const bool last = i + 1 == kind.questions.size() ||
                          kind.questions[i + 1].style != QuestionStyle::art_type;
        if (last) put_line_end(file);
    }
    close_text_file(file);
}

void show_completion_screen(const ApplicationKind& kind, const Text& base) {
    clear_window();
    move_cursor(1, 1);
    for (const MessageLine& line : kind.message) {
        // The parts are joined first so that write_flash gets them as one line.
        Text text;
        text_assign(text, line.before);
        if (line.with_dial_number) text_append(text, whq_dial_number);
        text_append(text, line.after);
        write_flash(text_view(text));
    }
    // After a short last line, such as the courier's "contacted.", the first line end closes it
    // and the second leaves an empty row.
    put_line_end();
    put_line_end();
    Text name;
    text_assign(name, name_line);
    text_append(name, text_view(base));
    text_append(name, ".ZIP");
    write_flash(text_view(name));
    wait_key_marquee(any_key_banner_column, any_key_banner_row);
}

// The name is worked out once, before anything is written. An answer of "Red Fox" gives the base
// "RED_FOX", the file RED_FOX.APP and RED_FOX.ZIP on the screen.
[[noreturn]] void write_application(const ApplicationKind& kind, const AnswerTable& copy) {
    const Text base = make_base_name(copy.slot(kind.name_slot));
    // A second Text, because the screen and packaging need the base without an extension.
    Text file_name = base;
    text_append(file_name, ".APP");
    write_file(kind, copy, text_view(file_name));
    show_completion_screen(kind, base);
    // Has to stay last: control must not come back from it, as this function is [[noreturn]].
    package_application(base);
}

}  // namespace

void write_courier_application(AnswerTable answers_copy) {
    write_application(courier_kind, answers_copy);
}
void write_distro_application(AnswerTable answers_copy) {
    write_application(distro_kind, answers_copy);
}
void write_group_application(AnswerTable answers_copy) {
    write_application(group_kind, answers_copy);
}
