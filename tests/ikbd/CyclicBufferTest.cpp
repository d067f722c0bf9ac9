/*
 * Checks a byte ring as a first-in, first-out queue that gives 0 when empty and drops new bytes
 * when full.
 */
#include <gtest/gtest.h>

#include "ikbd/CyclicBuffer.h"

TEST(CyclicBufferTest, FifoOrderAcrossTheWrap)
{
    CyclicBuffer cb;
    cb.init();
    // Three rounds put 600 bytes through 256 places, so the positions wrap although at most 200
    // are in use.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 200; i++) {
            cb.add((uint8_t)(i + round));
        }
        EXPECT_EQ(cb.peekWithOffset(199), (uint8_t)(199 + round));
        EXPECT_EQ(cb.peekWithOffset(200), 0);
        for (int i = 0; i < 200; i++) {
            ASSERT_EQ(cb.peek(), (uint8_t)(i + round));
            ASSERT_EQ(cb.get(), (uint8_t)(i + round));
        }
        EXPECT_EQ(cb.count, 0);
    }
    EXPECT_EQ(cb.get(), 0);
    EXPECT_EQ(cb.peek(), 0);
}

TEST(CyclicBufferTest, FullRingDropsFurtherBytes)
{
    CyclicBuffer cb;
    cb.init();
    for (int i = 0; i < 300; i++) {
        cb.add((uint8_t)i);
    }
    EXPECT_EQ(cb.count, CyclicBuffer::CAPACITY);
    EXPECT_EQ(cb.peekWithOffset(255), 255);
    // One read frees one place, and the next byte lands at the last offset.
    EXPECT_EQ(cb.get(), 0);
    cb.add(0x42);
    EXPECT_EQ(cb.peekWithOffset(255), 0x42);
}
