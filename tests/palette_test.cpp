// Palette fades, palette capture and cursor shapes against the headless adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "console/palette.h"
#include "platform/headless/headless_machine.h"
#include "platform/machine/frame_clock.h"

namespace {

using platform::DacWritten;
using platform::Event;
using platform::FrameShown;

// Gives a test its own machine and reads results from two places: the event log for the course of
// a fade, and the DAC or cursor lines for where it ended.
class PaletteTest : public ::testing::Test {
protected:
    // The palette and cursor functions take no machine argument and work on the installed one, so
    // this must come before any of them is called.
    void SetUp() override { platform::install_machine(machine); }

    // The red values written to one DAC entry, step by step.
    std::vector<int> reds_written_to(int dac_entry) const {
        // Goes through the log from its beginning, so a caller interested in one fade has to skip
        // the values that were there before it.
        std::vector<int> reds;
        for (const Event& e : machine.events()) {
            const DacWritten* written = e.as<DacWritten>();
            if (written && written->entry == dac_entry) reds.push_back(written->colour.red);
        }
        return reds;
    }

    // A grey palette: all 16 entries get the same red, green and blue. DAC levels run from 0 to
    // 63.
    static Palette16 uniform(std::uint8_t value) {
        Palette16 p;
        for (auto& entry : p.rgb) entry[0] = entry[1] = entry[2] = value;
        return p;
    }

