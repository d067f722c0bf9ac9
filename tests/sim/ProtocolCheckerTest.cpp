/*
 * Plays the host side of the chip link by hand and checks what the simulated chips' checker
 * records about each exchange. Each test starts with an empty findings list, then makes one kind
 * of mistake, or none, and searches the findings for the expected text. Where an ST is involved,
 * its command runs asynchronously while the test answers as the host, and the pending result is
 * collected only after the exchange is over.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CConSpi.h"
#include "core/Gpio.h"
#include "platform/Hardware.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/support/TempRoot.h"

namespace {

// A host that gets things wrong on purpose, to see the checker notice.
struct CheckerTest : ::testing::Test {
    TempRoot root;
    CConSpi link;
    SimChips& sim = SimChips::get();
    uint8_t header[8] = {0};
    uint8_t zeros[64] = {0};
    uint8_t rx[64] = {0};

    void SetUp() override
    {
        ASSERT_TRUE(gpio_open());
        sim.setFwInterval(0, 1000000);
        sim.setFwInterval(1, 1000000);
        for (int chip : {0, 1}) {
            ASSERT_TRUE(link.waitForATN(chip, 1, 1000, header));
            link.txRx(chip, 0xFFFF, zeros, rx);
        }
        // Cleared after the packet each chip presented first was taken, so what a test finds comes
        // from its own exchange.
        sim.clearFindings();
    }
    void TearDown() override { gpio_close(); }

    bool found(const std::string& text)
    {
        for (const std::string& f : sim.findings()) {
            if (f.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Reads the ACSI command packet of a command the ST just sent.
    void readCommand()
    {
        ASSERT_TRUE(link.waitForATN(0, ATN_ACSI_CMD, 2000, header));
        link.txRx(0, 14, zeros, rx);
    }
};

}  // namespace

TEST_F(CheckerTest, BytesToAChipWithoutPacket)
{
    uint8_t tx[4] = {1, 2, 3, 4};
    hw::spiChipSelect(1);
    hw::spiTransfer(tx, rx, 4);
    EXPECT_TRUE(found("tilka: 4 bytes clocked while the chip presents no packet"));
}

TEST_F(CheckerTest, PacketLeftShort)
{
    SimPacket p;
    p.atnCode = 0x33;
    p.txWords = 14;
    p.rxWords = 14;
    sim.injectPacket(0, p);
    ASSERT_TRUE(link.waitForATN(0, 0x33, 1000, header));
    // The packet is 14 words, 28 bytes. The header takes 8 and this transfer 5, which leaves the
    // 15 bytes named in the finding.
    link.txRx(0, 5, zeros, rx);
    EXPECT_FALSE(hw::pinRead(24));   // a host that forgets the rest and looks at Tilka
    EXPECT_TRUE(found("ruvo: attention line polled while its packet still has 15 bytes to go (packet left short)"));
}

TEST_F(CheckerTest, MalformedTransferCommandAndWrongBlockMark)
{
    StClient st(3000);
    auto pending = st.sendAsync(StClient::tagged(1, 4, 1));
    readCommand();
    // The finding quotes the first eight of these bytes. The fourth, 0x31, is what differs in kind
    // from the accepted commands 0x30 and 0x20 used below.
    uint8_t bad[10] = {0, 0, 0, 0x31, 0, 0, 4, 0, 0, 0};
    link.txRx(0, 10, bad, rx);
    EXPECT_TRUE(pending.get().timedOut);
    EXPECT_TRUE(found("ruvo: malformed transfer command 0000003100000400"));

    pending = st.sendAsync(StClient::tagged(1, 4, 1));
    readCommand();
    uint8_t xfer[10] = {0, 0, 0, 0x30, 0, 0, 4, 0, 0, 0};
    link.txRx(0, 10, xfer, rx);
    ASSERT_TRUE(link.waitForATN(0, ATN_DATA_IN_BLOCK, 1000, header));
    // The four data bytes follow the two mark bytes. The ST still gets its answer, so the wrong
    // mark shows up only in the findings.
    uint8_t block[8] = {0x00, 0xDB, 1, 2, 3, 4, 0, 0};
    link.txRx(0, 8, block, rx);
    StResult r = pending.get();
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(found("ruvo: wrong block mark 00db in a data block to the ST"));
}

TEST_F(CheckerTest, CorrectHostLeavesNoFinding)
{
    StClient st(3000);
    auto pending = st.sendAsync(StClient::tagged(1, 4, 1), {9, 8});
    readCommand();
    uint8_t xfer[10] = {0, 0, 0, 0x20, 0, 0, 2, 0xFF, 0, 0};
    link.txRx(0, 10, xfer, rx);
    ASSERT_TRUE(link.waitForATN(0, ATN_DATA_OUT_BLOCK, 1000, header));
    link.txRx(0, 6, zeros, rx);
    EXPECT_EQ(rx[2], 9);
    EXPECT_EQ(rx[3], 8);
    ASSERT_TRUE(link.waitForATN(0, ATN_STATUS_REQUEST, 1000, header));
    uint8_t status[8] = {0x00, 0x40, 0x12, 0, 0, 0, 0, 0};
    link.txRx(0, 8, status, rx);
    StResult r = pending.get();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0x12);
    // The message is evaluated only when the expectation fails, so indexing an empty list cannot
    // happen here.
    EXPECT_TRUE(sim.findings().empty()) << sim.findings()[0];
}
