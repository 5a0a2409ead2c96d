// The information pages of the three kinds: the opening, the question, the lead-in and
// every page's layout, where the stored lengths of the lines decide what stands where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "art/screens.h"
#include "flow/entry.h"
#include "road.h"

namespace {

using road::attribute_at;
using road::ns_per_ms;
using road::window_row;

// As wide as the window row that window_row returns, so it compares equal to a row with nothing on
// it.
const std::string blank_row(69, ' ');

std::string trimmed(const std::string& s) {
    // The early return matters: for a blank row the position is npos, and substr would throw on
    // it.
    const auto first = s.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

bool starts_with(const std::string& s, const std::string& prefix) {
    // compare stops at the end of s, so a text shorter than the prefix is simply unequal.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// What a road needs to know about one kind. The page count sets how many banner keys are queued
// and the field count how many Enters, so both must match the program or keys are left over or run
// out.
struct Kind {
    const char* name;
    int downs;  // from the first menu item
    const ScreenImage& background;
    int pages;
    int form_fields;
};
const Kind courier{"courier", 0, courier_info_screen, 8, 10};
const Kind distro{"distro site", 1, distro_info_screen, 5, 16};
const Kind group{"group", 2, group_info_screen, 4, 18};

// A road through one kind's pages, a key for each banner, with keys far enough apart
// that every page has finished before its key comes; the form that follows gets an Enter
// for each of its fields.
class InfoRoad {
public:
    // The gap between banner keys. It has to outlast the drawing of the slowest page, as the
    // snapshots taken just before a key expect the answer complete and the banner up.
    static constexpr std::int64_t page_ms = 10000;

    // A question_key of 0 is an extended key, of scan_code.
    InfoRoad(const Kind& kind, std::uint8_t question_key,
             std::uint8_t scan_code = platform::scan::up)
        : kind_(kind) {
        const std::int64_t ready = road::menu_ready_ns() / ns_per_ms + 1;
        for (int i = 0; i < kind.downs; ++i) machine.press_extended_at(ready, platform::scan::down);
        machine.press_at(ready + 1, platform::key::enter);
        question_key_ms = ready + 4000;
        lead_in_key_ms = question_key_ms + 1000;
        if (question_key == 0) {
            machine.press_extended_at(question_key_ms, scan_code);
        } else {
            machine.press_at(question_key_ms, question_key);
        }
        if (question_key == 'n' || question_key == 'N') answer_form_at(question_key_ms + 1);
    }
    void press_every_banner() {
        for (int page = 0; page <= kind_.pages; ++page) machine.press_at(banner_key_ms(page), ' ');
        answer_form_at(banner_key_ms(kind_.pages) + 1);
    }
    // An Enter for each field of the form, then a key for the completion screen's banner.
    void answer_form_at(std::int64_t ms) {
        for (int i = 0; i < kind_.form_fields; ++i) machine.press_at(ms, platform::key::enter);
        machine.press_at(ms + 8000, ' ');
    }
    // The key that ends page's banner; page 0 is the lead-in's.
    std::int64_t banner_key_ms(int page) const { return lead_in_key_ms + page_ms * page; }
    std::int64_t question_shown_ms(int page) const { return banner_key_ms(page - 1) + 1000; }

    // Public so that a test can plan its snapshots before the run and read the results after it.
    platform::HeadlessMachine machine;
    std::int64_t question_key_ms = 0, lead_in_key_ms = 0;

private:
    // Held by reference, so the Kind must outlive the road; the three constants above do.
    const Kind& kind_;
};

TEST(InfoPages, OpenOnTheKindsBackgroundAndAskWithTheBlockCursor) {
    struct Case {
        const Kind& kind;
        std::string question;
    };
    const Case cases[] = {
        {courier, "Would You Like Any Info on Becoming A Courier?"},
        {distro, "Would You Like Any Info on Becoming A Distro Site?"},
        {group, "Would You Like Any Info on Becoming A Group Affiliate?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind.name);
        // N gives the shortest road to the end, and the snapshot one millisecond before that key
        // catches the question while it waits.
        InfoRoad run(c.kind, 'N');
        run.machine.plan_snapshot(run.question_key_ms - 1);
        EXPECT_EQ(platform::run_headless(run.machine, program_entry), 0);
        // Intro, menu, 27 steps out, 47 in; then the road's end: fade out, exit screen.
        EXPECT_EQ(run.machine.count<platform::FrameShown>(), 261 + 87 + 27 + 47 + 87 + 87);
        // Nothing left over shows that the form took exactly as many Enters as the kind's
        // form_fields.
        EXPECT_EQ(run.machine.keys_left(), 0);

        const platform::Snapshot& asked = run.machine.planned_snapshots().at(0);
        const platform::Adapter& a = asked.adapter;
        for (int row = 1; row <= 25; ++row) {
            for (int column = 1; column <= 80; ++column) {
                // Leaves out the text window, 69 columns by 12 rows, which is checked by its text
                // below. All the other cells must equal the stored image.
                if (row >= 12 && row <= 23 && column >= 6 && column <= 74) continue;
                // A cell is two bytes, character then attribute, and a row is 160 bytes. Column 20
                // of row 16 is at 15 * 160 + 19 * 2 = 2438, with its attribute at 2439.
                const int offset = (row - 1) * 160 + (column - 1) * 2;
                // ASSERT stops at the first wrong cell, where EXPECT could report more than a
                // thousand.
                ASSERT_EQ(road::character_at(a, column, row), c.kind.background.cells[offset])
                    << column << "," << row;
                ASSERT_EQ(attribute_at(a, column, row), c.kind.background.cells[offset + 1])
                    << column << "," << row;
            }
        }
        for (int row = 1; row <= 12; ++row) {
            if (row == 5) continue;
            EXPECT_EQ(window_row(asked, row), blank_row) << "row " << row;
        }
        EXPECT_EQ(trimmed(window_row(asked, 5)), c.question);
        // Screen row 16 is window row 5, and column 20 falls within the question's text. The whole
        // attribute is compared, so 15 means white on black without blinking.
        EXPECT_EQ(attribute_at(a, 20, 16), 15);
        EXPECT_EQ(a.cursor_look(), platform::CursorLook::block);
        // Faded in to the start-up colours.
        EXPECT_EQ(a.colour_of_register(11), (platform::Rgb6{21, 63, 63}));
    }
}

TEST(InfoPages, NAtTheQuestionGoesStraightToTheFormWithoutLeadInBannerOrPages) {
    for (std::uint8_t key : {std::uint8_t{'n'}, std::uint8_t{'N'}}) {
        InfoRoad run(distro, key);
        // Early enough to catch the form's opening, before its first field is shown.
        run.machine.plan_snapshot(run.question_key_ms + 300);
        EXPECT_EQ(platform::run_headless(run.machine, program_entry), 0);
        // The form's opening at once.
        const platform::Snapshot& after = run.machine.planned_snapshots().at(0);
        // The question stood on this row, so a blank here shows that the window was cleared before
        // the opening was written on row 6.
        EXPECT_EQ(window_row(after, 5), blank_row);
        EXPECT_EQ(trimmed(window_row(after, 6)), "Ready to Apply...");
        // The only banner is the completion screen's, after the form's last Enter.
        std::int64_t last_enter_ns = 0;
        for (const platform::Event& e : run.machine.events()) {
            const auto* key = e.as<platform::KeyRead>();
            // The menu's Enter is stored here as well, but each later one replaces it, which
            // leaves the time of the form's last.
            if (key && key->code == 13) last_enter_ns = e.time_ns;
        }
        for (const platform::Event& e : run.machine.events()) {
            const auto* wait = e.as<platform::Waited>();
            // Waits of 4 ms are the marquee's step, and they serve here to recognise a banner in
            // the log.
            if (wait && wait->ms == 4) {
                ASSERT_GT(e.time_ns, last_enter_ns) << "a banner ran before the form";
            }
        }
    }
}

TEST(InfoPages, EveryOtherKeyShowsTheLeadInAndEveryPage) {
    const std::uint8_t keys[] = {'y', 'Y', 13, 27, ' '};
    for (std::uint8_t key : keys) {
        SCOPED_TRACE(int{key});
        InfoRoad run(distro, key);
        run.press_every_banner();
        run.machine.plan_snapshot(run.lead_in_key_ms - 1);
        EXPECT_EQ(platform::run_headless(run.machine, program_entry), 0);
        // Each banner took exactly its key: six banners, every key read.
        EXPECT_EQ(run.machine.keys_left(), 0);
        EXPECT_EQ(trimmed(window_row(run.machine.planned_snapshots().at(0), 5)),
                  "Ok well here are a few questions others have asked us...");
    }
}

TEST(InfoPages, AnExtendedKeyAtTheQuestionLeavesItsScanCodeForTheLeadInBanner) {
    // The question's one read gives 0; the lead-in's banner starts with the scan code
    // waiting, writes its first character, ends and takes it. The pages follow, each
    // banner waiting for a key of its own.
    for (std::uint8_t scan_code : {platform::scan::up, platform::scan::f1}) {
        SCOPED_TRACE(int{scan_code});
        InfoRoad run(distro, 0, scan_code);
        for (int page = 1; page <= distro.pages; ++page) {
            run.machine.press_at(run.banner_key_ms(page), ' ');
        }
        run.answer_form_at(run.banner_key_ms(distro.pages) + 1);
        // The lead-in takes its write_flash's 200 ms, the banner's first character 4 ms.
        const std::int64_t lead_in_written_ms = run.question_key_ms + 200;
        run.machine.plan_snapshot(lead_in_written_ms + 2);
        EXPECT_EQ(platform::run_headless(run.machine, program_entry), 0);
        EXPECT_EQ(run.machine.keys_left(), 0);

        struct Read {
            int code;
            std::int64_t ns;
            int banner_characters_before;  // 4 ms waits since the read before
        };
        std::vector<Read> reads;
        int banner_characters = 0;
        for (const platform::Event& e : run.machine.events()) {
            const auto* wait = e.as<platform::Waited>();
            if (wait && wait->ms == 4) ++banner_characters;
            const auto* key = e.as<platform::KeyRead>();
            if (key && e.time_ns >= run.question_key_ms * ns_per_ms) {
                reads.push_back({key->code, e.time_ns, banner_characters});
                banner_characters = 0;
            }
        }
        ASSERT_GE(reads.size(), 3u);
        EXPECT_EQ(reads[0].code, 0);
        EXPECT_EQ(reads[0].ns, run.question_key_ms * ns_per_ms);
        EXPECT_EQ(reads[1].code, scan_code);
        EXPECT_EQ(reads[1].ns, (lead_in_written_ms + 4) * ns_per_ms);
        EXPECT_EQ(reads[1].banner_characters_before, 1);
        // Page 1's banner ends by its own key, not at once.
        EXPECT_EQ(reads[2].code, ' ');
        EXPECT_EQ(reads[2].ns, run.banner_key_ms(1) * ns_per_ms);

        const platform::Snapshot& shown = run.machine.planned_snapshots().at(0);
        EXPECT_EQ(trimmed(window_row(shown, 5)),
                  "Ok well here are a few questions others have asked us...");
        // Of the banner, its first character alone, in white.
        const std::string banner_row = window_row(shown, 12);
        EXPECT_EQ(banner_row.substr(17), std::string(1, '\xFA') + std::string(51, ' '));
        EXPECT_EQ(trimmed(banner_row.substr(0, 17)), "");
        EXPECT_EQ(attribute_at(shown.adapter, 5 + 18, 23), 15);
    }
}

TEST(InfoPages, TheLeadInCoversTheQuestionAndTheBannerStandsOnTheLastRow) {
    for (const Kind* kind : {&courier, &distro, &group}) {
        SCOPED_TRACE(kind->name);
        InfoRoad run(*kind, 'y');
        run.press_every_banner();
        run.machine.plan_snapshot(run.lead_in_key_ms - 1);
        EXPECT_EQ(platform::run_headless(run.machine, program_entry), 0);
        const platform::Snapshot& shown = run.machine.planned_snapshots().at(0);
        // Nothing of the question shows past the lead-in's 62 characters.
        EXPECT_EQ(
            window_row(shown, 5),
            "      Ok well here are a few questions others have asked us..." + std::string(7, ' '));
        // The first cell of the row holds one of the lead-in's six leading spaces. Its white
        // attribute shows that the spaces are really written, which is how they cover the start of
        // the question.
        EXPECT_EQ(attribute_at(shown.adapter, 6, 16), 15);
        // The banner fills 33 cells from window column 18, offset 17 in the string: 5 cells of
        // ornament, the 23 characters of text, and 5 more cells. Only the text is compared, as the
        // ornament moves.
        EXPECT_EQ(window_row(shown, 12).substr(17, 33).substr(5, 23), "HiT AnY KeY To CoNTiNuE");
        EXPECT_EQ(shown.adapter.cursor_look(), platform::CursorLook::hidden);
    }
}

// What a page shows: its question alone, then its answer from first_row to last_row.
struct PageLayout {
    // Matched by address, not by name, so a layout must refer to one of the three constants and
    // not to a copy.
    const Kind& kind;
    int page;
    // A question of one entry also demands that row 6 is blank.
    std::vector<std::string> question;  // rows 5 and 6, trimmed
    // Window rows from 1 to 11; row 12 belongs to the banner. Every row from first_row to last_row
    // must hold text and every other one must be blank.
    int first_row;
    std::string first_starts;
    int last_row;
    // Compared with the untrimmed row, so leading spaces count, as in "  Simple". When first_row
    // equals last_row, both prefixes are tested on the same row.
    std::string last_starts;
};

// clang-format off
const PageLayout layouts[] = {
    {courier, 1, {"What is a KAVRO Courier?"}, 1, "A KAVRO Courier is", 10, "little effort anyone"},
    {courier, 2, {"What does a KAVRO Courier do?"}, 5, "As a KAVRO courier", 6,
     "HQ to your site(s)."},
    {courier, 3, {"I presently coury for another group. Is that a problem?"}, 4, "As long as", 6,
     "other groups easier."},
    {courier, 4, {"Not to be greedy, but what do *I* get out of courying for KAVRO?"}, 2,
     "Well, we realize", 10, "before most other boards"},
    {courier, 5, {"Do you care if I phreak?"}, 2, "This is strickly", 5, "information purposes."},
    {courier, 6, {"How soon after the packet is released should I have it on my site?"}, 2,
     "No more than 4 days.", 6, "be able to meet"},
    // 70 characters: the last, a space, wraps unseen to row 6.
    {courier, 7, {"What if I'm not going to be able to do all my work for the month?", ""}, 1,
     "Well, first, make sure", 11, "understand that sometimes"},
    {courier, 8, {"One of my sites has a NUP, a PCR, or a ratio that I didn't know",
                  "about.  What do I do?"},
     3, "E-Mail the sysop", 8, "your money or time."},
    {distro, 1, {"Why do I want to be a KAVRO Site?"}, 4, "If you are serious", 8,
     "may not always know"},
    {distro, 2, {"What kind of access should my courier have as a KAVRO Site?"}, 2,
     "We highly suggest", 10, "make sure you exempt your courier from it."},
    {distro, 3, {"How long after a packet is released should it be on my board?"}, 4,
     "Hopefully four days MAX.", 6, "files contact a SS"},
    {distro, 4, {"What about $$$ cost?"}, 4, "This is a toughy.", 7, "of monetary charge."},
    {distro, 5, {"What should I do if my courier stopped coming?"}, 5, "Contact us on the HQ", 7,
     "of checking up"},
    {group, 1, {"If I wanted my group to become a KAVRO affiliate, what would be", "required?"},
     2, "Not much.", 8, "plans and successes."},
    {group, 2, {"What does KAVRO get out of spreading our pack?"}, 6, "Nothing really.", 7,
     "and grow."},
    {group, 3, {"What do WE get out of having KAVRO spread our pack?"}, 6,
     "  Simple, you get free", 6, "  Simple"},
    {group, 4, {"If a KAVRO Site is getting our packs sooner than most other boards,",
                "we don't have to consider it one of our dist sites do we????"},
     4, "Of course not.", 6, "however that would be one less site"},
};
// clang-format on

TEST(InfoPages, EachPageShowsItsQuestionAloneThenItsAnswerWhereItsLinesPlaceIt) {
    // One run serves all the pages of a kind, with two snapshots for each page.
    for (const Kind* kind : {&courier, &distro, &group}) {
        InfoRoad run(*kind, 'y');
        run.press_every_banner();
        std::vector<const PageLayout*> pages;
        for (const PageLayout& layout : layouts) {
            if (&layout.kind != kind) continue;
            pages.push_back(&layout);
            // Snapshots come back in time order, so the layouts of a kind must be listed in page
            // order for the indexes 2 * i and 2 * i + 1 below to find the right page.
            run.machine.plan_snapshot(run.question_shown_ms(layout.page));
            run.machine.plan_snapshot(run.banner_key_ms(layout.page) - 1);
        }
        // Fails when a page has no layout, which would otherwise go unchecked. It comes before the
        // run because the loop below covers only the pages listed.
        ASSERT_EQ(static_cast<int>(pages.size()), kind->pages);
        EXPECT_EQ(platform::run_headless(run.machine, program_entry), 0);
        EXPECT_EQ(run.machine.keys_left(), 0);
        const auto& shots = run.machine.planned_snapshots();
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const PageLayout& p = *pages[i];
            SCOPED_TRACE(testing::Message() << kind->name << " page " << p.page);
            const platform::Snapshot& question = shots[2 * i];
            const platform::Snapshot& answer = shots[2 * i + 1];
            // Goes down to row 12, so it also shows that the previous banner is gone while the
            // question stands alone.
            for (int row = 1; row <= 12; ++row) {
                // Turns a window row into an index: row 5 gives 0 and row 6 gives 1. Rows above
                // give a negative number and must be blank.
                const int line = row - 5;
                if (line >= 0 && line < static_cast<int>(p.question.size())) {
                    EXPECT_EQ(trimmed(window_row(question, row)), p.question[line]);
                } else {
                    EXPECT_EQ(window_row(question, row), blank_row) << "question row " << row;
                }
            }
            for (int row = 1; row <= 11; ++row) {
                const std::string text = window_row(answer, row);
                if (row < p.first_row || row > p.last_row) {
                    EXPECT_EQ(text, blank_row) << "answer row " << row;
                } else {
                    // A blank row within the answer fails too, so a line that wraps differently is
                    // noticed even when the first and last rows are right.
                    EXPECT_NE(text, blank_row) << "answer row " << row;
                }
            }
            EXPECT_TRUE(starts_with(window_row(answer, p.first_row), p.first_starts))
                << window_row(answer, p.first_row);
            EXPECT_TRUE(starts_with(window_row(answer, p.last_row), p.last_starts))
                << window_row(answer, p.last_row);
            // The first cell of the answer's first row: window column 1 is screen column 6, and a
            // first_row of 4 is screen row 15.
            EXPECT_EQ(attribute_at(answer.adapter, 6, 11 + p.first_row), 15);
            // Searched for anywhere in the row, since only its presence matters here; the lead-in
            // test pins its position.
            EXPECT_NE(window_row(answer, 12).find("HiT AnY KeY To CoNTiNuE"), std::string::npos);
        }
    }
}

TEST(InfoPages, CourierPageOneWrapsItsLongAndShortLinesIntoWholeWords) {
    InfoRoad run(courier, 'y');
    run.press_every_banner();
    // Taken when page 1 has finished and waits at its banner, so the text is in its final place.
    run.machine.plan_snapshot(run.banner_key_ms(1) - 1);
    EXPECT_EQ(platform::run_headless(run.machine, program_entry), 0);
    const platform::Snapshot& page = run.machine.planned_snapshots().at(0);
    // Lines of 68, 69 and 70 characters: the leading spaces of lines 8 and 9 stand unseen in
    // the last column of the row before, so each row begins with a word.
    auto padded = [](std::string text) { return text + std::string(69 - text.size(), ' '); };
    // The full 69 columns are compared, so a word carried over from a neighbouring row or a
    // leftover at the end would show.
    EXPECT_EQ(window_row(page, 7),
              padded("underground art scene.  We don't want couriers who are only"));
    EXPECT_EQ(window_row(page, 8),
              padded("interested in getting a leech account on a really cool board. We"));
    EXPECT_EQ(window_row(page, 9),
              padded("Don't require previous experience because we feel that with a"));
    // The closing line, written three times in place, stands white on row 10.
    EXPECT_EQ(window_row(page, 10),
              "little effort anyone can be a great KAVRO Courier." + std::string(19, ' '));
    // Runs past the sentence, whose 50 characters end at column 55: the blanks after it up to
    // column 72 must be white too. Columns 73 and 74, the window's last two, are not checked.
    for (int column = 6; column <= 72; ++column) {
        ASSERT_EQ(attribute_at(page.adapter, column, 21), 15) << column;
    }
}

}  // namespace
