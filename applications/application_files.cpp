#include "applications/application_files.h"

#include <span>
#include <string_view>

#include "applications/file_name.h"
#include "art/texts.h"
#include "console/console.h"
#include "console/dos.h"
#include "console/effects.h"
#include "flow/packaging.h"
#include "settings.h"

namespace {

// A line of the file's body: a label and the slot's answer after it; no label and slot 0
// is an empty line; art_type_line is the group's line of five bracketed answers.
struct BodyLine {
    std::string_view label;
    int slot;
};
constexpr int art_type_line = -1;

// A line of the completion message; with_dial_number puts whq_dial_number between the
// two texts.
struct MessageLine {
    std::string_view before;
    bool with_dial_number;
    std::string_view after;
};

struct ApplicationKind {
    int name_slot;
    std::string_view title;
    std::span<const BodyLine> body;
    std::span<const MessageLine> message;
};

constexpr std::string_view header_title = "Kavro Application Generater";
constexpr std::string_view header_credit = "Coded By ";
constexpr std::string_view header_rule =
    "===============================================================================";
static_assert(header_rule.size() == 79);
constexpr std::string_view default_base_name = "KAVRO";
constexpr std::string_view name_line = "Your Application: ";

struct ArtTypeAnswer {
    std::string_view opening;
    int slot;
};
constexpr ArtTypeAnswer art_type_answers[] = {
    {"Ansi: [", 10}, {"VGA: [", 11}, {"Literature: [", 12}, {"Mods: [", 13}, {"Other: [", 14},
};
constexpr std::string_view art_type_closing = "]     ";

// DOS sends a file of these names to the device; the seniors could not unpack it.
constexpr std::string_view device_names[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// clang-format off
constexpr BodyLine courier_body[] = {
    {"Handle ..................: ", 1},
    {"Real Name ...............: ", 2},
    {"Voice Phone Number ......: ", 3},
    {"Modem Type ..............: ", 4},
    {"", 0},
    {"Affiliation [1/3] .......: ", 5},
    {"Affiliation [2/3] .......: ", 6},
    {"Affiliation [3/3] .......: ", 7},
    {"", 0},
    {"Hours LD / Week .........: ", 8},
    {"Ever Couriered Before....: ", 9},
    {"Are You a Sysop .........: ", 10},
};

constexpr BodyLine distro_body[] = {
    {"Handle: ", 1},
    {"Real Name: ", 2},
    {"Voice Number: ", 3},
    {"", 0},
    {"BBS Name: ", 4},
    {"BBS Number: ", 5},
    {"New User Password: ", 6},
    {"Modem Type: ", 7},
    {"Number of Nodes: ", 8},
    {"Software Used: ", 9},
    {"Total Megabytes: ", 10},
    {"", 0},
    {"BBS Affiliations [1/3]: ", 11},
    {"BBS Affiliations [2/3]: ", 12},
    {"BBS Affiliations [3/3]: ", 13},
    {"", 0},
    {"BBS Nets [1/3]: ", 14},
    {"BBS Nets [2/3]: ", 15},
    {"BBS Nets [3/3]: ", 16},
};

constexpr BodyLine group_body[] = {
    {"Group Name: ", 1},
    {"", 0},
    {"Senior Members [1/4]: ", 2},
    {"Senior Members [2/4]: ", 3},
    {"Senior Members [3/4]: ", 4},
    {"Senior Members [4/4]: ", 5},
    {"", 0},
    {"Number of Members: ", 6},
    {"Number of Couriers: ", 7},
    {"Number of Months Running: ", 8},
    {"Number of Sites: ", 9},
    {"", 0},
    {"", art_type_line},
    {"", 0},
    {"Average Monthly Pack Size: ", 15},
    {"", 0},
    {"WHQ Board Name: ", 16},
    {"WHQ Board Number: ", 17},
    {"WHQ Board New User Password: ", 18},
};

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

const ApplicationKind courier_kind = {1, "Courier Application:", courier_body, courier_message};
const ApplicationKind distro_kind = {4, "Distro Site Application:", distro_body, distro_message};
const ApplicationKind group_kind = {1, "Group Application:", group_body, group_message};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The slot cleaned into a name, "KAVRO" when nothing is left, in capitals, and with a
// trailing "_" where DOS would take it for a device.
Text make_base_name(const Text& slot) {
    Text base = slot;
    derive_file_name(base);
    if (base.length == 0) text_assign(base, default_base_name);
    for (int i = 0; i < base.length; ++i) base.chars[i] = ascii_upper(base.chars[i]);
    for (std::string_view device : device_names) {
        if (text_view(base) == device) {
            text_append(base, "_");
            break;
        }
    }
    return base;
}

void write_line(TextFile& file, std::string_view a, std::string_view b = {}) {
    put_text(file, a);
    put_text(file, b);
    put_line_end(file);
}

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
    for (const BodyLine& line : kind.body) {
        if (line.slot == art_type_line) {
            for (const ArtTypeAnswer& answer : art_type_answers) {
                put_text(file, answer.opening);
                put_text(file, text_view(copy.slot(answer.slot)));
                put_text(file, art_type_closing);
            }
            put_line_end(file);
        } else if (line.slot == 0) {
            write_line(file, line.label);
        } else {
            write_line(file, line.label, text_view(copy.slot(line.slot)));
        }
    }
    close_text_file(file);
}

void show_completion_screen(const ApplicationKind& kind, const Text& base) {
    clear_window();
    move_cursor(1, 1);
    for (const MessageLine& line : kind.message) {
        Text text;
        text_assign(text, line.before);
        if (line.with_dial_number) text_append(text, whq_dial_number);
        text_append(text, line.after);
        write_flash(text_view(text));
    }
    put_line_end();
    put_line_end();
    Text name;
    text_assign(name, name_line);
    text_append(name, text_view(base));
    text_append(name, ".ZIP");
    write_flash(text_view(name));
    wait_key_marquee(any_key_banner_column, any_key_banner_row);
}

[[noreturn]] void write_application(const ApplicationKind& kind, const AnswerTable& copy) {
    const Text base = make_base_name(copy.slot(kind.name_slot));
    Text file_name = base;
    text_append(file_name, ".APP");
    write_file(kind, copy, text_view(file_name));
    show_completion_screen(kind, base);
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
