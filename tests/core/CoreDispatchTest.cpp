#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/SharedObjects.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/support/TempRoot.h"

namespace {

// A tagged module that answers function 1 with N bytes (N = CDB byte 5 * 256 + byte 6... see below),
// function 2 by receiving N bytes, function 3 with a status only.
struct EchoModule : IAcsiModule {
    explicit EchoModule(AcsiDataTrans* d) : dt(d) {}
    void processCommand(uint8_t* cdb) override
    {
        calls++;
        lastCdb.assign(cdb, cdb + 8);
        uint32_t n = (uint32_t)(cdb[5] << 8 | cdb[6]);
        dt->clear();
        switch (cdb[4]) {
        case 1:
            for (uint32_t i = 0; i < n; i++) dt->addDataByte((uint8_t)(i * 7 + calls));
            dt->setStatus(0);
            break;
        case 2:
            received.assign(n, 0);
            if (!dt->recvData(received.data(), n)) {
                dt->setStatus(0xEE);
            } else {
                dt->setStatus(0x11);
            }
            break;
        default:
            dt->setStatus(0x42);
            break;
        }
        dt->sendDataAndStatus();
    }
    AcsiDataTrans* dt;
    std::atomic<int> calls{0};
    std::vector<uint8_t> lastCdb;
    std::vector<uint8_t> received;
};

struct CoreDispatch : ::testing::Test {
    TempRoot root;
    CoreLoopRunner runner;
    StClient st;
};

}  // namespace

TEST_F(CoreDispatch, DataInOutAndStatus)
{
    EchoModule mod(runner.core().getDataTrans());
    runner.core().plugModule(MODULE_FLOPPY_SETUP, &mod);
    ASSERT_TRUE(runner.start());

    StResult r = st.send(StClient::tagged(1, MODULE_FLOPPY_SETUP, 1, {0x02, 0x01}));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.dataIn.size(), 513u);
    EXPECT_EQ(r.xfer[3], 0x30);

    std::vector<uint8_t> out(700);
    for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)(i ^ 0x5A);
    r = st.send(StClient::tagged(1, MODULE_FLOPPY_SETUP, 2, {0x02, 0xBC}), out);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0x11);
    EXPECT_EQ(mod.received, out);

    r = st.send(StClient::tagged(1, MODULE_FLOPPY_SETUP, 3));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0x42);
    EXPECT_TRUE(r.dataIn.empty());
    runner.stop();
    EXPECT_TRUE(SimChips::get().findings().empty()) << SimChips::get().findings()[0];
}
