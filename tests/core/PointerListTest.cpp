/*
 * Checks a pointer list of fixed capacity used as a queue and as a stack, including when it is
 * empty, full or asked for an index outside its range.
 */
#include <gtest/gtest.h>

#include "core/PointerList.h"

TEST(PointerList, QueueAndStackOperations)
{
    PointerList list;
    EXPECT_EQ(list.front(), nullptr);
    EXPECT_EQ(list.back(), nullptr);
    // Popping an empty list must change nothing.
    list.pop_front();
    list.pop_back();
    EXPECT_TRUE(list.isEmpty());

    int a, b, c;
    list.push_back(&a);
    list.push_back(&b);
    list.push_back(&c);
    list.pop_front();
    EXPECT_EQ(list.size(), 2);
    EXPECT_EQ(list.front(), &b);
    EXPECT_EQ(list.get(1), &c);
    EXPECT_EQ(list.get(2), nullptr);
    list.pop_back();
    EXPECT_EQ(list.back(), &b);
    EXPECT_EQ(list.get(-1), nullptr);
    EXPECT_EQ(list.get(1000), nullptr);
}

TEST(PointerList, FullListDropsFurtherPointers)
{
    PointerList list;
    // One item more than fits: the last push must be dropped, leaving items[kCapacity - 1] at the
    // back.
    int items[PointerList::kCapacity + 1];
    for (int& i : items) {
        list.push_back(&i);
    }
    EXPECT_EQ(list.size(), PointerList::kCapacity);
    EXPECT_EQ(list.back(), &items[PointerList::kCapacity - 1]);
    list.clear();
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.get(0), nullptr);
}
