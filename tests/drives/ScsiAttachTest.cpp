/*
 * Checks how media are bound to and released from bus IDs, calling the Scsi object directly rather
 * than sending commands. A medium first takes one of nine slots and is then bound to the lowest
 * free ID whose device type fits; without such an ID it keeps its slot unbound. The device types
 * are set before start(), since they decide where the boot medium and the configured image go.
 * Results are read from the ID table and from the log.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "drives/DeviceMedia.h"
#include "drives/Scsi.h"
#include "core/HwInfo.h"
#include "tests/drives/ScsiHarness.h"

using namespace drivestest;

namespace {

const std::vector<uint8_t> kFourSectors(4 * 512, 0x11);

// The boot files are written before any test starts the target, so the translated boot medium
// finds them when it is loaded.
struct ScsiAttachTest : ::testing::Test {
    ScsiHarness h;
    void SetUp() override { h.writeBootFiles(); }
};

}  // namespace

TEST_F(ScsiAttachTest, HddImageValueChoosesPathAndAccess)
{
    std::string plain = h.image("disk.img", kFourSectors);
    std::string spaced = h.image("my disk.img", kFourSectors);
    std::string fifo = h.root.at("/tmp/disk.fifo");
    // A pipe exists as a path but is no regular file, which separates this case from the missing
    // image.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    // For refused values path and access are placeholders, as they are compared only when
    // something was attached.
    struct Case {
        std::string value;
        bool attached;
        std::string path;
        int access;
    } cases[] = {
        {plain + " RO", true, plain, MEDIA_ACCESS_READ_ONLY},
        {plain + " READ_ONLY", true, plain, MEDIA_ACCESS_READ_ONLY},
        {plain + " READONLY", true, plain, MEDIA_ACCESS_READ_ONLY},
        {plain + " \n", true, plain, MEDIA_ACCESS_READ_WRITE},
        {plain + " RO \n\n", true, plain, MEDIA_ACCESS_READ_ONLY},
        {spaced, true, spaced, MEDIA_ACCESS_READ_WRITE},
        {plain + " ro", false, "", 0},   // case-sensitive: the whole text is the path
        {h.root.at("/tmp/missing.img"), false, "", 0},
        {fifo, false, "", 0},   // would block the core thread on its first read
        {fifo + " RO", false, "", 0},
        {"", false, "", 0},
    };
    h.setDevTypes({DEVTYPE_RAW, DEVTYPE_TRANSLATED});
    h.start(false);
    for (const Case& c : cases) {
        h.setHddImage(c.value);
        // Empties the slots first, so that each value is judged by itself and not by an image left
        // from the case before.
        h.scsi->detachAllMedia();
        h.scsi->reloadSettings(SETTINGSUSER_ACSI_MEDIA);
        const AttachedMedia* am = h.scsi->getAttachedMediaForId(0);
        // Has to stop the test on a mismatch, otherwise later cases would report errors that
        // follow from this one.
        ASSERT_EQ(am != nullptr, c.attached) << c.value;
        if (am) {
            EXPECT_EQ(am->hostPath, c.path) << c.value;
            EXPECT_EQ(am->sourceType, MEDIA_SOURCE_IMAGE);
            EXPECT_EQ(h.scsi->getDevInfo(0)->accessType, c.access) << c.value;
        }
        // The boot medium is bound every time, its slot read-only and its ID read-write.
        const AttachedMedia* boot = h.scsi->getAttachedMediaForId(1);
        ASSERT_NE(boot, nullptr);
        EXPECT_EQ(boot->hostPath, "TRANSLATED BOOT MEDIA");
        EXPECT_EQ(boot->accessType, MEDIA_ACCESS_READ_ONLY);
        EXPECT_EQ(h.scsi->getDevInfo(1)->accessType, MEDIA_ACCESS_READ_WRITE);
    }
    // The log shows the complete value with its lower-case ending, so the suffix was not cut off
    // before the attempt.
    EXPECT_TRUE(h.log.has("Scsi::loadSettings fail to attach HDDIMAGE " + plain + " ro"));
}

// The position in the type list is the ID. Here only 0 and 2 can take an image, and the configured
// one gets 0 first.
TEST_F(ScsiAttachTest, MediaTakeTheLowestFittingFreeId)
{
    std::string img = h.image("disk.img", kFourSectors);
    std::string dev1 = h.image("dev1.img", kFourSectors);
    std::string dev2 = h.image("dev2.img", kFourSectors);
    h.setDevTypes({DEVTYPE_RAW, DEVTYPE_TRANSLATED, DEVTYPE_RAW, DEVTYPE_OFF, DEVTYPE_SD});
    h.setHddImage(img);
    h.start(false);

    EXPECT_EQ(h.scsi->getAttachedMediaForId(0)->hostPath, img);
    EXPECT_EQ(h.scsi->getAttachedMediaForId(1)->sourceType, MEDIA_SOURCE_TRANSLATEDBOOT);
    EXPECT_EQ(h.scsi->getAttachedMediaForId(4)->hostPath, "SD_CARD");
    EXPECT_EQ(h.scsi->getAttachedMediaForId(4)->sourceType, MEDIA_SOURCE_SD_CARD);

    EXPECT_TRUE(h.scsi->attachToHostPath(dev1, MEDIA_SOURCE_IMAGE, MEDIA_ACCESS_READ_WRITE));
    EXPECT_EQ(h.scsi->getAttachedMediaForId(2)->hostPath, dev1);
    // ID 2 was the last fitting one. The result is false although the medium now holds a slot, as
    // the log line confirms.
    EXPECT_FALSE(h.scsi->attachToHostPath(dev2, MEDIA_SOURCE_IMAGE, MEDIA_ACCESS_READ_WRITE));
    EXPECT_TRUE(h.log.has("Scsi::attachToHostPath - " + dev2 + " - media attached, but not attached to ACSI ID!"));
    EXPECT_EQ(h.scsi->getAttachedMediaForId(3), nullptr);

    // Bound already: nothing happens. Unbound but kept: bound once an ID frees up.
    EXPECT_TRUE(h.scsi->attachToHostPath(dev1, MEDIA_SOURCE_IMAGE, MEDIA_ACCESS_READ_WRITE));
    EXPECT_TRUE(h.log.has("media was already attached to ACSI ID 2, not doing anything."));
    // Frees both slot and ID of dev1. The waiting dev2 does not move up by itself; it gets ID 2
    // only with the next attach call.
    h.scsi->detachMediaByHostPath(dev1);
    EXPECT_EQ(h.scsi->getAttachedMediaForId(2), nullptr);
    EXPECT_TRUE(h.scsi->attachToHostPath(dev2, MEDIA_SOURCE_IMAGE, MEDIA_ACCESS_READ_WRITE));
    EXPECT_TRUE(h.log.has("media was already attached, attached to ACSI ID 2"));
    EXPECT_EQ(h.scsi->getAttachedMediaForId(2)->hostPath, dev2);

    // Covers numbers outside 0 to 7, an ID switched off and one missing from the type list; each
    // gives a null pointer.
    for (int id : {-1, 8, 3, 5}) {
        EXPECT_EQ(h.scsi->getAttachedMediaForId(id), nullptr) << id;
    }
}

// Slots run out independently of IDs: only ID 0 takes images here, so seven of the eight media
// stay unbound and still use up a slot.
TEST_F(ScsiAttachTest, MediumBeyondTheNineSlotsIsRefused)
{
    h.setDevTypes({DEVTYPE_RAW, DEVTYPE_TRANSLATED});
    h.start(false);   // the boot medium holds one slot
    for (int i = 0; i < 8; i++) {
        std::string p = h.image("m" + std::to_string(i) + ".img", kFourSectors);
        // The result is ignored on purpose, because it is false for each image after the first.
        h.scsi->attachToHostPath(p, MEDIA_SOURCE_IMAGE, MEDIA_ACCESS_READ_WRITE);
    }
    std::string extra = h.image("extra.img", kFourSectors);
    EXPECT_FALSE(h.scsi->attachToHostPath(extra, MEDIA_SOURCE_IMAGE, MEDIA_ACCESS_READ_WRITE));
    EXPECT_TRUE(h.log.has("Scsi::attachToHostPath - " + extra + "(IMAGE) - no empty slot! Not attaching."));
}

// Each way of detaching must release just its own media: one path, all devices, or everything
// including the boot medium.
TEST_F(ScsiAttachTest, DetachByPathTypeIdAndAll)
{
    std::string img = h.image("disk.img", kFourSectors);
    h.setDevTypes({DEVTYPE_RAW, DEVTYPE_TRANSLATED, DEVTYPE_RAW, DEVTYPE_RAW});
    h.setHddImage(img);
    h.start(false);
    LoopDevice loop(h.image("dev.img", kFourSectors), false);
    // Loop devices may not be available to the user running the tests; the image checks below run
    // either way.
    if (loop.ok()) {
        ASSERT_TRUE(h.scsi->attachToHostPath(loop.path(), MEDIA_SOURCE_DEVICE, MEDIA_ACCESS_READ_WRITE));
        EXPECT_EQ(h.scsi->getAttachedMediaForId(2)->sourceType, MEDIA_SOURCE_DEVICE);
        EXPECT_EQ(h.scsi->getAttachedMediaForId(2)->accessType, MEDIA_ACCESS_READ_WRITE);
        h.scsi->detachAllDeviceMedia();
        EXPECT_EQ(h.scsi->getAttachedMediaForId(2), nullptr);
        EXPECT_NE(h.scsi->getAttachedMediaForId(0), nullptr);
        // The device was closed: it can be opened exclusively again.
        DeviceMedia again;
        EXPECT_TRUE(again.open(loop.path().c_str(), false));
    }
    h.scsi->detachMediaByHostPath(img);
    EXPECT_EQ(h.scsi->getAttachedMediaForId(0), nullptr);
    // An unknown path must be harmless.
    h.scsi->detachMediaByHostPath("/no/such/path");

    // The setting still names the image, so a reload brings it back after the detach.
    h.scsi->reloadSettings(SETTINGSUSER_ACSI_MEDIA);
    EXPECT_NE(h.scsi->getAttachedMediaForId(0), nullptr);
    h.scsi->detachAllMedia();
    for (int id = 0; id < 8; id++) {
        EXPECT_EQ(h.scsi->getAttachedMediaForId(id), nullptr) << id;
    }
}

TEST_F(ScsiAttachTest, DeviceThatCannotBeOpenedIsNotAttached)
{
    h.setDevTypes({DEVTYPE_RAW, DEVTYPE_TRANSLATED});
    h.start(false);
    std::string notDev = h.image("plain.img", kFourSectors);
    // An ordinary file is offered as a device; the attach has to fail and leave no medium on the
    // free ID 0.
    EXPECT_FALSE(h.scsi->attachToHostPath(notDev, MEDIA_SOURCE_DEVICE, MEDIA_ACCESS_READ_WRITE));
    EXPECT_TRUE(h.log.has("Scsi::attachToHostPath - failed to open device " + notDev + "! Not attaching."));
    EXPECT_EQ(h.scsi->getAttachedMediaForId(0), nullptr);
}

// The boot image carries its own bus ID, and this has to follow the ID it was bound to, here 3.
TEST_F(ScsiAttachTest, BootMediumCarriesTheIdOfItsBinding)
{
    h.setDevTypes({DEVTYPE_OFF, DEVTYPE_OFF, DEVTYPE_OFF, DEVTYPE_TRANSLATED});
    h.start(false);
    ASSERT_NE(h.scsi->getAttachedMediaForId(3), nullptr);
    // The pointer is kept across the update below, so the new ID must be written into the same
    // buffer.
    const uint8_t* s0 = h.scsi->translatedBootMedia().imageData();
    EXPECT_EQ(s0[0x40 + TranslatedBootMedia::kCfgBusId], 3);

    hwInfo.hddIface = HDD_IFACE_SCSI;
    // On a SCSI bus the stored value is the ID plus 8, so 3 becomes 11, while the log still names
    // the plain ID.
    h.scsi->updateTranslatedBootMedia();
    EXPECT_EQ(s0[0x40 + TranslatedBootMedia::kCfgBusId], 11);
    EXPECT_TRUE(h.log.has("Scsi::updateTranslatedBootMedia() - the bus ID of QV_DD is: 3"));
    // hwInfo is global and outlives the test; later tests expect the ACSI setting.
    hwInfo.hddIface = HDD_IFACE_ACSI;
}
