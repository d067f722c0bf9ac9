/*
 * Runs the core loop against simulated chips that misbehave and checks that commands still reach a
 * module and come back. The fixture plugs in a module that answers with four fixed bytes, starts
 * the loop and sets both chips' firmware interval to 30, so exchanges follow quickly. Each test
 * injects faults into one chip, looks at how the loop copes, and puts the default faults back
 * before it goes on.
 */
#include <gtest/gtest.h>

#include <string>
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

struct ReplyModule : IAcsiModule {
    explicit ReplyModule(AcsiDataTrans* d) : dt(d) {}
    void processCommand(uint8_t*) override
    {
        dt->clear();
        dt->addDataBfr("abcd", 4, false);
        dt->setStatus(0);
        // The clock is read around the send alone, so lastMs tells how long the loop was held
        // there by the chip.
        uint32_t t0 = Utils::getCurrentMs();
        dt->sendDataAndStatus();
        lastMs = Utils::getCurrentMs() - t0;
    }
    AcsiDataTrans* dt;
    uint32_t lastMs = 0;
};

struct CoreFaults : ::testing::Test {
    TempRoot root;
    CoreLoopRunner runner;
    ReplyModule mod{runner.core().getDataTrans()};
    SimChips& sim = SimChips::get();

    void SetUp() override
    {
        runner.core().plugModule(MODULE_NET_ADAPTER, &mod);
        ASSERT_TRUE(runner.start());
        sim.setFwInterval(0, 30);
        sim.setFwInterval(1, 30);
    }
    // The loop may still be returning from the module when the ST has its answer.
    void TearDown() override { runner.stop(); }
    bool commandWorks()
    {
        StResult r = StClient().send(StClient::tagged(1, MODULE_NET_ADAPTER, 1));
        return !r.timedOut && r.dataIn == std::vector<uint8_t>{'a', 'b', 'c', 'd'};
    }
    std::string log() { return root.readFile("/var/log/qv.log"); }
    int ruvoExchanges() { return sim.inspect([](RuvoModel& r, TilkaModel&) { return r.fwExchanges; }); }
};

}  // namespace

TEST_F(CoreFaults, LoopSurvivesJunkOversizeAndUnknownCodes)
{
    struct Case {
        int chip;
        SimFaults faults;
        const char* logLine;
    };
    SimFaults junkEven, junkOdd, oversize, unknown;
    junkEven.junkBeforeSync = 6;
    junkOdd.junkBeforeSync = 7;
    oversize.oversizeRxWords = 0x0402;
    unknown.unknownAtnCode = 0x77;
    Case cases[] = {
        {0, junkEven, nullptr},
        {1, junkOdd, nullptr},
        {0, oversize, "applyTxRxLimits - TX/RX limits for RUVO are probably wrong! Fix this!"},
        {1, unknown, "CCoreThread received weird ATN code 77 waitForATN()"},
        {0, unknown, "CCoreThread received weird ATN code 77 waitForATN()"},
    };
    for (const Case& c : cases) {
        sim.clearFindings();
        sim.setFaults(c.chip, c.faults);
        // Counted once the faults are in place: three further Ruvo exchanges show that the loop
        // keeps running with them before a command is tried.
        int before = ruvoExchanges();
        ASSERT_TRUE(sim.waitFor([before](RuvoModel& r, TilkaModel&) { return r.fwExchanges >= before + 3; }, 3000));
        EXPECT_TRUE(commandWorks());
        sim.setFaults(c.chip, SimFaults());
        if (c.logLine) {
            EXPECT_NE(log().find(c.logLine), std::string::npos) << c.logLine;
        }
        // The streamed part is evaluated only when the assertion fails, so findings()[0] is not
        // read from an empty vector.
        EXPECT_TRUE(sim.findings().empty()) << sim.findings()[0];
    }
}

TEST_F(CoreFaults, ChipThatNeverAsksForTheDataEndsTheCommand)
{
    SimFaults never;
    never.neverAnswer = true;
    sim.setFaults(0, never);
    StClient quick(1500);
    EXPECT_TRUE(quick.send(StClient::tagged(1, MODULE_NET_ADAPTER, 1)).timedOut);
    // The send has to give up by itself after at least a second but before the client's 1500, or a
    // single dead command would hold the loop for good.
    EXPECT_GE(mod.lastMs, 1000u);
    EXPECT_LT(mod.lastMs, 1500u);
    sim.setFaults(0, SimFaults());
    EXPECT_TRUE(commandWorks());
}
