/*
 * Checks host name resolving through a fixed set of request slots. addRequest picks a slot and
 * returns its index, which the other calls use to poll, finish or clear that request. A dotted
 * address is complete when addRequest returns; other names need resolveCheckAndProcess called
 * until it reports true. Each test that needs slots makes its own set, so numbering starts at 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/Utils.h"
#include "hostsvc/Resolver.h"

namespace {

bool waitDone(ResolveSlots& slots, int index)
{
    // Sleeps 1 ms between polls, so a lookup gets at least five seconds before the test fails.
    for (int i = 0; i < 5000; i++) {
        if (resolveCheckAndProcess(slots, index)) {
            return true;
        }
        Utils::sleepMs(1);
    }
    return false;
}

}  // namespace

TEST(Resolver, DottedQuadParsing)
{
    // Text after the fourth number is ignored and leading zeros do not matter, but a missing,
    // empty or too large part rejects the whole name. The last case has a number that does not fit
    // in 32 bits.
    struct Case {
        const char* name;
        bool ok;
        uint8_t a[4];
    } cases[] = {
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"1.2.3.4xyz", true, {1, 2, 3, 4}},
        {"255.0.10.255", true, {255, 0, 10, 255}},
        {"001.2.3.4", true, {1, 2, 3, 4}},
        {"1.2.3.300", false, {0}},
        {"1.2.3", false, {0}},
        {"1..2.3", false, {0}},
        {"a.b.c.d", false, {0}},
        {"localhost", false, {0}},
        {"99999999999.1.1.1", false, {0}},
    };
    for (const Case& c : cases) {
        uint8_t out[4] = {0};
        EXPECT_EQ(resolveParseDottedQuad(c.name, out), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(memcmp(out, c.a, 4), 0) << c.name;
        }
    }
}

TEST(Resolver, DottedQuadIsAnsweredWithoutLookup)
{
    ResolveSlots slots;
    int index = addRequest(slots, "1.2.3.4xyz");
    ASSERT_EQ(index, 0);
    const ResolveRequest& r = slots.slot[0];
    EXPECT_EQ(r.lookup, nullptr);
    EXPECT_TRUE(resolveIsDone(slots, 0));
    EXPECT_TRUE(resolveIsProcessed(slots, 0));
    ASSERT_EQ(r.count, 1);
    const uint8_t expect[4] = {1, 2, 3, 4};
    EXPECT_EQ(memcmp(r.data[0], expect, 4), 0);
    EXPECT_STREQ(r.canonName, "1.2.3.4xyz");
}

TEST(Resolver, LocalhostLookupGivesLoopbackOnce)
{
    ResolveSlots slots;
    int index = addRequest(slots, "localhost");
    ASSERT_TRUE(resolveIndexIsValid(index));
    ASSERT_TRUE(waitDone(slots, index));
    const ResolveRequest& r = slots.slot[index];
    EXPECT_EQ(r.error, 0);
    ASSERT_GE(r.count, 1);
    int loopbacks = 0;
    for (int i = 0; i < r.count; i++) {
        loopbacks += r.data[i][0] == 127 && r.data[i][1] == 0 && r.data[i][2] == 0 && r.data[i][3] == 1;
    }
    EXPECT_EQ(loopbacks, 1);   // the socket-type duplicates are dropped
    EXPECT_STRNE(r.canonName, "");

    resolveClear(slots, index);
    EXPECT_EQ(slots.slot[index].startTime, 0u);
    EXPECT_FALSE(resolveIsDone(slots, index));
}

TEST(Resolver, EleventhRequestReusesTheOldestSlot)
{
    ResolveSlots slots;
    for (int i = 0; i < ResolveSlots::kCount; i++) {
        ASSERT_EQ(addRequest(slots, "localhost"), i);
        Utils::sleepMs(2);   // distinct start times
    }
    // Slot 0 has the earliest start time. Reusing it gives it a new one, which makes slot 1 the
    // oldest for the next request.
    EXPECT_EQ(addRequest(slots, "127.0.0.1"), 0);
    EXPECT_STREQ(slots.slot[0].hostName, "127.0.0.1");
    Utils::sleepMs(2);
    EXPECT_EQ(addRequest(slots, "127.0.0.2"), 1);
    for (int i = 2; i < ResolveSlots::kCount; i++) {
        EXPECT_TRUE(waitDone(slots, i));
    }
}

TEST(Resolver, BadIndexesAndLongNames)
{
    ResolveSlots slots;
    EXPECT_FALSE(resolveIndexIsValid(-1));
    EXPECT_FALSE(resolveIndexIsValid(10));
    EXPECT_FALSE(resolveIsDone(slots, 10));
    // A bad index counts as processed though never as done, so a loop that waits for processing
    // ends.
    EXPECT_TRUE(resolveIsProcessed(slots, -1));
    EXPECT_FALSE(resolveCheckAndProcess(slots, 3));   // a free slot
    resolveClear(slots, 42);

    std::string longName = "1.2.3.4" + std::string(400, 'x');
    int index = addRequest(slots, longName.c_str());
    ASSERT_EQ(index, 0);
    // The name has 7 + 400 = 407 characters and is cut to 255; its address part is still
    // recognised.
    EXPECT_EQ(strlen(slots.slot[0].hostName), 255u);
}
