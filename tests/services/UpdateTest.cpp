/*
 * Runs the static Update functions against a temporary root and checks the control files, version
 * values and floppy image they leave there. The first fixture calls Update directly; the second
 * plugs Update's hooks into a core running on simulated chips and lets firmware values trigger the
 * same file writes. The root is new for each test, but updateVersions, hwInfo and the simulated
 * firmware values are globals, so each TearDown puts back those its tests change. In the hook
 * tests the hooks go in before the runner starts, and results are read once it has stopped or
 * exited.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/CCoreThread.h"
#include "core/CommandLineFlags.h"
#include "core/Flavour.h"
#include "core/HwInfo.h"
#include "core/Settings.h"
#include "core/SharedObjects.h"
#include "services/Update.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

namespace {

class UpdateFilesTest : public ::testing::Test {
protected:
    void SetUp() override { root.mkdirs("/qv/update"); }
    // These globals outlive the fixture: without the reset, the hardware set by the Xilinx tag
    // test or the versions read by the initialize test would leak into whichever test runs next.
    void TearDown() override
    {
        Update::resetOnceFlag();
        updateVersions.clear();
        hwInfo.hwVersion = 1;
        hwInfo.hddIface = HDD_IFACE_ACSI;
    }
    // Lists the control files present in a fixed order: script, Xilinx marker, reboot marker.
    // Expected lists must follow that order, since vectors compare element by element.
    std::vector<std::string> markers() const
    {
        std::vector<std::string> out;
        for (const char* f : {UpdateFiles::kUpdateScript, UpdateFiles::kFlashXilinx, UpdateFiles::kRebootAfterUpdate}) {
            if (root.exists(f)) {
                out.push_back(f);
            }
        }
        return out;
    }
    // The entries of /mnt in the order the directory lists them.
    std::vector<std::string> mntOrder() const
    {
        std::vector<std::string> names;
        DIR* d = opendir(root.at("/mnt").c_str());
        // With a null d, as when /mnt is gone, the loop ends at once and the result is an empty
        // list.
        while (struct dirent* de = d ? readdir(d) : nullptr) {
            std::string n = de->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        if (d) closedir(d);
        return names;
    }

    TempRoot root;
};

}  // namespace

TEST_F(UpdateFilesTest, EachCallerLeavesItsControlFiles)
{
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to this plain function pointer.
        bool (*write)();
        std::vector<std::string> files;
    };
    const std::vector<Case> cases = {
        {"accepted online update", [] { return Update::createUpdateScript(false, false); }, {UpdateFiles::kUpdateScript}},
        {"xilinx mismatch", [] { return Update::createUpdateXilinxScript(); },
         {UpdateFiles::kUpdateScript, UpdateFiles::kFlashXilinx}},
        {"recovery level 3", [] { return Update::createUpdateScriptOnly(true); },
         {UpdateFiles::kUpdateScript, UpdateFiles::kRebootAfterUpdate}},
        {"script only", [] { return Update::createUpdateScriptOnly(false); }, {UpdateFiles::kUpdateScript}},
    };
    for (const Case& c : cases) {
        // Each case must start without control files. Otherwise the Xilinx marker from the second
        // case would still be there in the third and spoil its list.
        for (const char* f : {UpdateFiles::kUpdateScript, UpdateFiles::kFlashXilinx, UpdateFiles::kRebootAfterUpdate}) {
            Update::deleteSimpleTextFile(f);
        }
        EXPECT_TRUE(c.write()) << c.what;
        EXPECT_EQ(c.files, markers()) << c.what;
        EXPECT_EQ("#!/bin/sh\n/qv/qv_update.sh\n", root.readFile(UpdateFiles::kUpdateScript)) << c.what;
        // The flash marker is an empty file, so its presence carries the request; the script's
        // text is the same in all four cases.
        if (root.exists(UpdateFiles::kFlashXilinx)) {
            EXPECT_EQ("", root.readFile(UpdateFiles::kFlashXilinx));
        }
    }
}

TEST_F(UpdateFilesTest, FailedWritesAreReportedAndStopTheChain)
{
    // No /tmp: the Xilinx marker cannot be made, so no update script either.
    ASSERT_EQ(0, system(("rm -rf '" + root.at("/tmp") + "'").c_str()));
    EXPECT_FALSE(Update::createUpdateXilinxScript());
    // The marker is written before the script, so a failure there leaves no script that would
    // start an update without its flash request.
    EXPECT_FALSE(root.exists(UpdateFiles::kUpdateScript));
    // The script is written, its reboot marker is not: the whole request fails.
    EXPECT_FALSE(Update::createUpdateScriptOnly(true));
    EXPECT_TRUE(root.exists(UpdateFiles::kUpdateScript));
    // The same call without the reboot request needs nothing from /tmp, so it still succeeds.
    EXPECT_TRUE(Update::createUpdateScriptOnly(false));

    // Now the script's own folder goes, which makes even the plain request fail.
    ASSERT_EQ(0, system(("rm -rf '" + root.at("/qv/update") + "'").c_str()));
    EXPECT_FALSE(Update::createUpdateScript(false, false));
    EXPECT_FALSE(Update::writeSimpleTextFile("/no/such/dir/file", "x"));
}

TEST_F(UpdateFilesTest, UsbArchiveFirstListedDriveWins)
{
    EXPECT_STREQ(flavour::usbUpdateArchiveName, Update::getUsbArchiveName());
    std::string archive = Update::getUsbArchiveName();
    root.mkdirs("/mnt/sda1");
    root.mkdirs("/mnt/sdb1");
    root.mkdirs("/mnt/sdc1");
    root.writeFile("/mnt/sda1/" + archive, "zip");
    root.writeFile("/mnt/sdc1/" + archive, "zip");
    root.writeFile("/mnt/sdb1/other.zip", "zip");

    // Directory order is not sorted and depends on the file system, so the expected drive is
    // worked out from a listing rather than assumed to be sda1. sdb1 is skipped because it holds
    // only other.zip.
    std::string first;
    for (const std::string& n : mntOrder()) {
        if (n != "sdb1") {
            first = n;
            break;
        }
    }
    // A value left in the argument shows that the call overwrites it; the test for a missing
    // archive expects it to be emptied.
    std::string path = "stale";
    ASSERT_TRUE(Update::checkForUpdateListOnUsb(path));
    std::string expected = root.at("/mnt/" + first + "/" + archive);
    EXPECT_EQ(expected, path);
    EXPECT_EQ(expected, root.readFile(UpdateFiles::kUpdateFromUsb));   // no newline
}

TEST_F(UpdateFilesTest, UsbArchiveMissingOrNoMnt)
{
    root.mkdirs("/mnt/sda1");
    root.writeFile("/mnt/sda1/readme.txt", "x");
    ASSERT_EQ(0, symlink(root.at("/mnt/sda1").c_str(), root.at("/mnt/link").c_str()));
    root.writeFile("/mnt/sda1/" + std::string(Update::getUsbArchiveName()), "zip");
    ASSERT_EQ(0, system(("rm '" + root.at("/mnt/sda1/") + Update::getUsbArchiveName() + "'").c_str()));

    std::string path = "stale";
    EXPECT_FALSE(Update::checkForUpdateListOnUsb(path));
    EXPECT_EQ("", path);
    EXPECT_FALSE(root.exists(UpdateFiles::kUpdateFromUsb));

    ASSERT_EQ(0, system(("rm -rf '" + root.at("/mnt") + "'").c_str()));
    EXPECT_FALSE(Update::checkForUpdateListOnUsb(path));
}

TEST_F(UpdateFilesTest, NewScriptsRunOncePerRun)
{
    RecordingHostSystem host;
    Update::createNewScripts();
    Update::createNewScripts();
    std::string script = root.at("/qv/app/shellscripts/copynewscripts.sh");
    // Two calls give one pair of commands: chmod has to come first so that the script can be
    // executed. The space after the script's path is part of the recorded command.
    EXPECT_EQ((std::vector<std::string>{"chmod 755 " + script, script + " "}), host.commands());
}

TEST_F(UpdateFilesTest, InitializeReadsTheVersionFiles)
{
    root.writeFile(UpdateFiles::kXilinxCurrent, "2023-05-06\n");
    root.writeFile(UpdateFiles::kImageList, "2024-01-02\nname,crc\n");
    Update::initialize();
    // A date such as 2023-05-06 takes ten characters and a terminating zero, so 16 bytes are
    // enough.
    char text[16];
    updateVersions.get(UPDATE_COMPONENT_XILINX).toString(text);
    EXPECT_STREQ("2023-05-06", text);
    updateVersions.get(UPDATE_COMPONENT_IMAGELIST).toString(text);
    EXPECT_STREQ("2024-01-02", text);
    char app[16];
    Version::getAppVersion(app);
    updateVersions.get(UPDATE_COMPONENT_APP).toString(text);
    EXPECT_STREQ(app, text);
    EXPECT_EQ(0, updateVersions.get(UPDATE_COMPONENT_RUVO).year);

    // Missing files leave their versions empty.
    ASSERT_EQ(0, unlink(root.at(UpdateFiles::kXilinxCurrent).c_str()));
    // A second initialize must not keep the date read by the first: the year goes from 2023 back
    // to 0.
    Update::initialize();
    EXPECT_EQ(0, updateVersions.get(UPDATE_COMPONENT_XILINX).year);
    EXPECT_EQ(0, updateVersions.get(7).year);
}

TEST_F(UpdateFilesTest, XilinxTagByHardware)
{
    struct Case {
        int hw;
        int iface;
        const char* tag;
    };
    // Version 1 hardware has one tag for both interfaces; from version 2 on the table, the
    // interface decides the last letter.
    for (const Case& c : std::vector<Case>{{1, HDD_IFACE_ACSI, "xilinx"}, {1, HDD_IFACE_SCSI, "xilinx"},
                                           {2, HDD_IFACE_ACSI, "xlnx2a"}, {2, HDD_IFACE_SCSI, "xlnx2s"}}) {
        hwInfo.hwVersion = c.hw;
        hwInfo.hddIface = c.iface;
        EXPECT_STREQ(c.tag, Update::getXilinxTag()) << c.hw << " " << c.iface;
    }
}

TEST_F(UpdateFilesTest, FloppyTestImageLayout)
{
    root.mkdirs("/qv/app");
    Update::createFloppyTestImage();
    std::string img = root.readFile(UpdateFiles::kFloppyTestImage);
    // 80 tracks * 2 sides * 9 sectors * 512 bytes = 737280.
    ASSERT_EQ(737280u, img.size());
    struct Case {
        int track, side, sector;
    };
    for (const Case& c : std::vector<Case>{{0, 0, 1}, {0, 1, 9}, {41, 0, 5}, {79, 1, 9}}) {
        // Sectors count from 1, tracks and sides from 0, and both sides of a track lie together.
        // Track 41, side 0, sector 5 gives (82 * 9 + 4) * 512 = 379904; the last case, 79/1/9,
        // gives 1439 * 512 = 736768, the image's final sector.
        size_t at = (size_t)((c.track * 2 + c.side) * 9 + (c.sector - 1)) * 512;
        EXPECT_EQ(c.track, (uint8_t)img[at]);
        EXPECT_EQ(c.side, (uint8_t)img[at + 1]);
        EXPECT_EQ(c.sector, (uint8_t)img[at + 2]);
        // After the three address bytes, the checked bytes hold the low eight bits of their offset
        // in the sector: 255 at 255, 0 again at 256, 255 at 511.
        EXPECT_EQ(3, (uint8_t)img[at + 3]);
        EXPECT_EQ(255, (uint8_t)img[at + 255]);
        EXPECT_EQ(0, (uint8_t)img[at + 256]);
        EXPECT_EQ(255, (uint8_t)img[at + 511]);
    }
}

// The core's hooks as main plugs them: through the simulated Ruvo.
class UpdateCoreHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.mkdirs("/qv/update");
        Settings s;
        CCoreThread::Hooks hooks;
        Update::fillCoreHooks(hooks);
        runner.core().setHooks(hooks);
    }
    // The runner stops first, so the core is no longer at work while the globals it uses are put
    // back. The firmware values need it too, as the tests leave 0x29 or 'T' in them.
    void TearDown() override
    {
        runner.stop();
        SimChips::get().setRuvoFw(RuvoModel::FwValues());
        updateVersions.clear();
        hwInfo.xilinxHwFwMismatch = false;
        hwInfo.hwVersion = 1;
        hwInfo.hddIface = HDD_IFACE_ACSI;
        quitRequested = 0;
    }
    TempRoot root;
    // Declared after root, so it is destroyed first and the folder outlasts the core that writes
    // into it.
    CoreLoopRunner runner;
};

TEST_F(UpdateCoreHooks, FirmwareDatesReachTheUpdateVersions)
{
    ASSERT_TRUE(runner.start());
    runner.stop();
    EXPECT_TRUE(updateVersions.get(UPDATE_COMPONENT_RUVO).isEqualTo(runner.core().getRuvoFwVersion()));
    EXPECT_TRUE(updateVersions.get(UPDATE_COMPONENT_TILKA).isEqualTo(runner.core().getTilkaFwVersion()));
    // Two unset dates could also compare equal, so the year checks prove that real dates arrived.
    EXPECT_GT(updateVersions.get(UPDATE_COMPONENT_RUVO).year, 2012);
    EXPECT_GT(updateVersions.get(UPDATE_COMPONENT_TILKA).year, 2012);
}

TEST_F(UpdateCoreHooks, XilinxMismatchLeavesTheFlashRequest)
{
    RuvoModel::FwValues v = SimChips::get().ruvoFw();
    v.xilinx = 0x29;
    // Set before the start, so the core meets the mismatch from its first exchange and is expected
    // to exit by itself.
    SimChips::get().setRuvoFw(v);
    ASSERT_TRUE(runner.start(false));
    ASSERT_TRUE(runner.waitForExit(3000));
    EXPECT_TRUE(root.exists(UpdateFiles::kFlashXilinx));
    EXPECT_TRUE(root.exists(UpdateFiles::kUpdateScript));
    EXPECT_FALSE(root.exists(UpdateFiles::kRebootAfterUpdate));
}

TEST_F(UpdateCoreHooks, RecoveryLevelThreeAsksForAnUpdateWithReboot)
{
    RecordingHostSystem host;   // the settings wipe and sync stay recorded
    ASSERT_TRUE(runner.start());
    RuvoModel::FwValues v = SimChips::get().ruvoFw();
    v.recovery = 'T';
    // Unlike the mismatch, this value is changed while the core runs, after a normal start.
    SimChips::get().setRuvoFw(v);
    // The wait also keeps host in place until the core has exited; host is local and is gone
    // before TearDown stops the runner.
    ASSERT_TRUE(runner.waitForExit(3000));
    EXPECT_TRUE(root.exists(UpdateFiles::kUpdateScript));
    EXPECT_TRUE(root.exists(UpdateFiles::kRebootAfterUpdate));
    EXPECT_FALSE(root.exists(UpdateFiles::kFlashXilinx));
}
