/*
 * Drives the host side of the chip link directly, without the core loop. A test injects a packet
 * with announced TX and RX word counts, waits for its code with waitForATN and exchanges the
 * payload with txRx. It then compares the link's remaining length, or what the simulated chip
 * still holds open, with the expected count. A packet left half exchanged stays open until the
 * next wait pads it with zeros, so the order of waits and exchanges matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CConSpi.h"
#include "core/CommandLineFlags.h"
#include "core/Gpio.h"
#include "sim/SimChips.h"
#include "tests/support/TempRoot.h"

namespace {

// The host side of the link on the test thread, the simulated chips on the other.
struct CConSpiTest : ::testing::Test {
    TempRoot root;
    CConSpi link;
    uint8_t header[8] = {0};
    // Both buffers exceed the largest remaining length tested, 40952 bytes, so asking txRx for
    // 0xFFFF, meaning all that is left, stays within them.
    std::vector<uint8_t> zeros = std::vector<uint8_t>(65536, 0);
    std::vector<uint8_t> rx = std::vector<uint8_t>(65536, 0);
    SimChips& sim = SimChips::get();

    void SetUp() override
    {
        ASSERT_TRUE(gpio_open());
        // The long interval keeps further firmware packets from coming between the injected ones.
        // The first from each chip is taken and exchanged in full below, and what the chips noted
        // until then is cleared.
        sim.setFwInterval(0, 1000000);
        sim.setFwInterval(1, 1000000);
        for (int chip : {0, 1}) {
            ASSERT_TRUE(link.waitForATN(chip, ATN_FW_INFO, 1000, header));
            link.txRx(chip, 0xFFFF, zeros.data(), rx.data());
        }
        sim.clearFindings();
    }
    void TearDown() override { gpio_close(); }

    // Payload byte i holds i + 1, so rx[9] is 10 and a payload of 200 bytes ends in 200. The
    // payload length is independent of the announced word counts.
    static SimPacket packet(uint8_t code, uint16_t txWords, uint16_t rxWords, uint32_t payloadBytes)
    {
        SimPacket p;
        p.atnCode = code;
        p.txWords = txWords;
        p.rxWords = rxWords;
        for (uint32_t i = 0; i < payloadBytes; i++) p.payload.push_back((uint8_t)(i + 1));
        return p;
    }
    std::string log() { return root.readFile("/var/log/qv.log"); }
    std::vector<std::string> findings() { return sim.findings(); }
    // Asks the chip model rather than the link, which gives a second view of how many bytes are
    // still open.
    uint32_t openOn(int chip)
    {
        return sim.inspect([chip](RuvoModel& r, TilkaModel& t) {
            return chip == 0 ? r.openPacketRemaining() : t.openPacketRemaining();
        });
    }
};

}  // namespace

// The remaining length is twice the larger word count, after the cap, less the 8 header bytes, and
// not below 0. So 54 words give 108 - 8 = 100, 3 words give 0, and 0x0402 is cut to 1024 words,
// giving 2040.
TEST_F(CConSpiTest, AnnouncedLengthsAreCappedPerChip)
{
    struct Case {
        int chip;
        uint16_t tx, rx;
        uint16_t expected;
    } cases[] = {
        {0, 0x0006, 0x0402, 2040},    // Ruvo caps at 1024 words
        {0, 4, 4, 0},
        {0, 3, 3, 0},
        {0, 54, 10, 100},
        {1, 0x5001, 6, 40952},        // Tilka caps at 20480 words
    };
    for (const Case& c : cases) {
        sim.injectPacket(c.chip, packet(0x33, c.tx, c.rx, 16));
        ASSERT_TRUE(link.waitForATN(c.chip, 0x33, 1000, header)) << c.tx;
        EXPECT_EQ(link.getRemainingLength(), c.expected) << c.tx << "/" << c.rx;
        EXPECT_EQ(header[3], 0x33);
        link.txRx(c.chip, 0xFFFF, zeros.data(), rx.data());
        EXPECT_EQ(link.getRemainingLength(), 0);
    }
    EXPECT_NE(log().find("applyTxRxLimits - TX/RX limits for RUVO are probably wrong! Fix this!"), std::string::npos);
    EXPECT_NE(log().find("applyTxRxLimits - TX/RX limits for TILKA are probably wrong! Fix this!"), std::string::npos);
    EXPECT_TRUE(findings().empty()) << findings()[0];
}

TEST_F(CConSpiTest, LeftoverIsPaddedToTheChipWhosePacketIsOpen)
{
    // 54 words leave 100 bytes after the header; exchanging 10 of them leaves the 90 that must be
    // padded.
    sim.injectPacket(0, packet(0x33, 54, 54, 100));
    ASSERT_TRUE(link.waitForATN(0, 0x33, 1000, header));
    link.txRx(0, 10, zeros.data(), rx.data());
    EXPECT_EQ(rx[0], 1);
    EXPECT_EQ(rx[9], 10);
    EXPECT_EQ(openOn(0), 90u);

    // The next wait is for Tilka, but the 90 bytes still belong to Ruvo.
    EXPECT_FALSE(link.waitForATN(1, ATN_POLL, 0, header));
    EXPECT_EQ(openOn(0), 0u);
    EXPECT_EQ(link.getRemainingLength(), CConSpi::kNoPacket);
    EXPECT_NE(log().find("CConSpi - didn't TX/RX enough data, padding with 90 zeros! Fix this!"), std::string::npos);
    EXPECT_TRUE(findings().empty()) << findings()[0];
}

// 104 words are 208 bytes, of which 200 remain after the header.
TEST_F(CConSpiTest, AllRemainingExchangesExactlyThePacket)
{
    sim.injectPacket(0, packet(0x33, 104, 4, 200));
    ASSERT_TRUE(link.waitForATN(0, 0x33, 1000, header));
    ASSERT_EQ(link.getRemainingLength(), 200);
    link.txRx(0, 0xFFFF, zeros.data(), rx.data());
    EXPECT_EQ(rx[199], 200);
    EXPECT_EQ(link.getRemainingLength(), 0);
    EXPECT_EQ(openOn(0), 0u);

    // Exchanging past the end is cut to what the packet allows.
    sim.injectPacket(0, packet(0x33, 14, 4, 20));
    ASSERT_TRUE(link.waitForATN(0, 0x33, 1000, header));
    // 14 words leave 20 bytes after the header, so 25 is 5 too many, the number in the log line.
    link.txRx(0, 25, zeros.data(), rx.data());
    EXPECT_EQ(link.getRemainingLength(), 0);
    EXPECT_NE(log().find("CConSpi::txRx - trying to TX/RX 5 more bytes then allowed! Fix this!"), std::string::npos);
    EXPECT_FALSE(link.waitForATN(0, ATN_POLL, 0, header));
    EXPECT_TRUE(findings().empty()) << findings()[0];
}

// Each loop consumes two bytes, so the loop count is half the junk rounded up: 3 and 4 bytes take
// 2 loops, 9 take 5. After odd junk the sync begins in the second byte of a pair.
TEST_F(CConSpiTest, SynchronisesAfterEvenAndOddJunk)
{
    struct Case {
        int junk;
        const char* loopsLine;
    } cases[] = {{0, nullptr}, {4, "took 2 loops"}, {3, "took 2 loops"}, {1, "took 1 loops"}, {9, "took 5 loops"}};
    // The loops line is looked for in the log, so the level is raised here; flags is global and is
    // set back after the loop.
    flags.logLevel = LOG_DEBUG;
    for (const Case& c : cases) {
        SimFaults f;
        f.junkBeforeSync = c.junk;
        sim.setFaults(0, f);
        sim.injectPacket(0, packet(0x33, 8, 8, 8));
        ASSERT_TRUE(link.waitForATN(0, 0x33, 1000, header)) << c.junk;
        EXPECT_EQ(link.getRemainingLength(), 8) << c.junk;
        link.txRx(0, 8, zeros.data(), rx.data());
        EXPECT_EQ(rx[0], 1) << c.junk;
        if (c.loopsLine) {
            EXPECT_NE(log().find(std::string("readHeader ") + c.loopsLine + " to synchronize!"), std::string::npos)
                << c.junk;
        }
    }
    flags.logLevel = LOG_ERROR;
    sim.setFaults(0, SimFaults());
    EXPECT_TRUE(findings().empty()) << findings()[0];
}

TEST_F(CConSpiTest, GivesUpWithoutSyncAfter10000Exchanges)
{
    SimFaults f;
    f.junkBeforeSync = 30000;
    sim.setFaults(0, f);
    sim.injectPacket(0, packet(0x33, 8, 8, 8));
    EXPECT_FALSE(link.waitForATN(0, 0x33, 1000, header));
    EXPECT_NE(log().find("readHeader couldn't synchronize!"), std::string::npos);
    int left = sim.inspect([](RuvoModel& r, TilkaModel&) { return r.junkRemaining(); });
    // Each exchange uses up two junk bytes, so 10000 of them consume 20000 of the 30000.
    EXPECT_EQ(left, 30000 - 2 * 10000);
}

TEST_F(CConSpiTest, TimeoutAndWrongCodeFailAndTheWrongPacketIsPaddedLater)
{
    // No packet was injected, so the wait runs out.
    EXPECT_FALSE(link.waitForATN(0, ATN_DATA_IN_BLOCK, 50, header));
    EXPECT_NE(log().find("waitForATN 03 fail - timeout"), std::string::npos);

    sim.injectPacket(0, packet(0x05, 4, 14, 0));
    EXPECT_FALSE(link.waitForATN(0, ATN_DATA_IN_BLOCK, 1000, header));
    EXPECT_NE(log().find("waitForATN 03, but received 05! Fail!"), std::string::npos);
    // The mismatch does not discard the packet: 14 words give 28 - 8 = 20 bytes still to exchange,
    // and the next poll pads them.
    EXPECT_EQ(link.getRemainingLength(), 20);
    EXPECT_FALSE(link.waitForATN(0, ATN_POLL, 0, header));
    EXPECT_EQ(openOn(0), 0u);
    EXPECT_TRUE(findings().empty()) << findings()[0];
}
