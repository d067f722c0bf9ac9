/*
 * Drives the core loop through simulated chips and an ST client, and checks its request handling
 * and its watch over chips that fall silent. Tests plug small modules into the core, request
 * tracks, write sectors or silence a chip, and judge the loop by what comes back, by the reset
 * times, by the log and by its exit. Since the loop runs beside the test, plain results are read
 * after a later request was served or after the loop was stopped. The last tests need no loop:
 * they check the load calculation and the order in which settings users are reloaded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/CommandLineFlags.h"
#include "core/LiveStatus.h"
#include "core/LoadTracker.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "core/Utils.h"
#include "sim/CoreLoopRunner.h"
#include "sim/MfmSectorWriter.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/support/TempRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads a written-sector pulse stream the way the floppy controller's data
// separator would: sync on three A1 marks, then codes to bits.
bool decodeSector(const uint8_t* data, size_t count, Bytes& out)
{
    // Each byte holds four 2-bit codes, highest pair first. A zero pair is padding and is skipped,
    // so 0x1B (00 01 10 11) yields 1, 2, 3.
    std::vector<int> codes;
    for (size_t i = 0; i < count; i++) {
        for (int s = 6; s >= 0; s -= 2) {
            int c = (data[i] >> s) & 3;
            if (c) codes.push_back(c);
        }
    }
    // The window keeps the last 14 codes in 28 bits. The constant is 3 2 3 2 1 3 2 3 2 1 3 2 3 2,
    // the pulse distances inside three A1 marks with their missing clock, where codes 1, 2 and 3
    // mean 2, 3 and 4 bit cells.
    uint32_t window = 0;
    size_t pos = 0;
    for (; pos < codes.size(); pos++) {
        window = ((window << 2) | (uint32_t)codes[pos]) & 0x0FFFFFFF;
        if (window == 0x0EE7B9EE) break;
    }
    if (pos >= codes.size()) return false;
    pos++;
    Bytes bytes;
    int bits = 0;
    uint8_t cur = 0;
    // Tells whether the last pulse was a clock between two zeros and not a data bit of 1. It
    // starts false because the sync ends on the final 1 of A1.
    bool afterClock = false;
    auto push = [&](int bit) {
        cur = (uint8_t)((cur << 1) | bit);
        if (++bits == 8) {
            bytes.push_back(cur);
            bits = 0;
            cur = 0;
        }
    };
    for (; pos < codes.size() && bytes.size() < 515; pos++) {
        int c = codes[pos];
        // The same distance means other bits depending on where the last pulse stood. After a 1,
        // the codes 2, 1, 2 give 0, then 0, then 0 and 1: the first lands on a clock, the second
        // on the next clock, and the third on a data bit again.
        if (!afterClock) {
            if (c == 1) push(1);
            else if (c == 2) { push(0); afterClock = true; }
            else { push(0); push(1); }
        } else {
            if (c == 1) push(0);
            else if (c == 2) { push(0); push(1); afterClock = false; }
            else { push(0); push(0); }
        }
    }
    // 515 bytes are one data mark, 512 data bytes and two CRC bytes; a stream that ends early is
    // refused.
    if (bytes.size() < 515 || bytes[0] != 0xFB) return false;
    // The CRC also covers the three sync marks, which are not in bytes, and then the mark and the
    // data, 513 bytes together. The stored CRC has its high byte first. The data is handed out
    // even when the CRC does not match, so callers must look at the result.
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < 3; i++) crc = MfmSectorWriter::crc16(crc, 0xA1);
    for (int i = 0; i < 513; i++) crc = MfmSectorWriter::crc16(crc, bytes[(size_t)i]);
    out.assign(bytes.begin() + 1, bytes.begin() + 513);
    return crc == (uint16_t)((bytes[513] << 8) | bytes[514]);
}

// The loop is not started here, so that a test can set flags, faults and modules first.
struct CoreLoop : ::testing::Test {
    TempRoot root;
    StubSlots slots;
    StubSink sink;
    CoreLoopRunner runner;
    SimChips& sim = SimChips::get();
    // Filled by the loop through the beeper hook and without a lock, so it may be read only after
    // the runner was stopped.
    std::vector<int> seeks;

    void SetUp() override
    {
        shared.imageSilo = &slots;
        runner.core().setWrittenSectorSink(&sink);
        CCoreThread::Hooks h;
        h.beeperFloppySeek = [this](int clicks) { seeks.push_back(clicks); };
        runner.core().setHooks(h);
    }
    void TearDown() override
    {
        // Stopped before the slots are taken away from the shared state, because the loop still
        // reads them.
        runner.stop();
        shared.imageSilo = nullptr;
        flags.noTilka = false;
        flags.noReset = false;
    }
    std::vector<std::string> findings() { return sim.findings(); }
};

struct StatusModule : IAcsiModule {
    explicit StatusModule(AcsiDataTrans* d) : dt(d) {}
    void processCommand(uint8_t*) override
    {
        dt->clear();
        dt->addDataByte(0x11);
        dt->setStatus(0);
        dt->sendDataAndStatus();
    }
    AcsiDataTrans* dt;
};

}  // namespace

TEST_F(CoreLoop, LiveStatusFollowsTheRequests)
{
    StatusModule mod(runner.core().getDataTrans());
    runner.core().plugModule(MODULE_NET_ADAPTER, &mod);
    ASSERT_TRUE(runner.start());
    EXPECT_EQ(liveStatus.ruvoChip.code, ALIVE_FW_INFO);
    EXPECT_EQ(liveStatus.tilkaChip.code, ALIVE_FW_INFO);

    ASSERT_FALSE(StClient().send(StClient::tagged(1, MODULE_NET_ADAPTER, 1)).timedOut);
    EXPECT_EQ(liveStatus.hddInterface.code, ALIVE_RW);
    // A firmware exchange can slip in between the command and this check, so both codes are right.
    EXPECT_TRUE(liveStatus.ruvoChip.code == ALIVE_CMD || liveStatus.ruvoChip.code == ALIVE_FW_INFO);

    Bytes track;
    ASSERT_TRUE(sim.tilkaTrack(0, 3, track));
    EXPECT_EQ(liveStatus.floppyInterface.code, ALIVE_READ);
    Bytes data(512, 0x5A);
    ASSERT_TRUE(sim.tilkaWrite(0, 3, 1, data.data()));
    EXPECT_EQ(liveStatus.floppyInterface.code, ALIVE_WRITE);
    EXPECT_LE(Utils::getCurrentMs() - liveStatus.floppyInterface.time, 1000u);
    runner.stop();
}

TEST_F(CoreLoop, TrackRequestsGetTheEncodedOrTheEmptyTrack)
{
    ASSERT_TRUE(runner.start());
    struct Case {
        // The valid range is sides 0 and 1 with tracks 0 to 79, so track 80 and side 2 are the
        // first values outside it.
        int side, track;
        bool inRange;
    } cases[] = {{1, 5, true}, {0, 79, true}, {0, 85, false}, {0, 80, false}, {2, 3, false}};
    for (const Case& c : cases) {
        Bytes got;
        ASSERT_TRUE(sim.tilkaTrack(c.side, c.track, got)) << c.track;
        ASSERT_EQ(got.size(), 13790u);
        if (c.inRange) {
            EXPECT_EQ(got[0], StubSlots::patternByte(c.track, c.side, 0));
            EXPECT_EQ(got[13789], StubSlots::patternByte(c.track, c.side, 13789));
        } else {
            // An invalid request is still answered with a track of full length, filled with 0x4E,
            // so Tilka is not left waiting.
            EXPECT_EQ(got, Bytes(13790, 0x4E)) << c.track;
        }
    }
    EXPECT_NE(root.readFile("/var/log/qv.log").find("Side / Track out of range, returning empty track. Tilka wants: [track 85, side 0]"),
              std::string::npos);
    runner.stop();
    // Each seek is the distance from the track asked for before, starting at 0: 5, then 79 - 5 =
    // 74, 85 - 79 = 6, 85 - 80 = 5 and 80 - 3 = 77. Requests out of range move the head as well.
    EXPECT_EQ(seeks, (std::vector<int>{5, 74, 6, 5, 77}));
    EXPECT_TRUE(findings().empty()) << findings()[0];
}

TEST_F(CoreLoop, WrittenSectorsReachTheEncoderUnlessWriteProtected)
{
    ASSERT_TRUE(runner.start());
    Bytes data(512);
    // The factor is odd, so 256 bytes pass before a value repeats; shifted or swapped data would
    // show up in the comparison.
    for (int i = 0; i < 512; i++) data[(size_t)i] = (uint8_t)(i * 31 + 7);
    // A following track request is served only after the sector was handed on.
    std::vector<uint8_t> track;
    ASSERT_TRUE(sim.tilkaWrite(1, 42, 7, data.data()));
    ASSERT_TRUE(sim.tilkaTrack(0, 0, track));
    ASSERT_EQ(sink.count(), 1u);
    StubSink::Record rec = sink.records[0];
    EXPECT_EQ(rec.track, 42);
    EXPECT_EQ(rec.side, 1);
    EXPECT_EQ(rec.sector, 7);
    ASSERT_GE(rec.bytes.size(), 2u);
    // The record begins with two bytes of position, here 0xAA for side 1 and track 42, then the
    // sector number. The pulse stream starts behind them, which is why decoding skips two bytes.
    EXPECT_EQ(rec.bytes[0], 0x80 | 42);
    EXPECT_EQ(rec.bytes[1], 7);
    Bytes decoded;
    EXPECT_TRUE(decodeSector(rec.bytes.data() + 2, rec.bytes.size() - 2, decoded));
    EXPECT_EQ(decoded, data);

    Settings().setBool("FLOPPYCONF_WRITEPROTECTED", true);
    runner.core().reloadSettings(SETTINGSUSER_FLOPPY_CONFIG);
    // The write itself is still accepted from the chip. The track request after it proves that the
    // loop has dealt with the sector, so an unchanged count means it was dropped and is not merely
    // late.
    ASSERT_TRUE(sim.tilkaWrite(0, 1, 1, data.data()));
    ASSERT_TRUE(sim.tilkaTrack(0, 0, track));
    EXPECT_EQ(sink.count(), 1u) << "dropped while write protected";
    runner.stop();
    EXPECT_TRUE(findings().empty()) << findings()[0];
}

// Commands and track requests are signs of life too: a long copy on one chip
// and a busy floppy on the other keep both alive, none is reset, nothing is lost,
// even when their firmware reports stay away meanwhile (as a busy chip's do).
TEST_F(CoreLoop, ChipsThatKeepTalkingStayAlive)
{
    StatusModule mod(runner.core().getDataTrans());
    runner.core().plugModule(MODULE_NET_ADAPTER, &mod);
    ASSERT_TRUE(runner.start());
    // With an interval longer than the whole test, firmware exchanges cannot count as the sign of
    // life; only the commands and track requests are left for that. It is changed after the start,
    // which has both chips reporting.
    sim.setFwInterval(0, 60000);
    sim.setFwInterval(1, 60000);
    // The start-up pulses are in these lists already, so the sizes are kept and compared with
    // those at the end.
    size_t ruvoResets = sim.resetTimes(0).size();
    size_t tilkaResets = sim.resetTimes(1).size();

    // Longer than a chip may stay silent before it counts as dead and is reset.
    uint32_t end = Utils::getEndTime(5000);
    std::atomic<int> tracksLost{0};
    std::thread floppy([&] {
        Bytes track;
        while (!Utils::isPast(end)) {
            if (!sim.tilkaTrack(0, 3, track, 2000)) {
                tracksLost++;
            }
        }
    });
    int commands = 0, lost = 0;
    StClient st(2000);
    while (!Utils::isPast(end)) {
        StResult r = st.send(StClient::tagged(1, MODULE_NET_ADAPTER, 1));
        commands++;
        // The checks stop at the first that holds, so the first byte is read only if there is one.
        lost += r.timedOut || r.dataIn.empty() || r.dataIn[0] != 0x11;
    }
    floppy.join();
    runner.stop();
    // The chips are one shared simulator, so the interval is put back for the tests that follow.
    sim.setFwInterval(0, 1000);
    sim.setFwInterval(1, 1000);

    // Makes sure that the loop really was kept busy; without it, no losses could simply mean that
    // hardly anything was sent.
    EXPECT_GT(commands, 100);
    EXPECT_EQ(0, lost) << "of " << commands;
    EXPECT_EQ(0, tracksLost.load());
    EXPECT_EQ(ruvoResets, sim.resetTimes(0).size()) << "Ruvo was reset while it talked";
    EXPECT_EQ(tilkaResets, sim.resetTimes(1).size()) << "Tilka was reset while it talked";
    EXPECT_EQ(std::string::npos, root.readFile("/var/log/qv.log").find("not alive, resetting"));
    EXPECT_TRUE(findings().empty()) << findings()[0];
}

TEST_F(CoreLoop, NoTilkaLeavesItUnpolledAndResetsItEveryThreeSeconds)
{
    flags.noTilka = true;
    ASSERT_TRUE(runner.start(false));
    // The start-up pulse, then two dead-chip resets: six seconds of the loop at least.
    uint32_t deadline = Utils::getEndTime(20000);
    while (sim.resetTimes(1).size() < 3 && !Utils::isPast(deadline)) {
        Utils::sleepMs(20);
    }
    int tilkaExchanges = sim.inspect([](RuvoModel&, TilkaModel& t) { return t.fwExchanges; });
    EXPECT_EQ(tilkaExchanges, 0);
    std::vector<uint32_t> resets = sim.resetTimes(1);
    ASSERT_GE(resets.size(), 3u);
    for (size_t i = 1; i < resets.size(); i++) {
        // The loop counts the 3 s from the clock it read at the top of its pass; the
        // pulse follows after the pass has printed and logged, later on a loaded
        // machine. A reset every second or every pass is far below this.
        EXPECT_GE(resets[i] - resets[i - 1], 2800u) << i;
    }
    EXPECT_EQ(sim.resetTimes(0).size(), 1u) << "a live Ruvo is not reset";
    // The flag is set although there was no exchange with Tilka, so waiting for its version does
    // not hold up anything in this mode.
    EXPECT_TRUE(flags.gotTilkaFwVersion);
    EXPECT_FALSE(quitRequested);
    EXPECT_TRUE(findings().empty()) << findings()[0];
}

TEST_F(CoreLoop, SilentChipEndsTheApplicationAfterFifteenSeconds)
{
    SimFaults silent;
    silent.silent = true;
    sim.setFaults(0, silent);
    // Taken before the start, so the measured time can only be longer than the loop's own 15 s,
    // not shorter.
    uint32_t t0 = Utils::getCurrentMs();
    ASSERT_TRUE(runner.start(false));
    ASSERT_TRUE(runner.waitForExit(20000));
    uint32_t took = Utils::getCurrentMs() - t0;
    EXPECT_GE(took, 15000u);
    EXPECT_NE(root.readFile("/var/log/qv.log").find("No answer from Ruvo or Tilka, will quit app, hopefully app restart will solve this."),
              std::string::npos);
    // Dead Ruvo was reset every 3 s meanwhile.
    EXPECT_GE(sim.resetTimes(0).size(), 4u);
}

TEST_F(CoreLoop, NoResetNeverResetsNorQuits)
{
    flags.noReset = true;
    SimFaults silent;
    silent.silent = true;
    sim.setFaults(0, silent);
    sim.setFaults(1, silent);
    ASSERT_TRUE(runner.start(false));
    // The wait goes beyond the 15 s after which a silent chip would otherwise end the application.
    // The empty lists below show that even the start-up pulse is left out.
    EXPECT_FALSE(runner.waitForExit(16500));
    EXPECT_TRUE(sim.resetTimes(0).empty());
    EXPECT_TRUE(sim.resetTimes(1).empty());
}

// One thread reloads the settings without pause while commands arrive. Status 2 counts as a
// refusal by a disabled ID, which would appear if the reload cleared the enabled IDs before
// setting them again.
TEST_F(CoreLoop, ReloadFromAnotherThreadNeverDisablesTheId)
{
    StatusModule mod(runner.core().getDataTrans());
    runner.core().plugModule(MODULE_NET_ADAPTER, &mod);
    ASSERT_TRUE(runner.start());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) runner.core().getSettingsReloadRegistry()->reloadSettings(SETTINGSUSER_ACSI_MEDIA);
    });
    int disabled = 0, answered = 0;
    for (int i = 0; i < 150; i++) {
        StResult r = StClient().send(StClient::tagged(1, MODULE_NET_ADAPTER, (uint8_t)i));
        if (!r.timedOut) answered++;
        if (r.status == 2) disabled++;
    }
    // The writer uses the core, so it is ended and joined before anything is checked or torn down.
    stop = true;
    writer.join();
    EXPECT_EQ(answered, 150);
    EXPECT_EQ(disabled, 0);
    EXPECT_TRUE(shared.rescanUsbMedia);
    runner.stop();
}

namespace {
struct SlowModule : IAcsiModule {
    explicit SlowModule(AcsiDataTrans* d) : dt(d) {}
    void processCommand(uint8_t*) override
    {
        // Longer than the cycle times the load tracker accepts: it takes 1100 ms as normal and
        // 1200 ms as suspicious.
        Utils::sleepMs(1300);
        dt->clear();
        dt->setStatus(0);
        doneAt = Utils::getCurrentMs();   // before the ST can have its answer
        dt->sendDataAndStatus();
    }
    AcsiDataTrans* dt;
    std::atomic<uint32_t> doneAt{0};
};
}  // namespace

TEST_F(CoreLoop, SuspiciousCyclePostponesChipResets)
{
    flags.noTilka = true;   // Tilka stays dead: reset every 3 s unless postponed
    SlowModule slow(runner.core().getDataTrans());
    runner.core().plugModule(MODULE_NET_ADAPTER, &slow);
    ASSERT_TRUE(runner.start(false));
    // Ruvo answers once the start-up reset is over (a reset drops a command in flight).
    ASSERT_TRUE(sim.waitFor([](RuvoModel& r, TilkaModel&) { return r.fwExchanges >= 1; }, 5000));
    ASSERT_FALSE(StClient().send(StClient::tagged(1, MODULE_NET_ADAPTER, 1)).timedOut);
    // The loop's next pass finds a cycle of at least 1300 ms: the 3 s start there,
    // whatever the machine's load did to the resets before it.
    uint32_t slowEnd = slow.doneAt;
    ASSERT_NE(slowEnd, 0u);
    uint32_t deadline = Utils::getEndTime(15000);
    // Zero stands for no reset found yet. The first pulse at or after the end of the slow command
    // is taken, and the signed difference keeps the comparison right if the millisecond counter
    // wraps.
    uint32_t next = 0;
    while (next == 0 && !Utils::isPast(deadline)) {
        for (uint32_t at : sim.resetTimes(1)) {
            if ((int32_t)(at - slowEnd) >= 0) {
                next = at;
                break;
            }
        }
        Utils::sleepMs(10);
    }
    runner.stop();
    ASSERT_NE(next, 0u) << "no Tilka reset after the slow cycle";
    // Had the countdown gone on from the reset before the slow command, this pulse could come well
    // under 3 s after it.
    EXPECT_GE(next - slowEnd, 3000u) << "3 s counted from the suspicious cycle, not from the last reset";
}

TEST(LoadTrackerTest, SuspiciousOnLongCycleOrHighLoad)
{
    // Either limit is enough: 1200 ms is too long even when idle, and 950 of 1000 ms is a load of
    // 95 %. A load of 10 % or an idle cycle of 1100 ms is normal.
    struct Case {
        uint32_t cycleAgo, busy;
        bool suspicious;
    } cases[] = {{1200, 10, true}, {1000, 950, true}, {1000, 100, false}, {1100, 0, false}};
    for (const Case& c : cases) {
        LoadTracker t;
        // The cases sit on the limits: measured again until the clock did not tick
        // between setting the start and calculating.
        for (int attempt = 0; attempt < 1000; attempt++) {
            t.cycleStart = Utils::getCurrentMs() - c.cycleAgo;
            t.busyTime = c.busy;
            t.calculate();
            if (t.cycleTime == c.cycleAgo) break;
        }
        ASSERT_EQ(t.cycleTime, c.cycleAgo);
        EXPECT_EQ(t.suspicious, c.suspicious) << c.cycleAgo << "/" << c.busy;
        // The division drops the fraction, so 10 of 1200 ms counts as 0 %.
        EXPECT_EQ(t.loadPercent, (int)(c.busy * 100 / c.cycleAgo));
    }
}

namespace {
// Writes its name and the reload type into a shared log, so one list shows both the order and the
// type, as in scsi1.
struct OrderUser : ISettingsUser {
    std::vector<std::string>* log;
    std::string name;
    OrderUser(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
    void reloadSettings(int type) override { log->push_back(name + std::to_string(type)); }
};
struct DetachRecorder : IScsiTarget {
    std::vector<std::string>* log;
    explicit DetachRecorder(std::vector<std::string>* l) : log(l) {}
    void processCommand(uint8_t*) override {}
    void detachAllMedia() override { log->push_back("core-detach"); }
    void updateTranslatedBootMedia() override {}
};
}  // namespace

TEST(SettingsReload, CoreReloadsFirstAndTheRegistryHoldsSixteen)
{
    TempRoot root;
    std::vector<std::string> log;
    // The loop is not run here; the core is only needed for its registry and its own part in the
    // reload.
    CCoreThread core(nullptr, nullptr, nullptr);
    DetachRecorder scsi(&log);
    core.plugScsiTarget(&scsi);
    OrderUser scsiUser(&log, "scsi");
    core.getSettingsReloadRegistry()->addSettingsUser(&scsiUser, SETTINGSUSER_ACSI_MEDIA);
    core.getSettingsReloadRegistry()->reloadSettings(SETTINGSUSER_ACSI_MEDIA);
    // The core has to detach the media before the SCSI user reloads, or the user would set up its
    // media only to lose them again.
    EXPECT_EQ(log, (std::vector<std::string>{"core-detach", "scsi1"}));
    // Nobody is registered for type 9, so the log must not grow.
    core.getSettingsReloadRegistry()->reloadSettings(9);
    EXPECT_EQ(log.size(), 2u);

    SettingsReloadRegistry reg;
    std::vector<std::string> order;
    std::vector<OrderUser> users;
    users.reserve(17);
    for (int i = 0; i < 17; i++) users.emplace_back(&order, "u" + std::to_string(i) + "-");
    // Registered only once the vector is complete: the registry gets pointers, and a vector that
    // grew later could move its elements away from them.
    for (OrderUser& u : users) reg.addSettingsUser(&u, 4);
    reg.reloadSettings(4);
    // The seventeenth user is dropped without an error. The first sixteen are kept and called in
    // the order they were added, from u0 to u15.
    ASSERT_EQ(order.size(), 16u);
    EXPECT_EQ(order.front(), "u0-4");
    EXPECT_EQ(order.back(), "u15-4");
}
