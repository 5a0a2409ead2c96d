// The frame clock stays exact however long a run lasts: days idle at a menu or a banner.
#include <gtest/gtest.h>

#include "console/console.h"
#include "console/effects.h"
#include "platform/headless/headless_machine.h"
#include "platform/machine/frame_clock.h"

namespace {

using platform::frame_at_ns;
using platform::frame_start_ns;

TEST(FrameClock, FramesAndTimesAgreeForAnyRunLength) {
    constexpr std::int64_t frames_per_day = std::int64_t{70'087} * 86'400 / 1000;
    const std::int64_t frames[] = {0,
                                   1,
                                   87,
                                   frames_per_day,
                                   8 * frames_per_day,  // past where 64-bit products overflow
                                   100 * frames_per_day,
                                   3650 * frames_per_day};
    for (std::int64_t k : frames) {
        SCOPED_TRACE(k);
        const std::int64_t start = frame_start_ns(k), next = frame_start_ns(k + 1);
        EXPECT_EQ(frame_at_ns(start), k);
        EXPECT_EQ(frame_at_ns(next - 1), k);
        EXPECT_EQ(platform::next_frame_after_ns(start), k + 1);
        // A frame lasts 14.268 ms, whenever it comes.
        EXPECT_GE(next - start, 14'268'000);
        EXPECT_LE(next - start, 14'269'000);
    }
    // Ten years of frames land where the exact rate puts them, to the nanosecond.
    const std::int64_t ten_years = 3650 * frames_per_day;
    EXPECT_EQ(frame_start_ns(ten_years),
              static_cast<std::int64_t>(static_cast<long double>(ten_years) * 202'050'000'000.0L /
                                        14'161.0L));
}

TEST(FrameClock, ABannerLeftAnHourGoesOnWhenAKeyComesAtLast) {
    platform::HeadlessMachine machine;
    platform::install_machine(machine);
    start_console();
    machine.limit_time(2 * 3'600'000);
    machine.press_at(3'600'000, ' ');
    wait_key_marquee(18, 12);
    EXPECT_EQ(machine.keys_left(), 0);
    EXPECT_GE(machine.now_ms(), 3'600'000);
    EXPECT_LT(machine.now_ms(), 3'600'004 + 4);
    // The log stays bounded: an hour of banner is 900,000 waits.
    EXPECT_EQ(machine.events().size(), platform::HeadlessMachine::event_capacity);
    EXPECT_EQ(machine.count<platform::Waited>(), 900'000);
}

}  // namespace
