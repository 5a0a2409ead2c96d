/*
 * Plays a kind's information pages on top of its background art and then starts its form. The
 * texts and timings sit in constant page tables; an InfoKind ties a table to its art, its opening
 * question and its form, so one routine, show_info, serves the three kinds. It changes the art
 * while the palette is black, sets the text window, asks its question and, unless the answer is n,
 * passes the pages one by one to show_page. The pages rely on that window and text colour being
 * set beforehand, and control leaves through the form without returning.
 */
#include "applications/info_pages.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "applications/forms.h"
#include "art/screens.h"
#include "art/texts.h"
#include "console/console.h"
#include "console/effects.h"
#include "console/palette.h"

namespace {

// Where an answer begins once the window is cleared: at (1,1), at (1, value), or after
// value line ends, at (1, value + 1).
enum class AnswerStart { home, at_row, after_line_ends };

// Unused places in the question and answer arrays are empty views, which show_page skips. A row
// meant to stay blank therefore needs a string of blanks, since an empty one does not move the
// cursor down.
inline constexpr int max_question_lines = 2;
// The window has 12 rows and the last one belongs to the key-wait banner, which leaves 11 for the
// answer. Courier page 7 uses them all: it starts at row 1 and ends at row 11.
inline constexpr int max_answer_lines = 11;

// One page, as fixed data. Each line is one write_flash; lines of 69 characters fill a
// row of info_window exactly, so the next line starts on the next row.
struct InfoPage {
    // Written from text_row down, so a question of two lines takes rows 5 and 6. The first of two
    // lines has to fill all 69 columns, because no line end is written between them.
    std::string_view question[max_question_lines];
    // How long the finished question stays before it is wiped. This step runs on time alone; only
    // the answer waits for a key.
    unsigned pause_ms;
    AnswerStart start;
    // Read according to start: a row for at_row, a number of line ends for after_line_ends,
    // nothing for home. The same 3 therefore means row 3 in a courier page but row 4 in a distro
    // page.
    int start_value;
    // Every line but the last must be padded to 69 characters, or the next one carries on in the
    // same row. The starting row plus the number of lines must keep clear of row 12, counting
    // closing_line where there is one.
    std::string_view answer[max_answer_lines];
    // Written three times in place after the answer, dark grey, light grey, white.
    std::string_view closing_line;
};

// Holds references and views only, so the image, the page table and the texts have to outlive it;
// all of them are objects or literals of static storage.
struct InfoKind {
    const ScreenImage& background;
    std::string_view question;
    // A span lets the tables differ in length: 8 courier pages, 5 distro pages and 4 group pages.
    // A page added to a table is shown without any other change.
    std::span<const InfoPage> pages;
    void (*form)();
};

// The time the screen stays black between the fade-out and the copying of the new art.
constexpr unsigned blank_ms = 500;
constexpr int fade_out_steps = 27;
constexpr int fade_in_steps = 47;
// Counted inside the window, whose top is screen row 12, so row 5 is screen row 16. The opening
// question, the lead-in and the page questions share it.
constexpr int text_row = 5;

// Written straight over the opening question without clearing. Its 62 characters, leading blanks
// included, reach as far as the last visible character of the longest question, the group's; a
// longer question would leave its tail on the screen.
constexpr std::string_view lead_in =
    "      Ok well here are a few questions others have asked us...";

// clang-format off
constexpr InfoPage courier_pages[] = {
    {// page 1
     {"                    What is a KAVRO Courier?"},
     2400,
     AnswerStart::home,
     0,
     {"A KAVRO Courier is the life blood of our humble group. In order to   ",
      "consider being a courier you must be dedicated, responsible, and be  ",
      "willing to make the effort it takes to be a GOOD courier. As a KAVRO ",
      "Courier, your actions are a direct reflection on the group itself, so",
      "poor contact or attitude cannot be tolerated. Other than that the    ",
      "only thing we ask is that you have a high interest in the            ",
      "underground art scene.  We don't want couriers who are only         ",
      " interested in getting a leech account on a really cool board. We    ",
      " Don't require previous experience because we feel that with a        "},
     "little effort anyone can be a great KAVRO Courier.                 "},
    {// page 2
     {"                   What does a KAVRO Courier do?"},
     2400,
     AnswerStart::at_row,
     5,
     {"As a KAVRO courier you must move the KAVRO supported packs from the  ",
      "HQ to your site(s)."},
     {}},
    {// page 3
     {"       I presently coury for another group. Is that a problem?"},
     3400,
     AnswerStart::at_row,
     4,
     {"As long as you can handle the calls and responsibilities of KAVRO,   ",
      "it's fine with me.  In fact that just helps us keep in touch with    ",
      "other groups easier."},
     {}},
    {// page 4
     {"   Not to be greedy, but what do *I* get out of courying for KAVRO?"},
     3400,
     AnswerStart::at_row,
     2,
     {"Well, we realize that you are spending your time and money for this  ",
      "group.  We sure hope that you won't feel unrewarded.  The biggest    ",
      "thing we hope you get though is personal satisfaction that you are   ",
      "helping the art scene grow.  Second, you should receive leech access ",
      "on your sites.  Please use this wisely.  Also, all of us here at     ",
      "KAVRO give you our support.  If you need help getting on a board or  ",
      "whatever we can probally help in one way or another.  Another point  ",
      "is if you are a sysop yourself, just think, you'll get all the packs ",
      "before most other boards around.                                     "},
     {}},
    {// page 5
     {"                      Do you care if I phreak? "},
     2100,
     AnswerStart::at_row,
     2,
     {"This is strickly your business.  I'm not gonna tell you what you can ",
      "and can't do when it comes to your LD phone bill.  I also don't      ",
      "require that you tell us, but it would be appreciated for            ",
      "information purposes.                                                "},
     {}},
    {// page 6
     {"  How soon after the packet is released should I have it on my site? "},
     4400,
     AnswerStart::at_row,
     2,
     {"No more than 4 days.  The group should have it on the HQ on its first",
      "or second day of release, and if you are keeping up with the release ",
      "dates you should be able to have it on your site within a day or two ",
      "max after that.  If you call the HQ once or twice a week you should  ",
      "be able to meet the deadlines.                                       "},
     {}},
    {// page 7
     {"   What if I'm not going to be able to do all my work for the month?  "},
     4400,
     AnswerStart::at_row,
     1,
     {"Well, first, make sure this is a one time thing and not something    ",
      "that is going to be happening all the time.  We understand that      ",
      "sometimes things come up, but if they keep coming up, do the mature  ",
      "thing and admit that you've takin on more than you can handle.       ",
      "However if you just can't make it this month, then the first thing   ",
      "you need to do is try to find someone to cover for you.  You also    ",
      "need to let us know in such a case.  If you can't find someone to    ",
      "cover your route then you need to contact a Senior Staff member so   ",
      "that one of us can cover it for you.  Please note that we are already",
      "over worked and don't have time to do this all the time, but we      ",
      "understand that sometimes things come up....                         "},
     {}},
    {// page 8
     {"One of my sites has a NUP, a PCR, or a ratio that I didn't know      ",
      "about.  What do I do?                                                "},
     5000,
     AnswerStart::at_row,
     3,
     {"E-Mail the sysop and remind him that you are his KAVRO courier and   ",
      "remind him politely that you are not supposed to have a PCR or a     ",
      "Ratio.  If you can't get past it (or the NUP) this way contact a SS  ",
      "to take care of the problem.  You are not expected to call back until",
      "we inform you that the problem has been resolved.  No need to waste  ",
      "your money or time.                                                  "},
     {}},
};

// The start values place each answer by its length. Page 2 has nine lines and one line end before
// them, so it fills rows 2 to 10; page 5 has three lines after four line ends and takes rows 5 to
// 7.
constexpr InfoPage distro_pages[] = {
    {// page 1
     {"                  Why do I want to be a KAVRO Site?"},
     4500,
     AnswerStart::after_line_ends,
     3,
     {"If you are serious about running a top quality art board, then KAVRO ",
      "can help trememndously.  KAVRO is based on the principles of         ",
      "delivering new art packs of multiple groups quickly.  KAVRO saves you",
      "the LD phone bills of having to call and look for packs.  Plus you   ",
      "may not always know where to look, but we do.                        "},
     {}},
    {// page 2
     {"    What kind of access should my courier have as a KAVRO Site?"},
     4500,
     AnswerStart::after_line_ends,
     1,
     {"We highly suggest that you give them a leech account.  They do a lot ",
      "of hard work and spend a lot of money to get your files to you on    ",
      "time.  Plus they should be u/ling enough so that they won't have to  ",
      "worry about a ratio.  How much time you give them is up to you       ",
      "however, but please be generous.  If your courier is abusive with his",
      "access then leave them e-mail about it.  If it persists, then contact",
      "a KAVRO Senior Staff member.  Also if you have a NUP then make sure  ",
      "you include that in your board info.  And finally, if you have a PCR,",
      "make sure you exempt your courier from it."},
     {}},
    {// page 3
     {"    How long after a packet is released should it be on my board?"},
     4500,
     AnswerStart::after_line_ends,
     3,
     {"Hopefully four days MAX. Please remember however that problems do    ",
      "happen, so please be understanding.  If you have a problem with late ",
      "files contact a SS or e-mail your courier.                           "},
     {}},
    {// page 4
     {"                       What about $$$ cost? "},
     4500,
     AnswerStart::after_line_ends,
     3,
     {"This is a toughy. Originally I was hoping to have mainly paying      ",
      "sites. However that doesn't seem to work to well. So from now on, as ",
      "long as you are the first site in an AC then our sevices will be free",
      "of monetary charge. We may ask other favours of you though.          "},
     {}},
    {// page 5
     {"            What should I do if my courier stopped coming?"},
     4500,
     AnswerStart::after_line_ends,
     4,
     {"Contact us on the HQ and we'll get it straight.  Just make sure you  ",
      "let us know if you have a problem because KAVRO doesn't make a habit ",
      "of checking up on our couriers.                                      "},
     {}},
};

// Pages 1 and 4 have questions of two lines, the first padded to the full 69 characters so that
// the second begins at column 1 of the next row.
constexpr InfoPage group_pages[] = {
    {// page 1
     {"   If I wanted my group to become a KAVRO affiliate, what would be   ",
      "                            required?"},
     4000,
     AnswerStart::after_line_ends,
     1,
     {"Not much.  You simply need to assign a dedicated courier to the KAVRO",
      "WHQ on its first day of release.  The faster you get it to us, the   ",
      "faster we can have it spread and the better you look. We will assign ",
      "a group coordinator to you to keep up with your group news and       ",
      "release dates.  We also ask that either the HQ or an important site  ",
      "picks up Quarrow Net so that we may all stay informed of eachother's ",
      "plans and successes.                                                 "},
     {}},
    {// page 2
     {"            What does KAVRO get out of spreading our pack?"},
     3500,
     AnswerStart::after_line_ends,
     5,
     {"Nothing really.  We get the enjoyment of helping the art scene spread",
      "and grow."},
     {}},
    {// page 3
     {"         What do WE get out of having KAVRO spread our pack?"},
     3500,
     AnswerStart::after_line_ends,
     5,
     {"  Simple, you get free speading of your packs to a larger audience.  "},
     {}},
    {// page 4
     {"If a KAVRO Site is getting our packs sooner than most other boards,  ",
      "we don't have to consider it one of our dist sites do we????         "},
     5500,
     AnswerStart::after_line_ends,
     3,
     {"Of course not.  It's just a system that happens to get your pack very",
      "quickly.  If you decide to make it a dist site that's your decision; ",
      "however that would be one less site YOU have to coury to.            "},
     {}},
};
// clang-format on

const InfoKind courier_kind = {courier_info_screen,
                               "            Would You Like Any Info on Becoming A Courier? ",
                               courier_pages, run_courier_form};
const InfoKind distro_kind = {distro_info_screen,
                              "          Would You Like Any Info on Becoming A Distro Site? ",
                              distro_pages, run_distro_form};
const InfoKind group_kind = {group_info_screen,
                             "        Would You Like Any Info on Becoming A Group Affiliate? ",
                             group_pages, run_group_form};

// The text has to be shorter than the window's 69 columns. A full row would already move the
// cursor down, the line end would move it once more, and the step back by one row would then miss
// the text. The text colour is left at 15 on return.
void write_closing_line(std::string_view text) {
    set_text_colour(8);
    put_text(text);
    put_line_end();
    for (int colour : {7, 15}) {
        // The line end has put the cursor one row below the text, so one row up and column 1 is
        // where it began. Asking for the current row keeps this independent of how many answer
        // lines came before.
        move_cursor(1, cursor_row() - 1);
        set_text_colour(colour);
        put_text(text);
        put_line_end();
    }
}

// Shows the question, wipes it after its pause, then shows the answer in the emptied window and
// holds it until a key comes. It sets neither the window nor the text colour at its start;
// show_info does both before the first page.
void show_page(const InfoPage& page) {
    clear_window();
    move_cursor(1, text_row);
    for (std::string_view line : page.question) {
        if (!line.empty()) write_flash(line);
    }
    wait_ms(page.pause_ms);
    clear_window();
    // Clearing leaves the cursor at (1,1), which the home case relies on and from which the line
    // ends are counted: three of them lead to row 4.
    switch (page.start) {
        case AnswerStart::home: break;
        case AnswerStart::at_row: move_cursor(1, page.start_value); break;
        case AnswerStart::after_line_ends:
            for (int i = 0; i < page.start_value; ++i) put_line_end();
            break;
    }
    for (std::string_view line : page.answer) {
        if (!line.empty()) write_flash(line);
    }
    if (!page.closing_line.empty()) write_closing_line(page.closing_line);
    // The banner goes on row 12, below the answer. Nothing removes it here; the clearing at the
    // start of the next page does.
    wait_key_marquee(any_key_banner_column, any_key_banner_row);
}

// Must be entered with saved_palette holding the colours to come back to, as the fade-in ends on
// it.
[[noreturn]] void show_info(const InfoKind& kind) {
    set_cursor_shape('C', 'O');
    // The palette goes to black first, so that the clearing and the copying of the art happen
    // unseen and the finished picture appears as a whole. Copying before the fade would show the
    // art abruptly in full colour.
    fade_palette(black_palette, fade_out_steps);
    clear_window();
    wait_ms(blank_ms);
    copy_image_rows(kind.background, 25);
    fade_palette(saved_palette, fade_in_steps);

    set_text_colour(15);
    // Columns 6 to 74 give the 69 columns the page texts are padded for, and rows 12 to 23 give 12
    // rows. It is set after the art is copied, so that this and each later clearing empty only
    // this box and leave the art around it standing.
    set_window(6, 12, 74, 23);
    clear_window();
    move_cursor(1, text_row);
    write_flash(kind.question);
    set_cursor_shape('C', 'B');
    // One read: an extended key gives key_extended and leaves its scan code waiting, which
    // the lead-in's banner then takes after its first character.
    const std::uint8_t key = get_key();

    // Only n and N decline. Any other key, Enter and extended keys included, counts as yes and
    // leads through all the pages.
    if (key != 'n' && key != 'N') {
        set_cursor_shape('C', 'O');
        move_cursor(1, text_row);
        write_flash(lead_in);
        wait_key_marquee(any_key_banner_column, any_key_banner_row);
        // Set once for the whole run of pages, after the opening question and the lead-in have
        // been written with 15 in force.
        set_text_colour(7);
        for (const InfoPage& page : kind.pages) show_page(page);
    }
    // Reached on both paths, with or without the pages. The pointer's type cannot carry
    // [[noreturn]], so the compiler takes this call as one that may return; the abort after it
    // keeps the promise this function makes.
    kind.form();
    std::abort();  // a form ends the run and does not come back
}

}  // namespace

// The entry points differ only in the InfoKind they pass. They stand outside the unnamed namespace
// so that other sources can call them, while the tables and helpers stay private to this one.
void show_courier_info() { show_info(courier_kind); }
void show_distro_info() { show_info(distro_kind); }
void show_group_info() { show_info(group_kind); }
