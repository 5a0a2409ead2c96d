#include <gtest/gtest.h>

#include <vector>

#include "platform/headless/headless_machine.h"
#include "platform/machine/key_buffer.h"

namespace {

using platform::KeyBuffer;

std::vector<int> take_all(KeyBuffer& buffer) {
    std::vector<int> codes;
    while (buffer.ready()) codes.push_back(buffer.take());
    return codes;
}

TEST(KeyBuffer, CodesComeOutInTheOrderTypedAcrossTheEndOfTheRing) {
    KeyBuffer buffer;
    for (int i = 0; i < KeyBuffer::size - 1; ++i) buffer.key('a');
    for (int i = 0; i < KeyBuffer::size - 1; ++i) buffer.take();
    // The head now lies at the last slot: these wrap round to the first.
    buffer.key('x');
    buffer.extended_key(72);
    buffer.key('y');
    EXPECT_EQ(take_all(buffer), (std::vector<int>{'x', 0, 72, 'y'}));
    EXPECT_FALSE(buffer.take_overflow());
}

TEST(KeyBuffer, AFullBufferDropsWhatComesAndRingsOnce) {
    KeyBuffer buffer;
    for (int i = 0; i < KeyBuffer::size - 1; ++i) buffer.key('a');
    // One slot left: an extended key needs two and is dropped whole, a code still fits.
    buffer.extended_key(80);
    buffer.key('z');
    buffer.key('q');
    EXPECT_TRUE(buffer.take_overflow());
    EXPECT_FALSE(buffer.take_overflow());
    const std::vector<int> codes = take_all(buffer);
    ASSERT_EQ(codes.size(), static_cast<std::size_t>(KeyBuffer::size));
    EXPECT_EQ(codes.back(), 'z');
}

TEST(KeyBuffer, BreakIsNoCodeAndClearLeavesItPending) {
    KeyBuffer buffer;
    buffer.key('k');
    buffer.break_key();
    buffer.clear();
    EXPECT_FALSE(buffer.ready());
    EXPECT_TRUE(buffer.break_pressed());
}

// The headless machine keeps its scripted keys in the same buffer: a road typed ahead
// past its size loses the same keys as in a terminal, and an extended key is never split.
TEST(KeyBuffer, TheHeadlessMachineTypesAheadIntoTheSameBuffer) {
    platform::HeadlessMachine machine;
    for (int i = 0; i < KeyBuffer::size - 1; ++i) machine.press_at(0, 'a');
    machine.press_extended_at(0, platform::scan::down);  // two codes, one slot left: dropped
    machine.press_at(0, 'b');                            // fills the last slot
    machine.press_at(0, 'c');                            // dropped
    machine.press_at(5, 'd');                            // arrives once there is room
    ASSERT_TRUE(machine.key_ready());
    EXPECT_EQ(machine.keys_left(), KeyBuffer::size + 1);  // 'd' is still to come
    std::vector<int> codes;
    for (int i = 0; i < KeyBuffer::size + 1; ++i) codes.push_back(machine.read_key());
    EXPECT_EQ(codes[KeyBuffer::size - 2], 'a');
    EXPECT_EQ(codes[KeyBuffer::size - 1], 'b');
    EXPECT_EQ(codes[KeyBuffer::size], 'd');
    EXPECT_EQ(machine.keys_left(), 0);
}

}  // namespace
