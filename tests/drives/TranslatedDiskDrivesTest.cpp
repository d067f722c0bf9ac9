/*
 * Tests the table of 16 drives by itself: which folder sits under which letter, and how a path
 * from the ST becomes a host path. A test writes letters and share into the settings, calls
 * create(), which is given no data transfer, and then asks the object directly. Mounts are looked
 * at only as recorded requests. The disk is a single shared instance, so it is deleted after each
 * test, and also in between where a test needs a new one with other settings.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Settings.h"
#include "drives/TranslatedDisk.h"
#include "tests/support/TempRoot.h"

namespace {

// The drive table on its own: no data transfer needed.
class TranslatedDiskDrives : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Letters turn into indexes counted from A as 0: C is 2, O is 14 and P is 15.
        s.setChar("DRIVELETTER_FIRST", 'C');
        s.setChar("DRIVELETTER_SHARED", 'P');
        s.setChar("DRIVELETTER_CONFDRIVE", 'O');
        root.mkdirs("/tmp/configdrive");
    }
    void TearDown() override { TranslatedDisk::deleteInstance(); }

    TranslatedDisk* create() { return TranslatedDisk::createInstance(nullptr, nullptr, nullptr); }
    void enableShare(bool nfs, const char* address, const char* path)
    {
        s.setBool("SHARED_ENABLED", true);
        s.setBool("SHARED_NFS_NOT_SAMBA", nfs);
        s.setString("SHARED_ADDRESS", address);
        s.setString("SHARED_PATH", path);
        s.setString("SHARED_USERNAME", "user");
        s.setString("SHARED_PASSWORD", "secret");
    }

    TempRoot root;
    Settings s;
};

std::string report(TranslatedDisk* td, int index)
{
    std::string r;
    td->driveGetReport(index, r);
    return r;
}

}   // namespace

TEST_F(TranslatedDiskDrives, ConfigAndSharedDrivesAtTheirLetters)
{
    enableShare(false, "192.168.1.5", "share/atari");
    TranslatedDisk* td = create();
    EXPECT_TRUE(td->driveIsEnabled(14));
    EXPECT_TRUE(td->driveIsEnabled(15));
    EXPECT_TRUE(td->isDriveIndexReadOnly(14));
    EXPECT_FALSE(td->isDriveIndexReadOnly(15));
    // Bits 14 and 15 are O and P. Bits 0 and 1 are A and B, which are set although nothing was
    // attached there.
    EXPECT_EQ(0xC003, td->getDrivesBitmap());
    EXPECT_EQ("config drive (located at /tmp/configdrive)", report(td, 14));
    EXPECT_EQ("shared drive, samba: \\\\192.168.1.5\\share\\atari", report(td, 15));
    EXPECT_EQ(root.at("/mnt/shared"), td->drive(15).hostRootPath);

    ASSERT_EQ(1, td->mountRequestCount());
    const TranslatedMountRequest& m = td->lastMountRequest();
    EXPECT_EQ(TranslatedMountRequest::MOUNT_SHARE, m.action);
    EXPECT_EQ("192.168.1.5", m.host);
    EXPECT_EQ("share/atari", m.hostDir);
    EXPECT_EQ("secret", m.password);
    EXPECT_EQ(root.at("/mnt/shared"), m.mountDir);

    EXPECT_EQ("USB trans  ZIP dir", td->frontDisplayLine(7));
    EXPECT_EQ("config:O   shared:P", td->frontDisplayLine(8));
    EXPECT_EQ("drvs: ", td->frontDisplayLine(9));
}

TEST_F(TranslatedDiskDrives, ShareDescriptions)
{
    struct Case {
        bool nfs;
        const char* path;
        const char* expected;
    } cases[] = {
        {true, "export/st", "shared drive, NFS: nas:/export/st"},
        {true, "\\export\\st", "shared drive, NFS: nas:/export/st"},
        {false, "/music/st", "shared drive, samba: \\\\nas\\music\\st"},
    };
    // The separators come out the same whichever went in: slashes with a leading one for NFS,
    // backslashes for samba.
    for (const Case& c : cases) {
        enableShare(c.nfs, "nas", c.path);
        TranslatedDisk* td = create();
        EXPECT_EQ(c.expected, report(td, 15)) << c.path;
        EXPECT_EQ(std::string::npos, report(td, 15).find("secret"));
        TranslatedDisk::deleteInstance();
    }
}

TEST_F(TranslatedDiskDrives, SharedDriveWithoutLetterAndEqualLetters)
{
    enableShare(true, "nas", "/export");
    s.setString("DRIVELETTER_SHARED", "");   // missing letter: index 190
    TranslatedDisk* td = create();
    EXPECT_EQ(1, td->mountRequestCount());
    EXPECT_FALSE(td->isAlreadyAttached(root.at("/mnt/shared")));
    TranslatedDisk::deleteInstance();

    s.setChar("DRIVELETTER_SHARED", 'O');   // same as the config drive: config, attached last, wins
    td = create();
    EXPECT_EQ(TRANSLATED_DRIVE_CONFIG, td->drive(14).translatedType);
    EXPECT_EQ(root.at("/tmp/configdrive"), td->drive(14).hostRootPath);
}

TEST_F(TranslatedDiskDrives, UsbDrivesFillFreeLettersUpward)
{
    enableShare(false, "nas", "x");
    s.setChar("DRIVELETTER_SHARED", 'E');
    TranslatedDisk* td = create();
    std::vector<int> got;
    // Thirteen drives meet twelve free letters: C, D, the nine from F to N, and P. The last attach
    // must fail and goes down as -1.
    for (int i = 0; i < 13; i++) {
        std::string path = root.at("/mnt/sd" + std::string(1, (char)('a' + i)) + "1");
        bool ok = td->attachToHostPath(path, TRANSLATED_DRIVE_USB, "/dev/sdx1");
        if (!ok) {
            got.push_back(-1);
            continue;
        }
        // attachToHostPath() only tells whether it worked, not which letter it took, so the table
        // is searched for the path.
        for (int d = 0; d < 16; d++) {
            if (td->driveIsEnabled(d) && td->drive(d).hostRootPath == path) got.push_back(d);
        }
    }
    // C D, skip E (shared), F..N, skip O (config), P; then full.
    EXPECT_EQ((std::vector<int>{2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, -1}), got);
    EXPECT_EQ("drvs: CDFGHIJKLMNP", td->frontDisplayLine(9));
    EXPECT_EQ("USB drive - device: /dev/sdx1", report(td, 2));

    // Attaching again changes nothing.
    EXPECT_TRUE(td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/other"));
    EXPECT_EQ("/dev/sdx1", td->drive(2).devicePath);

    // A USB drive is preferred over the share, and the share is the answer once the USB drives are
    // gone. detachAllUsbMedia() has to leave both the share and the config drive in place.
    std::string path;
    ASSERT_TRUE(td->getPathToUsbDriveOrSharedDrive(path));
    EXPECT_EQ(root.at("/mnt/sda1"), path);
    td->detachAllUsbMedia();
    ASSERT_TRUE(td->getPathToUsbDriveOrSharedDrive(path));
    EXPECT_EQ(root.at("/mnt/shared"), path);
    EXPECT_TRUE(td->driveIsEnabled(14));
}

TEST_F(TranslatedDiskDrives, ReloadKeepsDrivesUnderNewLetters)
{
    TranslatedDisk* td = create();
    ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1"));
    EXPECT_TRUE(td->driveIsEnabled(2));
    s.setChar("DRIVELETTER_FIRST", 'H');
    s.setChar("DRIVELETTER_CONFDRIVE", 'M');
    s.setBool("USE_ZIP_DIR", false);
    // The test does not attach anything again: the reload alone must move the USB drive from 2 to
    // 7 and the config drive from 14 to 12. Read-only moves along with the config drive, and the
    // current drive is index 0 afterwards.
    td->reloadSettings(SETTINGSUSER_TRANSLATED_DISK);
    EXPECT_FALSE(td->driveIsEnabled(2));
    EXPECT_TRUE(td->driveIsEnabled(7));
    EXPECT_EQ(root.at("/mnt/sda1"), td->drive(7).hostRootPath);
    EXPECT_TRUE(td->driveIsEnabled(12));
    EXPECT_FALSE(td->driveIsEnabled(14));
    EXPECT_TRUE(td->isDriveIndexReadOnly(12));
    EXPECT_FALSE(td->isDriveIndexReadOnly(14));
    EXPECT_EQ(0, td->getCurrentDriveIndex());
    EXPECT_EQ("USB trans  ZIP file", td->frontDisplayLine(7));
}

TEST_F(TranslatedDiskDrives, PathTranslation)
{
    // The ST sees blanks as underscores, and what goes beyond eight characters spills into the
    // extension: "level one" is LEVEL_ON.E. A name without a match on the host, such as FOO, is
    // passed on as it stands.
    root.mkdirs("/mnt/sda1/My Games/level one");
    TranslatedDisk* td = create();
    ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1"));
    struct Case {
        const char* atari;
        bool ok;
        const char* fullAtari;
        int drive;
        const char* host;
    } cases[] = {
        {"C:", true, "", 2, "/mnt/sda1"},
        {"C:\\", true, "", 2, "/mnt/sda1"},
        {"c:FOO", true, "/FOO", 2, "/mnt/sda1/FOO"},
        {"C:\\MY_GAMES\\LEVEL_ON.E\\X.TXT", true, "/MY_GAMES/LEVEL_ON.E/X.TXT", 2, "/mnt/sda1/My Games/level one/X.TXT"},
        {"C:\\..\\..\\X", true, "/X", 2, "/mnt/sda1/X"},
        {"C:\\A\\.\\B\\..\\C", true, "/A/C", 2, "/mnt/sda1/A/C"},
        {"A:\\X", false, "", -1, ""},
        {"Q:\\X", false, "", -1, ""},
        {"E:\\X", false, "", -1, ""},
        {"RELATIVE", false, "", 0, ""},   // the current drive is A: after attach
    };
    for (const Case& c : cases) {
        std::string full, host;
        // drive and waiting start with values that no case expects, so a result left unset shows
        // up. For failing cases only the return value and the waiting flag are compared.
        int drive = -9, zip = 0;
        bool waiting = true;
        bool ok = td->createFullAtariPathAndFullHostPath(c.atari, full, drive, host, waiting, zip);
        EXPECT_EQ(c.ok, ok) << c.atari;
        EXPECT_FALSE(waiting);
        if (c.ok) {
            EXPECT_EQ(c.fullAtari, full) << c.atari;
            EXPECT_EQ(c.drive, drive) << c.atari;
            EXPECT_EQ(root.at(c.host), host) << c.atari;
        }
    }

    // 65 components keep the first 64.
    std::string longPath = "C:";
    // Seventy components, D0 to D69, go in. Sixty-four slashes come out with D0 still in front, so
    // it is the tail that is cut off.
    for (int i = 0; i < 70; i++) longPath += "\\D" + std::to_string(i);
    std::string full, host;
    int drive, zip;
    bool waiting;
    ASSERT_TRUE(td->createFullAtariPathAndFullHostPath(longPath, full, drive, host, waiting, zip));
    EXPECT_EQ(64, (int)std::count(full.begin(), full.end(), '/'));
    EXPECT_EQ(0u, full.rfind("/D0/", 0));

    // Replaced in place, one character for one: blank and bar become underscores, 0x82 becomes e,
    // 0x9e becomes s, and 0xa8 ends up as an underscore.
    char name[] = "A B|\x82\x9e\xa8.TXT";
    td->replaceNonAllowedCharacters(name);
    EXPECT_STREQ("A_B_es_.TXT", name);
}
