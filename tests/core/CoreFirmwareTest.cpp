/*
 * Checks what the core loop exchanges with the two simulated chips in their firmware exchanges,
 * and what it does with the values they report. A test prepares settings, hardware values or
 * faults, starts the loop, and then waits on the chip models, whose histories show the bytes that
 * were sent to them. Hooks, a recording host system and the stub slots catch the side effects,
 * such as scripts, shell commands and inserted images. Settings and hooks go in before the start,
 * while the fixture's teardown stops the loop before it restores the shared globals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/CCoreThread.h"
#include "core/CommandLineFlags.h"
#include "core/HwInfo.h"
#include "core/SharedEvents.h"
#include "core/Settings.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Firmware : ::testing::Test {
    // Members are built in this order and destroyed in reverse, so the temporary root exists
    // before the runner and outlives it.
    TempRoot root;
    StubSlots slots;
    CoreLoopRunner runner;
    SimChips& sim = SimChips::get();
    // The counters are atomic because the loop raises them through the hooks while the test reads
    // them.
    std::atomic<int> xilinxScripts{0};
    std::atomic<int> updateScripts{0};
    std::atomic<int> dhcp{0};

    void SetUp() override
    {
        shared.imageSilo = &slots;
        sim.setFwInterval(0, 40);
        sim.setFwInterval(1, 40);
        CCoreThread::Hooks h;
        h.createUpdateXilinxScript = [this] { xilinxScripts++; };
        // The two kinds of call have different weights: a total of 1 means exactly one call with
        // reboot set, while a call without it would add 100.
        h.createUpdateScriptOnly = [this](bool reboot) { updateScripts += reboot ? 1 : 100; };
        h.setNetworkToDhcp = [this] { dhcp++; };
        runner.core().setHooks(h);
        Settings s;   // a fresh root gets the first-start defaults
    }
    void TearDown() override
    {
        // The loop is stopped first because it works with the slots and the globals. These outlive
        // the fixture, so values a test changed would otherwise leak into the next one.
        runner.stop();
        shared.imageSilo = nullptr;
        flags.getHwInfo = false;
        hwInfo.hwVersion = 1;
        hwInfo.hddIface = HDD_IFACE_ACSI;
        hwInfo.scsiMachine = SCSI_MACHINE_UNKNOWN;
        hwInfo.xilinxHwFwMismatch = false;
    }
    void setInt(const char* key, int v) { Settings().setInt(key, v); }
    std::vector<Bytes> ruvoHistory()
    {
        return sim.inspect([](RuvoModel& r, TilkaModel&) { return r.fwHistory; });
    }
    std::vector<Bytes> tilkaHistory()
    {
        return sim.inspect([](RuvoModel&, TilkaModel& t) { return t.fwHistory; });
    }
    // The predicate is run on the model inside waitFor; its captures are taken by reference, which
    // is fine because the call returns before they go out of scope.
    template <typename P>
    bool waitRuvo(P p, uint32_t ms = 3000)
    {
        return sim.waitFor([&](RuvoModel& r, TilkaModel&) { return p(r); }, ms);
    }
    template <typename P>
    bool waitTilka(P p, uint32_t ms = 3000)
    {
        return sim.waitFor([&](RuvoModel&, TilkaModel& t) { return p(t); }, ms);
    }
    void setXilinx(uint8_t x)
    {
        // The current values are read and only xilinx is replaced, so the other reported fields
        // keep what they had.
        RuvoModel::FwValues v = sim.ruvoFw();
        v.xilinx = x;
        sim.setRuvoFw(v);
    }
    static bool startsWith(const Bytes& b, const Bytes& prefix)
    {
        // The size is compared first, since std::equal walks the whole prefix and would run past
        // the end of a shorter message.
        return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
    }
};

}  // namespace

TEST_F(Firmware, IdConfigurationIsSentUntilRuvoUsesIt)
{
    setInt("ACSI_DEVTYPE_0", DEVTYPE_SD);
    setInt("ACSI_DEVTYPE_3", DEVTYPE_RAW);
    ASSERT_TRUE(runner.start());
    // The high byte has one bit per enabled ID: 0 (SD), 1 (translated by default) and 3 (raw) give
    // 0x01 + 0x02 + 0x08 = 0x0B. The low byte is the ID of the SD card, here 0.
    ASSERT_TRUE(waitRuvo([](RuvoModel& r) { return r.usedIdWord == 0x0B00 && r.usedSlotBitmap == 0x03; }));
    std::vector<Bytes> h = ruvoHistory();
    ASSERT_FALSE(h.empty());
    EXPECT_TRUE(startsWith(h[0], {0x00, 0x10, 0x0B, 0x00, 0x03, 0x00}));

    // Once Ruvo reports what the host wants, nothing more is sent.
    int n = (int)ruvoHistory().size();
    // Two more exchanges are awaited so that the last entry was surely made after the
    // configuration had been taken over.
    ASSERT_TRUE(waitRuvo([n](RuvoModel& r) { return (int)r.fwHistory.size() >= n + 2; }));
    EXPECT_EQ(ruvoHistory().back(), Bytes(12, 0));
}

TEST_F(Firmware, IdConfigurationGoesOutEverySecondExchangeToAChipThatIgnoresIt)
{
    // Set through inspect and before the start, so that even the first configuration is ignored.
    sim.inspect([](RuvoModel& r, TilkaModel&) { return r.ignoreIdConfig = true; });
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(waitRuvo([](RuvoModel& r) { return r.fwHistory.size() >= 6; }));
    std::vector<Bytes> h = ruvoHistory();
    // Exchanges 0, 2 and 4 carry the IDs and 1, 3 and 5 do not: the loop keeps repeating the
    // configuration, but leaves a gap in which the chip can report what it uses.
    for (size_t i = 0; i < 6; i++) {
        bool carriesIds = startsWith(h[i], {0x00, 0x10, 0x02, 0xFF, 0x03, 0x00});   // ID 1 translated, no SD card
        EXPECT_EQ(carriesIds, i % 2 == 0) << i;
    }
}

TEST_F(Firmware, ScsiBusMasksTheMachinesOwnIdAndStoresTheBus)
{
    setInt("ACSI_DEVTYPE_1", DEVTYPE_OFF);
    setInt("ACSI_DEVTYPE_0", DEVTYPE_TRANSLATED);
    setInt("ACSI_DEVTYPE_7", DEVTYPE_SD);
    hwInfo.scsiMachine = SCSI_MACHINE_TT;
    // This reported value makes the core take hardware version 2 with a SCSI bus. Both end up in
    // hwInfo and in the settings files checked below, where the bus is stored as the number 2.
    setXilinx(0x22);
    ASSERT_TRUE(runner.start());
    // ID 7 is the TT's own: only bit 0 remains, and the SD card on 7 is sent as 0xFF.
    EXPECT_TRUE(waitRuvo([](RuvoModel& r) { return r.usedIdWord == 0x01FF; }));
    EXPECT_EQ(hwInfo.hddIface, HDD_IFACE_SCSI);
    EXPECT_EQ(root.readFile("/qv/settings/HW_HDD_IFACE"), "2\n");
    EXPECT_EQ(root.readFile("/qv/settings/HW_VERSION"), "2\n");
}

TEST_F(Firmware, FloppyLedCommandAndTheSlotRuvoReportsBack)
{
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(waitRuvo([](RuvoModel& r) { return r.fwHistory.size() >= 2; }));
    // The start's disk change is over two Tilka exchanges later: one asked for while it
    // runs would merge into it.
    int exchanges = sim.inspect([](RuvoModel&, TilkaModel& t) { return t.fwExchanges; });
    ASSERT_TRUE(waitTilka([&](TilkaModel& t) { return t.fwExchanges >= exchanges + 2 && !t.diskChangeActive; }));
    int changes = sim.inspect([](RuvoModel&, TilkaModel& t) { return t.diskChanges; });
    CCoreThread& core = runner.core();
    // The LED is set with the slots locked, as the floppy code would do it. Slot 2 holds no image,
    // so no LED command may become pending.
    slots.locked([&](StubSlots&) { core.setFloppyImageLed(2); return 0; });   // empty slot: nothing
    EXPECT_FALSE(core.isLedPending());
    // The floppy module raises the slot reload while it holds mtxFloppy.
    slots.locked([&](StubSlots& s) {
        s.current = 1;
        core.getSettingsReloadRegistry()->reloadSettings(SETTINGSUSER_FLOPPY_SLOT);
        return 0;
    });
    ASSERT_TRUE(waitRuvo([](RuvoModel& r) { return r.fwValues().led == 1; }));
    bool sawLed = false;
    // Commands start on even offsets, so the scan moves by two bytes. A later LED command
    // overwrites an earlier result, which makes the last one decide. Writing the limit as i + 3 <
    // size keeps the unsigned arithmetic from wrapping on a short message.
    for (const Bytes& b : ruvoHistory()) {
        for (size_t i = 0; i + 3 < b.size(); i += 2) {
            if (b[i] == 0x00 && b[i + 1] == 0x80) {
                sawLed = b[i + 2] == 0x03 && b[i + 3] == 0x01;
            }
        }
    }
    EXPECT_TRUE(sawLed);
    // Ruvo now reports slot 1: it becomes the current slot, and Tilka gets a disk change.
    ASSERT_TRUE(waitTilka([&](TilkaModel& t) { return t.diskChanges > changes; }));
    EXPECT_EQ(slots.locked([](StubSlots& s) { return s.current; }), 1);

    slots.locked([&](StubSlots&) { core.setFloppyImageLed(255); return 0; });
    EXPECT_TRUE(waitRuvo([](RuvoModel& r) { return r.fwValues().led == 0xFF; }));
}

TEST_F(Firmware, TilkaGetsNothingFirstThenConfigurationAndDiskChanges)
{
    setInt("FLOPPYCONF_DRIVEID", 1);
    Settings().setBool("FLOPPYCONF_WRITEPROTECTED", true);
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(waitTilka([](TilkaModel& t) { return t.fwHistory.size() >= 4; }));
    std::vector<Bytes> h = tilkaHistory();
    EXPECT_EQ(h[0], Bytes(8, 0)) << "no command in the first exchange";
    EXPECT_TRUE(startsWith(h[1], {0xA0, 0x80, 0x20, 0x40})) << "configuration and the start of the disk change";
    EXPECT_TRUE(startsWith(h[2], {0x30, 0x00}));
    EXPECT_EQ(h[3], Bytes(8, 0));

    // New content in the current slot: 0x40 in the next exchange, 0x30 in the one after.
    slots.locked([](StubSlots& s) { return s.newContent = true; });
    ASSERT_TRUE(waitTilka([](TilkaModel& t) { return t.diskChanges >= 2; }));
    h = tilkaHistory();
    // The search starts at exchange 3 to pass over the disk change of the start, and keeps the
    // last 0x40 it finds. A begin of 0 therefore means none was found, and the next check makes
    // sure that a following exchange exists before it is indexed.
    size_t begin = 0;
    for (size_t i = 3; i < h.size(); i++) {
        if (h[i][0] == 0x40) begin = i;
    }
    ASSERT_GT(begin, 0u);
    ASSERT_LT(begin + 1, h.size());
    EXPECT_TRUE(startsWith(h[begin + 1], {0x30, 0x00}));

    // A floppy-screen reload from another thread sends the configuration again.
    Settings().setBool("FLOPPYCONF_ENABLED", false);
    // Joining at once means the reload has been requested in full before the wait begins, though
    // not from the loop's own thread.
    std::thread([this] { runner.core().getSettingsReloadRegistry()->reloadSettings(SETTINGSUSER_FLOPPY_CONFIG); }).join();
    EXPECT_TRUE(waitTilka([](TilkaModel& t) { return !t.commandHistory.empty() && t.commandHistory.back()[0] == 0xB0; }));
}

TEST_F(Firmware, RebootedTilkaGetsTheConfigurationAgain)
{
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(waitTilka([](TilkaModel& t) { return t.driveEnabled; }));
    SimFaults silent;
    silent.silent = true;
    sim.setFaults(1, silent);
    // Dead after 3 s: the core resets it (the start-up pulse was the first).
    ASSERT_TRUE(sim.waitFor([](RuvoModel&, TilkaModel& t) { return !t.driveEnabled; }, 8000));
    // The chip may answer again only after its reset was seen; it then needs the whole
    // configuration anew, which the drive being enabled with ID 0 proves.
    sim.setFaults(1, SimFaults());
    EXPECT_GE(sim.resetPulses(1), 2);
    EXPECT_TRUE(waitTilka([](TilkaModel& t) { return t.driveEnabled && t.driveId == 0; }, 3000));
}

TEST_F(Firmware, XilinxMismatchWritesTheUpdateScriptAndQuits)
{
    // This value stands for version 2 and SCSI as well, but with a mismatch. The loop must store
    // the bus, call the script hook once and end by itself.
    setXilinx(0x29);
    ASSERT_TRUE(runner.start(false));
    ASSERT_TRUE(runner.waitForExit(3000));
    EXPECT_EQ(xilinxScripts, 1);
    EXPECT_TRUE(hwInfo.xilinxHwFwMismatch);
    EXPECT_EQ(hwInfo.hwVersion, 2);
    EXPECT_EQ(root.readFile("/qv/settings/HW_HDD_IFACE"), "2\n");
}

TEST_F(Firmware, HwInfoModeReportsTheFirstReplyAndQuits)
{
    struct Case {
        uint8_t xilinx;
        bool silent;
        const char* lines[3];
    } cases[] = {
        {0x22, false, {"\nHW_VER: 2\n", "\nHDD_IF: SCSI\n", "\nHWFWMM: OK\n"}},
        {0x29, false, {"\nHW_VER: 2\n", "\nHDD_IF: SCSI\n", "\nHWFWMM: MISMATCH\n"}},
        {0x21, true, {"\nHW_VER: 1\n", "\nHDD_IF: ACSI\n", "\nHWFWMM: OK\n"}},   // settings values after 3 s
    };
    flags.getHwInfo = true;
    for (const Case& c : cases) {
        // hwInfo is global and the loop writes to it, so each case starts from version 1 and ACSI.
        // Otherwise the silent case, which expects just these, could show what the case before it
        // had detected.
        hwInfo.hwVersion = 1;
        hwInfo.hddIface = HDD_IFACE_ACSI;
        hwInfo.xilinxHwFwMismatch = false;
        setXilinx(c.xilinx);
        SimFaults f;
        f.silent = c.silent;
        sim.setFaults(0, f);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(runner.start(false));
        bool exited = runner.waitForExit(5000);
        // The capture is ended and the loop stopped before the exit is asserted, so a failure here
        // does not leave stdout redirected.
        std::string out = testing::internal::GetCapturedStdout();
        runner.stop();
        ASSERT_TRUE(exited);
        // The expected texts include the line breaks on both sides, so a value with something
        // before or after it on its line does not match.
        for (const char* line : c.lines) {
            EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
        }
    }
    EXPECT_EQ(xilinxScripts, 0) << "the hwinfo tool writes no update script";
}

TEST_F(Firmware, RecoveryLevelsAgainstTheRecorder)
{
    // The image has the size of a double-sided floppy: 80 tracks * 2 sides * 9 sectors * 512 bytes
    // = 737280.
    root.writeFile("/qv/app/qv_conf.st", std::string(737280, '\0'));
    RecordingHostSystem host;
    ASSERT_TRUE(runner.start());

    RuvoModel::FwValues v = sim.ruvoFw();
    v.recovery = 'R';
    sim.setRuvoFw(v);
    ASSERT_TRUE(waitRuvo([](RuvoModel& r) { return r.fwValues().led == 0 && r.fwHistory.size() > 3; }, 3000));
    // The configuration image goes into slot 0, and LED 0 follows within a second.
    std::string expectAdd = "0 " + root.at("/tmp/qv_conf.st") + " qv_conf.st unsaved";
    EXPECT_TRUE(slots.locked([&](StubSlots& s) { return !s.added.empty() && s.added.back() == expectAdd; }));
    EXPECT_TRUE(root.exists("/tmp/qv_conf.st"));
    EXPECT_TRUE(waitRuvo([](RuvoModel& r) {
        // The LED command stands either first in the message or behind the six bytes of an ID
        // configuration, hence the offsets 0 and 6. The LED number is the fourth byte of the
        // command, at index 3 or 9.
        for (const Bytes& b : r.fwHistory) {
            if (b[0] == 0x00 && b[1] == 0x80 && b[3] == 0x00) return true;
            if (b[6] == 0x00 && b[7] == 0x80 && b[9] == 0x00) return true;
        }
        return false;
    }, 2500));
    EXPECT_FALSE(quitRequested);

    // Level R above leaves the application running; S wipes the settings, sets the network to
    // DHCP, reboots and ends the loop.
    v.recovery = 'S';
    sim.setRuvoFw(v);
    ASSERT_TRUE(runner.waitForExit(3000));
    std::vector<std::string> cmds = host.commands();
    std::vector<std::string> expected = {"rm -f " + root.at("/qv/settings") + "/*", "sync", "reboot"};
    EXPECT_EQ(cmds, expected);
    EXPECT_EQ(dhcp, 1);
    runner.stop();

    // The recorder is emptied so that only the commands of level T are compared after the restart.
    host.clear();
    ASSERT_TRUE(runner.start());
    v.recovery = 'T';
    sim.setRuvoFw(v);
    ASSERT_TRUE(runner.waitForExit(3000));
    // T wipes the settings too but issues no reboot command itself: the single update script call
    // with reboot set takes that part.
    expected = {"rm -f " + root.at("/qv/settings") + "/*", "sync"};
    EXPECT_EQ(host.commands(), expected);
    EXPECT_EQ(updateScripts, 1);
}

TEST_F(Firmware, SpecialImageRequestFromTheWeb)
{
    root.writeFile("/qv/app/fdd_test.st", "fdd");
    ASSERT_TRUE(runner.start());
    events.insertSpecialImageId = SPECIAL_IMAGE_FDD_TEST;
    // The stub notes slot, path, name and save state. The path shows that the image is inserted
    // from its copy in /tmp and not from /qv/app.
    std::string expectAdd = "0 " + root.at("/tmp/fdd_test.st") + " fdd_test.st unsaved";
    bool added = false;
    // Polls for up to about 2 s, 200 times 10 ms, and takes the slot lock anew each time so that
    // the loop can get in between.
    for (int i = 0; i < 200 && !added; i++) {
        added = slots.locked([&](StubSlots& s) { return !s.added.empty() && s.added.back() == expectAdd; });
        if (!added) usleep(10000);
    }
    EXPECT_TRUE(added);
    EXPECT_EQ(events.insertSpecialImageId, SPECIAL_IMAGE_NONE);
    EXPECT_EQ(slots.locked([](StubSlots& s) { return s.current; }), 0);
}

TEST_F(Firmware, SpecialImageAskedForDuringAnInsertionIsInsertedNext)
{
    root.writeFile("/qv/app/fdd_test.st", "fdd");
    root.writeFile("/qv/app/qv_conf.st", "conf");
    // The second request is raised from within the first insertion, when the loop is already past
    // reading the request. If the loop cleared the request after the insertion instead of before
    // it, the new one would be wiped out and the wait below would fail.
    slots.onAdd = [&] {
        if (slots.added.size() == 1) {
            events.insertSpecialImageId = SPECIAL_IMAGE_CONFIG;   // the web asks again meanwhile
        }
    };
    ASSERT_TRUE(runner.start());
    events.insertSpecialImageId = SPECIAL_IMAGE_FDD_TEST;
    std::string second = "0 " + root.at("/tmp/qv_conf.st") + " qv_conf.st unsaved";
    bool added = false;
    for (int i = 0; i < 300 && !added; i++) {
        added = slots.locked([&](StubSlots& s) { return s.added.size() >= 2 && s.added[1] == second; });
        if (!added) usleep(10000);
    }
    EXPECT_TRUE(added) << "the second request was lost";
    // The loop must be stopped before onAdd is taken away, since it may call it as long as it
    // runs.
    runner.stop();
    slots.onAdd = nullptr;
    EXPECT_EQ(events.insertSpecialImageId, SPECIAL_IMAGE_NONE);
}
