/*
 * Checks which module the core loop hands an ST command to, which lock it holds meanwhile, and how
 * repeated commands are answered. Recorders are plugged in as the modules before the loop starts.
 * A command from the simulated client passes through the core to one recorder, which notes the
 * command and the locks, then replies through the shared AcsiDataTrans with its own tag as status.
 * The test compares those notes with what the client received. Two further tests run the loop
 * without modules and the retry store without a loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/RetryModule.h"
#include "core/SharedObjects.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/support/TempRoot.h"

namespace {

// Probes with trylock: EBUSY means held, which for a default mutex includes the calling thread
// itself. A recursive mutex held by the caller would be locked again and reported as free. A lock
// won by the probe is released at once.
bool heldHere(pthread_mutex_t* m)
{
    if (pthread_mutex_trylock(m) == EBUSY) {
        return true;
    }
    pthread_mutex_unlock(m);
    return false;
}

// Records every call with the locks it found held, and answers with its own tag
// and a reply that changes with each call.
struct Recorder : IScsiTarget {
    Recorder(AcsiDataTrans* d, uint8_t t) : dt(d), tag(t) {}
    void processCommand(uint8_t* command) override
    {
        calls++;
        // Keeps the first 8 bytes, so the command buffer must have at least that many; the table
        // below compares five.
        lastInput.assign(command, command + 8);
        locks.clear();
        // Probed while the command is being handled, so the result shows what the caller holds
        // around processCommand.
        for (pthread_mutex_t* m : watched) locks.push_back(heldHere(m));
        dt->clear();
        if (command[4] == 0x22) {   // function 0x22: take 4 bytes from the ST
            received.assign(4, 0);
            dt->recvData(received.data(), 4);
        } else {
            dt->addDataByte(tag);
            // The call number tells a stored answer from a new run: the first reply of net is 4, 1
            // and the second would be 4, 2.
            dt->addDataByte((uint8_t)calls);
        }
        dt->setStatus(tag);
        dt->sendDataAndStatus();
    }
    void detachAllMedia() override {}
    void updateTranslatedBootMedia() override {}

    AcsiDataTrans* dt;
    uint8_t tag;
    int calls = 0;
    std::vector<uint8_t> lastInput;
    std::vector<pthread_mutex_t*> watched;
    std::vector<bool> locks;
    std::vector<uint8_t> received;
};

// runner must be declared before dt, and dt before the recorders, because each initialiser uses
// the earlier member.
struct CoreDispatch : ::testing::Test {
    TempRoot root;
    CoreLoopRunner runner;
    StClient st;
    AcsiDataTrans* dt = runner.core().getDataTrans();
    pthread_mutex_t tdMutex = PTHREAD_MUTEX_INITIALIZER;
    // Each tag equals the module byte that selects the recorder, except for scsi, which several
    // module bytes lead to.
    Recorder cfg{dt, 1}, td{dt, 3}, net{dt, 4}, floppy{dt, 5}, media{dt, 6}, scsi{dt, 0x20};
    int afterReleaseCalls = 0;
    bool tdMutexFreeAfterRelease = false;

    void SetUp() override
    {
        std::vector<pthread_mutex_t*> all = {&shared.mtxConfigStreams, &tdMutex, &shared.mtxFloppy, &shared.mtxScsi};
        for (Recorder* r : {&cfg, &td, &net, &floppy, &media, &scsi}) r->watched = all;
        CCoreThread& core = runner.core();
        core.plugModule(MODULE_CONFIG_STREAM, &cfg);
        // Runs after a translated disk command. Probing the mutex here shows whether the core has
        // already let go of it.
        core.plugTranslatedDisk(&td, &tdMutex, [this] {
            afterReleaseCalls++;
            tdMutexFreeAfterRelease = !heldHere(&tdMutex);
        });
        core.plugModule(MODULE_NET_ADAPTER, &net);
        core.plugModule(MODULE_FLOPPY_SETUP, &floppy);
        core.plugModule(MODULE_MEDIA_STREAMING, &media);
        core.plugScsiTarget(&scsi);
        ASSERT_TRUE(runner.start());
    }
    void TearDown() override { runner.stop(); }
    std::vector<std::string> findings() { return SimChips::get().findings(); }
};

}  // namespace

// Module bytes 1, 3, 4, 5 and 6 each pick their own recorder, of which net and media run with none
// of the four locks. Bytes 0, 2, 7 and 0x7F, as well as commands without the QV tag, go to the
// SCSI target under its lock. The first input byte carries the ID in its top three bits: for ID 1,
// command 0x08 arrives as 0x28.
TEST_F(CoreDispatch, ModuleByteChoosesTheModuleAndItsLock)
{
    using V = std::vector<uint8_t>;
    // Locks in the order: config streams, translated disk, floppy, SCSI.
    struct Case {
        V command;
        Recorder* target;
        std::vector<bool> locks;
        V input;   // first bytes the target sees
    } cases[] = {
        {StClient::tagged(1, 1, 0x10), &cfg, {true, false, false, false}, {0x20, 'Q', 'V', 1, 0x10}},
        {StClient::tagged(1, 3, 0x11), &td, {false, true, false, false}, {0x20, 'Q', 'V', 3, 0x11}},
        {StClient::tagged(1, 4, 0x12), &net, {false, false, false, false}, {0x20, 'Q', 'V', 4, 0x12}},
        {StClient::tagged(1, 5, 0x13), &floppy, {false, false, true, false}, {0x20, 'Q', 'V', 5, 0x13}},
        {StClient::tagged(1, 6, 0x14), &media, {false, false, false, false}, {0x20, 'Q', 'V', 6, 0x14}},
        {StClient::tagged(1, 5, 0x15, {}, false, true), &floppy, {false, false, true, false}, {0, 'Q', 'V', 5, 0x15}},
        {StClient::tagged(1, 2, 0x16), &scsi, {false, false, false, true}, {0x20, 'Q', 'V', 2, 0x16}},
        {StClient::tagged(1, 0, 0x17), &scsi, {false, false, false, true}, {0x20, 'Q', 'V', 0, 0x17}},
        {StClient::tagged(1, 7, 0x18), &scsi, {false, false, false, true}, {0x20, 'Q', 'V', 7, 0x18}},
        {StClient::tagged(1, 0x7F, 0x19), &scsi, {false, false, false, true}, {0x20, 'Q', 'V', 0x7F, 0x19}},
        {StClient::cmd6(1, 0x08, {0, 0, 1, 1, 0}), &scsi, {false, false, false, true}, {0x28, 0, 0, 1, 1}},
        {StClient::icd(1, {0x28, 0, 0, 0, 0, 1}), &scsi, {false, false, false, true}, {0x3F, 0x28, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The floppy recorder serves two rows and scsi six, so the count is compared with its
        // value before this row.
        int before = c.target->calls;
        StResult r = st.send(c.command);
        ASSERT_FALSE(r.timedOut) << (int)c.command[3];
        EXPECT_EQ(c.target->calls, before + 1) << (int)c.command[3];
        EXPECT_EQ(r.status, c.target->tag);
        EXPECT_EQ(c.target->locks, c.locks) << (int)c.target->tag;
        EXPECT_EQ(V(c.target->lastInput.begin(), c.target->lastInput.begin() + (long)c.input.size()), c.input);
    }
    // One row goes to the translated disk, so its callback must have run exactly once.
    EXPECT_EQ(afterReleaseCalls, 1);
    EXPECT_TRUE(tdMutexFreeAfterRelease);
    runner.stop();
    EXPECT_TRUE(findings().empty()) << findings()[0];
}

TEST_F(CoreDispatch, DisabledIdGetsStatus2AndNothingElse)
{
    StResult r = st.send(StClient::tagged(5, MODULE_NET_ADAPTER, 0x10));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.dataIn.empty());
    // Bytes 4 to 6 hold a count of 0 and byte 7 the status 2.
    const uint8_t xfer[10] = {0, 0, 0, 0x30, 0, 0, 0, 2, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(r.xfer, r.xfer + 10), std::vector<uint8_t>(xfer, xfer + 10));
    EXPECT_EQ(net.calls, 0);
    EXPECT_EQ(scsi.calls, 0);
}

TEST_F(CoreDispatch, RetryIsAnsweredFromTheCopyOrRunAgain)
{
    // The retry flag travels in the module byte; the last check on lastInput shows that the module
    // gets that byte without it.
    auto cmd = [](uint8_t function, bool retry, uint8_t param = 0) {
        return StClient::tagged(1, MODULE_NET_ADAPTER, function, {param}, retry);
    };
    StResult first = st.send(cmd(0x10, false));
    ASSERT_FALSE(first.timedOut);
    ASSERT_EQ(net.calls, 1);

    // Same command with the retry bit: the stored answer, the module is not called.
    StResult again = st.send(cmd(0x10, true));
    EXPECT_EQ(again.dataIn, first.dataIn);
    EXPECT_EQ(again.status, first.status);
    EXPECT_EQ(net.calls, 1);

    // A command for a disabled ID in between does not replace the copy.
    EXPECT_EQ(st.send(StClient::tagged(6, MODULE_NET_ADAPTER, 0x10)).status, 2);
    again = st.send(cmd(0x10, true));
    EXPECT_EQ(again.dataIn, first.dataIn);
    // Status 4 is the tag of net, so the status 2 sent for the disabled ID did not overwrite the
    // stored answer.
    EXPECT_EQ(again.status, 4);
    EXPECT_EQ(net.calls, 1);

    // A retry of a different command runs it.
    StResult other = st.send(cmd(0x10, true, 0x01));
    EXPECT_EQ(net.calls, 2);
    EXPECT_NE(other.dataIn, first.dataIn);

    // A retry of a command that took data from the ST runs it again with the new data.
    st.send(cmd(0x22, false), {1, 2, 3, 4});
    EXPECT_EQ(net.calls, 3);
    StResult rerun = st.send(cmd(0x22, true), {5, 6, 7, 8});
    ASSERT_FALSE(rerun.timedOut);
    EXPECT_EQ(net.calls, 4);
    // The stored copy keeps no data taken from the ST, so the repeat has to fetch it again.
    // Sending different bytes shows that the second set arrived.
    EXPECT_EQ(net.received, (std::vector<uint8_t>{5, 6, 7, 8}));
    EXPECT_EQ(net.lastInput[3], MODULE_NET_ADAPTER) << "the module sees the retry bit cleared";
    runner.stop();
    EXPECT_TRUE(findings().empty()) << findings()[0];
}

// No other target steps in for a missing one: both commands run into the client's short timeout.
TEST(CoreDispatchUnplugged, CommandsToMissingModulesGetNoAnswer)
{
    TempRoot root;
    CoreLoopRunner runner;
    ASSERT_TRUE(runner.start());
    StClient quick(300);
    EXPECT_TRUE(quick.send(StClient::tagged(1, MODULE_TRANSLATED_DISK, 1)).timedOut);
    EXPECT_TRUE(quick.send(StClient::cmd6(1, 0x08)).timedOut);
    // The loop is still serving the chips.
    uint32_t before = SimChips::get().inspect([](RuvoModel& r, TilkaModel&) { return r.fwExchanges; });
    // A count that grows beyond before proves a new exchange after the two unanswered commands, so
    // they did not block the loop.
    EXPECT_TRUE(SimChips::get().waitFor([before](RuvoModel& r, TilkaModel&) { return r.fwExchanges > (int)before; }, 3000));
}

// A plain command is compared over bytes 0 to 5, so changes in byte 6 or 13 go unnoticed while
// byte 5 counts. An ICD command is compared over bytes 0 to 10, so byte 10 counts and byte 11 does
// not.
TEST(RetryModuleCompare, NonIcdComparesSixBytesIcdEleven)
{
    RetryModule rm;
    EXPECT_EQ(rm.getDataDirection(), 0);
    uint8_t stored[14] = {0x20, 'Q', 'V', 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // This one copy is compared both ways, so it must hold at least eleven bytes.
    rm.makeCopyOfCommand(stored, false, 0, 'Q', 'V', 4);
    struct Case {
        int changedByte;
        bool isIcd;
        bool same;
    } cases[] = {{6, false, true}, {13, false, true}, {5, false, false}, {10, true, false}, {11, true, true}};
    for (const Case& c : cases) {
        uint8_t probe[14];
        memcpy(probe, stored, 14);
        // Flipping every bit makes the byte differ whatever its value was.
        probe[c.changedByte] ^= 0xFF;
        EXPECT_EQ(rm.isThisRetryOfLastCommand(probe, c.isIcd), c.same) << c.changedByte << " icd " << c.isIcd;
    }
    uint8_t data[3] = {1, 2, 3};
    rm.copyDataAndStatus(2, 3, data, true, 7);   // data from the ST: only the direction and status are kept
    int dir;
    uint32_t count;
    // Starts as zeros, so out[0] would become 1 if the data had been stored and restored.
    uint8_t out[3] = {0};
    bool set;
    uint8_t status;
    rm.restoreDataAndStatus(dir, count, out, set, status);
    EXPECT_EQ(dir, 2);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(out[0], 0);
}