    platform::HeadlessMachine machine;
};

// step counts from 1, and expected is the red level written at that step.
struct FadeCase {
    int start, target, steps, step, expected;
};

// The change so far is truncated, then applied to the start. From 42 to 0 in 87 steps, step 2
// gives 84 / 87 = 0 and stays at 42, while step 3 gives 126 / 87 = 1 and shows 41.
TEST_F(PaletteTest, FadeStepsTruncateTowardZeroAndEndExactlyOnTheTarget) {
    const FadeCase cases[] = {
        {42, 0, 87, 1, 42},  {42, 0, 87, 2, 42},   {42, 0, 87, 3, 41},  {42, 0, 87, 87, 0},
        {0, 63, 87, 1, 0},   {0, 63, 87, 2, 1},    {0, 63, 87, 86, 62}, {0, 63, 87, 87, 63},
        {63, 0, 27, 1, 61},  {63, 0, 27, 26, 3},   {5, 60, 1, 1, 60},   {0, 63, 127, 127, 63},
        {21, 21, 47, 1, 21}, {21, 21, 47, 47, 21},
    };
    for (const FadeCase& c : cases) {
        machine.write_dac(1, {static_cast<std::uint8_t>(c.start), 0, 0});
        Palette16 target;
        // Capturing first makes the target equal to what is shown, so changing one red leaves a
        // single component to fade.
        capture_palette(target);
        target.rgb[1][0] = static_cast<std::uint8_t>(c.target);
        // The log keeps growing from case to case here, so the values of this fade begin at this
        // index.
        const std::size_t before = reds_written_to(1).size();
        fade_palette(target, c.steps);
        const std::vector<int> reds = reds_written_to(1);
        // An assertion that stops the test, because the next line indexes by step.
        ASSERT_EQ(reds.size() - before, static_cast<std::size_t>(c.steps));
        EXPECT_EQ(reds[before + c.step - 1], c.expected)
            << "from " << c.start << " to " << c.target << " in " << c.steps << ", step " << c.step;
    }
}

TEST_F(PaletteTest, EveryFadeLandsOnItsTargetAndNeverPassesIt) {
    for (int steps : {1, 2, 27, 47, 87, 127}) {
        for (int start : {0, 1, 21, 42, 62, 63}) {
            for (int target : {0, 1, 21, 42, 62, 63}) {
                // Assigned into the same object, so the machine installed by SetUp is still the
                // one the fade works on.
                machine = platform::HeadlessMachine();  // a short log for each fade
                machine.write_dac(2, {static_cast<std::uint8_t>(start), 0, 0});
                Palette16 goal;
                capture_palette(goal);
                goal.rgb[2][0] = static_cast<std::uint8_t>(target);
                const std::size_t before = reds_written_to(2).size();
                fade_palette(goal, steps);
                const std::vector<int> reds = reds_written_to(2);
                for (std::size_t i = before; i < reds.size(); ++i) {
                    // min and max make the check serve both directions: no step may leave the
                    // range between start and target.
                    EXPECT_LE(std::min(start, target), reds[i]);
                    EXPECT_GE(std::max(start, target), reds[i]);
                }
                EXPECT_EQ(reds.back(), target) << start << " to " << target << " in " << steps;
            }
        }
    }
}

TEST_F(PaletteTest, EachStepTakesOneFrameEvenWhenNothingChanges) {
    Palette16 shown;
    capture_palette(shown);
    fade_palette(shown, 87);
    EXPECT_EQ(machine.count<FrameShown>(), 87);
    // All 16 registers are written at each step, changed or not: 87 * 16 = 1392 writes.
    EXPECT_EQ(machine.count<DacWritten>(), 87 * 16);
    // 87 frames of the 70.087 Hz text mode: about 1.24 s.
    EXPECT_EQ(machine.now_ns(), platform::frame_start_ns(87));
    EXPECT_NEAR(machine.now_ms(), 1241, 1);
    // A second fade waits for the next retrace, not the one it starts in.
    fade_palette(shown, 27);
    // The fades add up to 87 + 27 = 114 whole frames, with none lost or shared between them.
    EXPECT_EQ(machine.now_ns(), platform::frame_start_ns(87 + 27));
}

TEST_F(PaletteTest, ColoursAreReadAndWrittenThroughThePaletteRegisters) {
    // Register 6 points at DAC entry 20, not 6. Giving the two entries different colours shows
    // which one is captured and which one the fade writes.
    machine.write_dac(20, {42, 21, 0});
    machine.write_dac(6, {1, 2, 3});  // not shown in text mode
    Palette16 start;
    capture_palette(start);
    EXPECT_EQ(start.rgb[6][0], 42);
    EXPECT_EQ(start.rgb[6][1], 21);
    EXPECT_EQ(start.rgb[8][0], 21);  // register 8 shows DAC 56, dark grey
    EXPECT_EQ(start.rgb[15][2], 63);

    fade_palette(Palette16{}, 3);
    EXPECT_EQ(machine.read_dac(20), platform::Rgb6{});
    EXPECT_EQ(machine.read_dac(56), platform::Rgb6{});
    EXPECT_EQ(machine.read_dac(6), (platform::Rgb6{1, 2, 3}));
    // Still its start-up colour, because no palette register points at entry 8.
    EXPECT_EQ(machine.read_dac(8), (platform::Rgb6{0, 0, 21}));  // DAC 8 is not register 8's

    Palette16 after;
    capture_palette(after);
    const Palette16 zeros{};
    EXPECT_EQ(0, std::memcmp(&after, &zeros, sizeof after));
    // 16 entries of 3 bytes with no padding, so the memcmp above compares colour bytes and nothing
    // else.
    EXPECT_EQ(sizeof after, 48u);
}

TEST_F(PaletteTest, AFadeStartsFromWhatTheDacShowsNotFromAStoredPalette) {
    fade_palette(uniform(0), 10);
    fade_palette(uniform(40), 4);           // from black, not from the start-up colours
    // The first fade wrote values 0 to 9, one per step, so index 10 is the first value of the
    // second.
    EXPECT_EQ(reds_written_to(7)[10], 10);  // first step of the second fade: 0 + 40 / 4
    EXPECT_EQ(machine.read_dac(7).red, 40);
}

TEST_F(PaletteTest, AStepCountOutsideAByteNeitherDividesByZeroNorMissesTheTarget) {
    // Zero steps are taken as one: a single frame that lands on the target.
    fade_palette(uniform(30), 0);
    EXPECT_EQ(machine.count<FrameShown>(), 1);
    EXPECT_EQ(machine.read_dac(63).red, 30);
    fade_palette(uniform(0), 1000);
    // 1000 is cut to 127 steps, added to the one frame of the first fade.
    EXPECT_EQ(machine.count<FrameShown>(), 1 + 127);
    EXPECT_EQ(machine.read_dac(63).red, 0);
}

struct CursorCase {
    char adapter, shape;
    int start, end;
};

TEST_F(PaletteTest, CursorShapesSetTheScanLines) {
    const CursorCase cases[] = {
        {'C', 'O', 0x20, 0x20}, {'c', 'o', 0x20, 0x20}, {'C', 'B', 0, 7}, {'C', 'S', 6, 7},
        {'M', 'B', 0, 13},      {'m', 's', 12, 13},     {'X', 'S', 6, 7}, {'M', 'O', 0x20, 0x20},
    };
    for (const CursorCase& c : cases) {
        machine.set_cursor_lines(1, 2);
        set_cursor_shape(c.adapter, c.shape);
        EXPECT_EQ(machine.adapter().cursor_start, c.start) << c.adapter << c.shape;
        EXPECT_EQ(machine.adapter().cursor_end, c.end) << c.adapter << c.shape;
    }
    machine.set_cursor_lines(1, 2);
    set_cursor_shape('C', 'Q');  // no such shape: the lines stay
    EXPECT_EQ(machine.adapter().cursor_start, 1);
    EXPECT_EQ(machine.adapter().cursor_end, 2);
}

// The look is worked out from the scan lines: 0x20 hides the cursor, 0-7 is a block, 6-7 an
// underline. Starting hidden also shows that a later shape brings the cursor back.
TEST_F(PaletteTest, CursorLooksFollowTheLines) {
    set_cursor_shape('C', 'O');
    EXPECT_EQ(machine.adapter().cursor_look(), platform::CursorLook::hidden);
    set_cursor_shape('C', 'B');
    EXPECT_EQ(machine.adapter().cursor_look(), platform::CursorLook::block);
    set_cursor_shape('C', 'S');
    EXPECT_EQ(machine.adapter().cursor_look(), platform::CursorLook::underline);
}

}  // namespace
