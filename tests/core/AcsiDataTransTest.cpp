/*
 * Exercises the transfer buffer first alone, then across the simulated chip link. The stand-alone
 * tests read results back from the buffer or from a pipe. The fixture tests plug a lambda in as
 * the network adapter module and let a simulated ST client send a command; the lambda runs a
 * transfer on the core's AcsiDataTrans, and the client reports data, block sizes and status.
 * Lambdas and test bodies share captured locals, so a test changes them between commands and reads
 * them after the client has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <unistd.h>
#include <vector>

#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/Utils.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/support/TempRoot.h"

namespace {

// Byte i is i * 13 + seed modulo 256, so pattern(20, 1) begins 1, 14, 27. The values repeat after
// 256 bytes, because 13 is odd.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 13 + seed);
    return v;
}

// A module whose handler is the test's lambda.
struct LambdaModule : IAcsiModule {
    // Must be set before a command arrives, since calling an empty std::function throws.
    std::function<void(uint8_t*)> handler;
    void processCommand(uint8_t* cdb) override { handler(cdb); }
};

// Member order matters: runner must be built before dt, whose initialiser asks the runner's core
// for its transfer object.
struct TransferTest : ::testing::Test {
    TempRoot root;
    CoreLoopRunner runner;
    LambdaModule mod;
    AcsiDataTrans* dt = runner.core().getDataTrans();
    StClient st;

    void SetUp() override
    {
        runner.core().plugModule(MODULE_NET_ADAPTER, &mod);
        ASSERT_TRUE(runner.start());
    }
    // Also runs after a failed start and after tests that stopped the loop themselves, so stop()
    // must bear a second call.
    void TearDown() override { runner.stop(); }
    StResult call(std::vector<uint8_t> out = {}) { return st.send(StClient::tagged(1, MODULE_NET_ADAPTER, 1), out); }
    std::vector<std::string> findings() { return SimChips::get().findings(); }
};

}  // namespace

// The 20 bytes are padded to 32, the next multiple of 16, and padding again at 32 adds nothing.
// Word, dword and "AB" then take 2 + 4 + 2 bytes, filling 32 to 39, and zeros follow up to 48.
TEST(AcsiDataTransBuffer, AddersPadAndKeepBigEndian)
{
    AcsiDataTrans dt;
    dt.addDataBfr(pattern(20, 1).data(), 20, true);
    EXPECT_EQ(dt.getCount(), 32u);
    dt.padDataToMul16();
    EXPECT_EQ(dt.getCount(), 32u);
    dt.addDataWord(0x1234);
    dt.addDataDword(0xA1B2C3D4);
    dt.addDataCString("AB", false);
    dt.padDataToCount(48);
    const uint8_t expect[] = {0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 'A', 'B', 0};
    EXPECT_EQ(std::vector<uint8_t>(dt.getBuffer() + 32, dt.getBuffer() + 41), std::vector<uint8_t>(expect, expect + 9));
    EXPECT_EQ(dt.getCount(), 48u);
    EXPECT_EQ(dt.getBuffer()[47], 0);

    // A full buffer takes nothing more rather than writing past its end.
    dt.clear();
    // Fills the buffer exactly, so the dword has no room and an unchanged count shows it was
    // refused.
    dt.padDataToCount(AcsiDataTrans::kBufferSize);
    dt.addDataDword(1);
    EXPECT_EQ(dt.getCount(), AcsiDataTrans::kBufferSize);
}

// A pipe serves as the FIFO. The replies are a few bytes long and fit into the pipe's own buffer,
// so one thread can write first and read afterwards. The count is expected low byte first, as on a
// little-endian host.
TEST(AcsiDataTransFifo, RepliesAreFramedWithTheirCount)
{
    struct Case {
        std::vector<uint8_t> data;
        bool fromSt;
        std::vector<uint8_t> expected;
    } cases[] = {
        {{}, false, {1, 0, 0}},                  // empty reply: count 1, one zero byte
        {{7, 8, 9}, false, {3, 0, 7, 8, 9}},     // u16 count, host order
        {{7, 8, 9}, true, {}},                   // data from the ST: nothing written
    };
    for (const Case& c : cases) {
        AcsiDataTrans dt;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        if (c.fromSt) {
            uint8_t sink[3];
            dt.recvData(sink, 3);   // no chip link: fails, but the direction is set
        }
        dt.addDataBfr(c.data.data(), (int)c.data.size(), false);
        dt.sendDataToFd(fds[1]);
        // The write end must be closed before reading: when nothing was written, read() would
        // block for as long as a writer is open. Now it returns 0 and got becomes empty.
        close(fds[1]);
        // Longer than the longest expected reply of 5 bytes, so surplus output would show up as a
        // difference.
        std::vector<uint8_t> got(16);
        ssize_t n = read(fds[0], got.data(), got.size());
        close(fds[0]);
        got.resize(n > 0 ? (size_t)n : 0);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(dt.getCount(), 0u);
    }
}

TEST_F(TransferTest, WholeExchangesOfTheFourKinds)
{
    std::vector<uint8_t> reply = pattern(513, 3);
    std::vector<uint8_t> fromSt = pattern(1030, 9);
    std::vector<uint8_t> received;
    int kind = 0;
    mod.handler = [&](uint8_t*) {
        dt->clear();
        switch (kind) {
        case 0:   // reply with data
            dt->addDataBfr(reply.data(), (int)reply.size(), false);
            dt->setStatus(0x00);
            dt->sendDataAndStatus();
            break;
        case 1:   // status only
            dt->setStatus(0x37);
            dt->sendDataAndStatus();
            break;
        case 2:   // data from the ST
            received.assign(fromSt.size(), 0);
            // The result of recvData becomes the status, so a failed receive reaches the client as
            // 0xEE.
            dt->setStatus(dt->recvData(received.data(), (uint32_t)received.size()) ? 0x01 : 0xEE);
            dt->sendDataAndStatus();
            break;
        case 3:   // streamed read with a status packet
            // The two blocks of 512 below add up to the 1024 announced here. The transfer is
            // announced with code 0x50, and the status 0x05 follows in a packet of its own.
            dt->sendData_start(1024, 0, false);
            dt->sendData_transferBlock(reply.data(), 512);
            dt->sendData_transferBlock(reply.data(), 512);
            dt->sendStatusAfterWrite(0x05);
            break;
        }
    };

    StResult r = call();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.dataIn, reply);
    EXPECT_EQ(r.blocks, (std::vector<uint32_t>{512, 2}));   // 1 byte + 1 filler for the odd count
    // Byte 3 is the command code, bytes 4 to 6 the count with the high byte first (0x000201 is
    // 513), and byte 7 the status.
    const uint8_t xfer513[10] = {0, 0, 0, 0x30, 0x00, 0x02, 0x01, 0x00, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(r.xfer, r.xfer + 10), std::vector<uint8_t>(xfer513, xfer513 + 10));

    kind = 1;
    r = call();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0x37);
    EXPECT_TRUE(r.dataIn.empty());
    EXPECT_TRUE(r.blocks.empty());
    EXPECT_EQ(r.xfer[3], 0x30);
    EXPECT_EQ(Utils::get24bits(r.xfer + 4), 0u);

    kind = 2;
    r = call(fromSt);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0x01);
    EXPECT_TRUE(r.statusPacket);
    EXPECT_EQ(received, fromSt);
    EXPECT_EQ(r.blocks, (std::vector<uint32_t>{512, 512, 6}));
    EXPECT_EQ(r.xfer[3], 0x20);
    // The status is not known yet when the data is requested, so its byte holds 0xFF and the real
    // one comes later in a status packet.
    EXPECT_EQ(r.xfer[7], 0xFF);

    kind = 3;
    r = call();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.xfer[3], 0x50);
    EXPECT_EQ(r.dataIn.size(), 1024u);
    EXPECT_TRUE(r.statusPacket);
    EXPECT_EQ(r.status, 0x05);

    runner.stop();
    // The text after << is evaluated only when the check fails, so findings()[0] does not index an
    // empty list.
    EXPECT_TRUE(findings().empty()) << findings()[0];
}

// The target holds exactly 7 bytes, so a filler for the odd count must not be stored in it.
TEST_F(TransferTest, OddCountFromTheStArrivesWhole)
{
    std::vector<uint8_t> fromSt = pattern(7, 4), received(7);
    mod.handler = [&](uint8_t*) {
        dt->clear();
        dt->setStatus(dt->recvData(received.data(), 7) ? 0 : 0xEE);
        dt->sendDataAndStatus();
    };
    StResult r = call(fromSt);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received, fromSt);
    runner.stop();
    EXPECT_EQ(root.readFile("/var/log/qv.log").find("Fix this!"), std::string::npos);
    EXPECT_TRUE(findings().empty()) << findings()[0];
}

TEST_F(TransferTest, NothingIsSentForNoDataNoStatusOrOversizedTransfers)
{
    bool startResult = true;
    int kind = 0;
    mod.handler = [&](uint8_t*) {
        dt->clear();
        if (kind == 0) {
            dt->sendDataAndStatus();   // handler added nothing and set no status
            return;
        }
        // 0x1000000 is one more than a 24-bit count can hold. The refused start must leave the
        // object usable, because the status set next still has to go out.
        startResult = dt->sendData_start(0x1000000, 0, true);
        dt->setStatus(0x09);
        dt->sendDataAndStatus();
    };
    StClient quick(400);
    StResult r = quick.send(StClient::tagged(1, MODULE_NET_ADAPTER, 1));
    EXPECT_TRUE(r.timedOut);

    kind = 1;
    r = call();
    EXPECT_FALSE(startResult);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0x09);   // only the status went out; the 16 MB command never did
    EXPECT_EQ(Utils::get24bits(r.xfer + 4), 0u);
    EXPECT_NE(root.readFile("/var/log/qv.log").find("AcsiDataTrans::sendData_start -- trying to send more than 16 MB, fail"),
              std::string::npos);
}

TEST_F(TransferTest, ChipThatAsksTooLateEndsTheTransferAfter1000ms)
{
    struct Case {
        int kind;   // 0 data to the ST, 1 data from the ST, 2 status after data from the ST
    } cases[] = {{0}, {1}, {2}};
    for (const Case& c : cases) {
        bool result = true;
        uint32_t took = 0;
        mod.handler = [&](uint8_t*) {
            dt->clear();
            uint8_t buf[600] = {0};
            uint32_t t0 = Utils::getCurrentMs();
            if (c.kind == 0) {
                dt->sendData_start(600, 0, true);
                result = dt->sendData_transferBlock(buf, 600);
            } else if (c.kind == 1) {
                dt->recvData_start(600);
                result = dt->recvData_transferBlock(buf, 600);
            } else {
                // With no data to receive, the wait for the status is the one left to time out.
                dt->recvData_start(0);
                dt->sendStatusAfterWrite(0);
                // Failure is judged by what the call leaves behind: an empty buffer and the
                // direction back at TRANSFER_TO_ST.
                result = dt->getCount() == 0 && dt->getDataDirection() == TRANSFER_TO_ST;
            }
            took = Utils::getCurrentMs() - t0;
        };
        SimFaults f;
        // The chip answers after 1300 ms but the wait ends after 1000 ms, hence the bounds below:
        // at least 1000 shows a full wait, under 1300 that the late answer was not awaited.
        f.answerDelayMs = 1300;
        SimChips::get().setFaults(0, f);
        StClient quick(1500);
        quick.send(StClient::tagged(1, MODULE_NET_ADAPTER, 1), std::vector<uint8_t>(600, 1));
        // The simulated chips are one shared instance, so the delay is taken back right after the
        // send.
        SimChips::get().setFaults(0, SimFaults());
        if (c.kind < 2) {
            EXPECT_FALSE(result) << c.kind;
        } else {
            EXPECT_TRUE(result) << "the buffered reply is dropped";
        }
        EXPECT_GE(took, 1000u) << c.kind;
        EXPECT_LT(took, 1300u) << c.kind;
    }
    // Each pass waits for a different code, so the log gathered over all three must name 03, 04
    // and 05.
    EXPECT_NE(root.readFile("/var/log/qv.log").find("waitForATN 03 fail - timeout"), std::string::npos);
    EXPECT_NE(root.readFile("/var/log/qv.log").find("waitForATN 04 fail - timeout"), std::string::npos);
    EXPECT_NE(root.readFile("/var/log/qv.log").find("waitForATN 05 fail - timeout"), std::string::npos);
}
