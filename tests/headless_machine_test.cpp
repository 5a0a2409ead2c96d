// The headless machine never lets a road hang a test: a key script that runs out ends the
// run with a clear failure, and the event log stays bounded however long the road.
#include <gtest/gtest.h>

#include "console/console.h"
#include "console/effects.h"
#include "platform/headless/headless_machine.h"

namespace {

using platform::Waited;

class HeadlessMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::install_machine(machine);
        start_console();
    }
    platform::HeadlessMachine machine;
};

TEST_F(HeadlessMachineTest, AKeyReadPastTheEndOfTheScriptFails) {
    machine.press_at(10, 'a');
    EXPECT_EQ(get_key(), 'a');
    EXPECT_THROW(get_key(), platform::KeysExhausted);
}

TEST_F(HeadlessMachineTest, ABannerWaitingForAKeyThatNeverComesStopsAtTheTimeLimit) {
    machine.limit_time(60'000);
    EXPECT_THROW(wait_key_marquee(18, 12), platform::VirtualTimeExceeded);
    EXPECT_LE(machine.now_ms(), 60'000);
    EXPECT_GE(machine.now_ms(), 59'990);
}

TEST_F(HeadlessMachineTest, TheLogKeepsItsFirstEventsAndExactCountsForAnyLength) {
    const int waits = static_cast<int>(platform::HeadlessMachine::event_capacity) + 1000;
    machine.limit_time(static_cast<std::int64_t>(waits) + 10);
    for (int i = 0; i < waits; ++i) wait_ms(1);
    EXPECT_EQ(machine.events().size(), platform::HeadlessMachine::event_capacity);
    EXPECT_EQ(machine.count<Waited>(), waits);
    EXPECT_EQ(machine.events_dropped(), 1000);
    EXPECT_EQ(machine.events().front().time_ns, 0);
}

}  // namespace
