/*
 * Puts links under /dev/disk in a temporary root, lets DevFinder scan them, and checks what it
 * does with the devices they name. In translated mode a scan queues mounts for the Mounter thread,
 * and the mounted directories end up attached to TranslatedDisk; in raw mode the whole device goes
 * to the SCSI side. The host system records commands, so the tests judge by those, by the attached
 * paths and by counting log lines. A test must drain the mount queue before it looks at mounts.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/CommandLineFlags.h"
#include "core/MountQueue.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "drives/Scsi.h"
#include "drives/TranslatedDisk.h"
#include "services/DevFinder.h"
#include "services/Mounter.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

namespace {

// Device nodes are plain files inside the root; the /dev/disk links point at them
// the way udev makes them (../../sda1).
class UsbDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests count log lines, so the level is raised here and put back in TearDown.
        flags.logLevel = LOG_DEBUG;
        // Mounter's queue and state are static and outlive a test, so they are reset before the
        // new thread runs.
        Mounter::resetState();
        root.mkdirs("/dev/disk/by-id");
        root.mkdirs("/dev/disk/by-uuid");
        root.mkdirs("/tmp/configdrive");
        shared.mountRawNotTrans = false;
        td = TranslatedDisk::createInstance(nullptr, nullptr, nullptr);
        worker = std::thread([] {
            Mounter m;
            m.run();
        });
    }
    void TearDown() override
    {
        Mounter::stop();
        // The thread is joined before the disk is deleted, so no late mount can reach an instance
        // that is gone.
        worker.join();
        TranslatedDisk::deleteInstance();
        pthread_mutex_lock(&shared.mtxScsi);
        // The raw mode test points this at a local object whose life has ended by now.
        shared.scsi = nullptr;
        pthread_mutex_unlock(&shared.mtxScsi);
        shared.mountRawNotTrans = false;
        flags.logLevel = LOG_ERROR;
    }

    void link(const std::string& dir, const std::string& name, const std::string& dev)
    {
        // The target is relative to the link's directory: from /dev/disk/by-id, ../../sda1 is
        // /dev/sda1. It need not exist, as symlink does not check it.
        ASSERT_EQ(0, symlink(("../../" + dev).c_str(), root.at("/dev/disk/" + dir + "/" + name).c_str()));
    }
    void unlinkAll()
    {
        for (const char* dir : {"/dev/disk/by-id", "/dev/disk/by-uuid"}) {
            std::string d = root.at(dir);
            // The star stands outside the quotes so that the shell expands it.
            system(("rm -f '" + d + "'/*").c_str());
        }
    }
    // Lets the mount thread work off what the scan queued.
    void drainMounts()
    {
        // The marker is queued behind the mounts already waiting, so once it is done they are done
        // too. The wait gives up after 10 seconds without reporting it; the checks that follow
        // would then fail.
        MountRequest marker;
        marker.action = MOUNT_ACTION_SYNC;
        int32_t id = Mounter::add(marker);
        for (int i = 0; i < 1000 && Mounter::getActionState(id) != MOUNT_STATE_DONE; i++) {
            Utils::sleepMs(10);
        }
    }
    std::vector<std::string> deviceMounts() const
    {
        std::vector<std::string> out;
        for (const std::string& c : host.commands()) {
            // Nine characters cover the prefix with its trailing space; other recorded commands
            // are left out.
            if (c.compare(0, 9, "mount -v ") == 0) {
                out.push_back(c);
            }
        }
        return out;
    }
    size_t logCount(const std::string& text) const
    {
        // The log is read afresh and never emptied, so counts add up over a whole test.
        std::string l = root.readFile("/var/log/qv.log");
        size_t n = 0;
        for (size_t pos = l.find(text); pos != std::string::npos; pos = l.find(text, pos + 1)) {
            n++;
        }
        return n;
    }
    // Builds a 512-byte first sector with one partition entry: a flag byte, followed directly by a
    // three-letter id.
    static std::string sector0(unsigned char flag, const char* id)
    {
        std::string s(512, '\0');
        s[0x1D2] = (char)flag;
        s.replace(0x1D3, 3, id);
        return s;
    }

    TempRoot root;
    RecordingHostSystem host;
    TranslatedDisk* td = nullptr;
    std::thread worker;
    DevFinder finder;
};

}  // namespace

TEST_F(UsbDiscovery, StickWithTwoPartitionsComesAndGoes)
{
    root.writeFile("/dev/sda", sector0(0x01, "BGM"));
    link("by-id", "usb-Stick-0:0", "sda");
    // Part 2 is linked before part 1, yet sda1 must be mounted first: the order of the links does
    // not matter.
    link("by-id", "usb-Stick-0:0-part2", "sda2");
    link("by-id", "usb-Stick-0:0-part1", "sda1");
    link("by-uuid", "1111-AAAA", "sda1");
    link("by-uuid", "2222-BBBB", "sda2");
    link("by-uuid", "3333-CCCC", "mmcblk0p1");   // the Pi's own card

    finder.lookForDevChanges();
    drainMounts();
    const std::string dev = root.at("/dev/sda");
    EXPECT_EQ((std::vector<std::string>{"mount -v " + dev + "1 " + root.at("/mnt/sda1"),
                                        "mount -v " + dev + "2 " + root.at("/mnt/sda2")}),
              deviceMounts());
    EXPECT_TRUE(td->isAlreadyAttached(root.at("/mnt/sda1")));
    EXPECT_TRUE(td->isAlreadyAttached(root.at("/mnt/sda2")));
    // One line for the stick, not one for each partition.
    EXPECT_EQ(1u, logCount("device attached: " + dev + ", is atari drive: 1"));
    EXPECT_EQ(0u, logCount("mmcblk"));

    // Nothing changed: nothing happens.
    host.clear();
    finder.lookForDevChanges();
    drainMounts();
    EXPECT_TRUE(deviceMounts().empty());
    EXPECT_EQ(1u, logCount("device attached:"));

    // Only the links go; the file /dev/sda stays. The links alone decide what counts as plugged
    // in.
    unlinkAll();
    finder.lookForDevChanges();
    // Detaching happens within the scan itself, so there is no queue to drain.
    EXPECT_EQ(1u, logCount("device detached: " + dev));
    EXPECT_FALSE(td->isAlreadyAttached(root.at("/mnt/sda1")));
    EXPECT_FALSE(td->isAlreadyAttached(root.at("/mnt/sda2")));
}

TEST_F(UsbDiscovery, DiskWithoutPartitionsIsMountedWhole)
{
    link("by-id", "usb-Disk-0:0", "sdb");
    link("by-uuid", "4444-DDDD", "sdb");
    finder.lookForDevChanges();
    drainMounts();
    EXPECT_EQ(std::vector<std::string>{"mount -v " + root.at("/dev/sdb") + " " + root.at("/mnt/sdb")}, deviceMounts());
    EXPECT_TRUE(td->isAlreadyAttached(root.at("/mnt/sdb")));
    EXPECT_EQ(0u, logCount("is atari drive: 1"));   // no device node to read
}

TEST_F(UsbDiscovery, RawModeHandsTheWholeDeviceOverOnce)
{
    Scsi scsi;
    pthread_mutex_lock(&shared.mtxScsi);
    // Other threads may read this pointer, so it is set under its mutex.
    shared.scsi = &scsi;
    pthread_mutex_unlock(&shared.mtxScsi);
    shared.mountRawNotTrans = true;
    root.writeFile("/dev/sda", sector0(0x00, "BGM"));   // entry not in use
    link("by-id", "usb-Stick-0:0", "sda");
    link("by-id", "usb-Stick-0:0-part1", "sda1");
    link("by-id", "usb-Stick-0:0-part2", "sda2");
    link("by-id", "mmc-SD16G", "mmcblk0");

    finder.lookForDevChanges();
    drainMounts();
    // Three links lead to this stick, but it is handed over once, as the whole device.
    EXPECT_EQ(1u, logCount("should mount USB media as raw"));
    EXPECT_EQ(1u, logCount("device attached: " + root.at("/dev/sda") + ", is atari drive: 0"));
    // A plain file has no block-device size: the disk target refuses it, once.
    EXPECT_EQ(1u, logCount("DeviceMedia - failed to get the size of " + root.at("/dev/sda")));
    EXPECT_TRUE(deviceMounts().empty());
    EXPECT_EQ(0u, logCount("mmcblk"));

    // After clearMap the next scan hands it over again.
    finder.clearMap();
    finder.lookForDevChanges();
    // Two in total: one from the first scan and one from this scan.
    EXPECT_EQ(2u, logCount("should mount USB media as raw"));
}

TEST_F(UsbDiscovery, AtariPartitionIds)
{
    struct Case {
        unsigned char flag;
        const char* id;
        int atari;
    } cases[] = {{0x01, "BGM", 1}, {0x01, "GEM", 1}, {0x81, "XGM", 1}, {0x00, "BGM", 0}, {0x01, "FAT", 0}};
    // The link names partition sdc1, but the sector is read from sdc, the device without its
    // partition number.
    link("by-uuid", "1111-AAAA", "sdc1");
    // Bit 0 of the flag marks an entry in use, so 0x81 passes as well as 0x01, while 0x00 fails
    // even with a known id.
    for (const Case& c : cases) {
        root.writeFile("/dev/sdc", sector0(c.flag, c.id));
        // Without this the device would already be known and the scan would log nothing.
        finder.clearMap();
        size_t before = logCount("is atari drive: " + std::to_string(c.atari));
        finder.lookForDevChanges();
        EXPECT_EQ(before + 1, logCount("is atari drive: " + std::to_string(c.atari))) << c.id;
    }
    // Five bytes are less than a sector, which counts as no Atari drive.
    root.writeFile("/dev/sdc", "short");
    finder.clearMap();
    size_t before = logCount("is atari drive: 0");
    finder.lookForDevChanges();
    EXPECT_EQ(before + 1, logCount("is atari drive: 0"));
}
