/*
 * Checks how Version reads, formats and orders dates, and how it gathers board details into the
 * global rpiInfo. Input comes from literals or from files below a TempRoot, including a fake
 * cpuinfo and a fake dmesg script. A date that cannot be used leaves year, month and day at 0, and
 * the ordering tests rely on such an empty version being older than a real one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "core/Version.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

// Each field is checked against its own range, not against the calendar, so February 31 passes.
// One field out of range clears all three.
TEST(Version, FromStringAcceptsOnlyDatesInRange)
{
    struct Case {
        const char* text;
        int year, month, day;
    } cases[] = {
        {"2019-07-24", 2019, 7, 24}, {"2012-01-01", 0, 0, 0}, {"2019-13-01", 0, 0, 0},
        {"2051-01-01", 0, 0, 0},     {"2020-02-31", 2020, 2, 31}, {"garbage", 0, 0, 0},
    };
    for (const Case& c : cases) {
        Version v;
        v.fromString(c.text);
        EXPECT_EQ(v.year, c.year) << c.text;
        EXPECT_EQ(v.month, c.month) << c.text;
        EXPECT_EQ(v.day, c.day) << c.text;
    }
    Version v;
    // Text with a part missing returns a nonzero code; 0 means success.
    EXPECT_EQ(v.fromString("2019-07"), 2);
    EXPECT_EQ(v.fromString("2019-07-24"), 0);
    char text[16];
    v.toString(text);
    EXPECT_STREQ(text, "2019-07-24");
}

TEST(Version, BuildDateAndFakeOld)
{
    char out[16];
    Version::appVersionFromBuildDate("Jul 24 2019", false, out);
    EXPECT_STREQ(out, "2019-07-24");
    // The fake old version is the build date with two years taken off, 2019 becoming 2017.
    Version::appVersionFromBuildDate("Jul 24 2019", true, out);
    EXPECT_STREQ(out, "2017-07-24");
    // The compiler's date pads a one-digit day with a blank, which must come out as a leading
    // zero.
    Version::appVersionFromBuildDate("Dec  3 2026", false, out);
    EXPECT_STREQ(out, "2026-12-03");
    Version::appVersionFromBuildDate("Xyz 24 2019", false, out);
    EXPECT_STREQ(out, "YYYY-MM-DD");
    Version::getAppVersion(out);
    EXPECT_EQ(strlen(out), 10u);
}

TEST(Version, OrderingAndChecksum)
{
    Version a, b, empty;
    a.fromNumbers(2018, 12, 31);
    b.fromNumbers(2019, 1, 1);
    EXPECT_TRUE(a.isOlderThan(b));
    EXPECT_FALSE(b.isOlderThan(a));
    EXPECT_TRUE(empty.isOlderThan(b));
    EXPECT_FALSE(b.isOlderThan(empty));
    // The ordering is strict: equal versions, even two empty ones, are not older than each other.
    EXPECT_FALSE(empty.isOlderThan(empty));
    EXPECT_TRUE(a.isEqualTo(a));
    a.setUrlAndChecksum("http://x/y", "0x1f2e");
    EXPECT_EQ(a.getChecksum(), 0x1f2e);
    // Text that is not a hex number sets the checksum to 0 instead of keeping the earlier one.
    a.setUrlAndChecksum("http://x/y", "zz");
    EXPECT_EQ(a.getChecksum(), 0);
}

TEST(Version, FromFileAndReadLine)
{
    TempRoot root;
    root.writeFile("/v.txt", "2020-05-06\n");
    Version v;
    v.fromFile(root.at("/v.txt").c_str());
    EXPECT_EQ(v.year, 2020);
    // The same object is used again, so a missing file has to clear the 2020 read before.
    v.fromFile(root.at("/missing").c_str());
    EXPECT_EQ(v.year, 0);

    char out[8];
    root.writeFile("/line.txt", "abc\r\n");
    Version::readLineFromFile(root.at("/line.txt").c_str(), out, sizeof(out), "fb");
    EXPECT_STREQ(out, "abc");
    // The fallback is cut to the buffer: 8 bytes hold 7 characters and the terminator.
    Version::readLineFromFile(root.at("/missing").c_str(), out, sizeof(out), "a-very-long-fallback");
    EXPECT_STREQ(out, "a-very-");
}

TEST(Version, RaspberryPiInfoFromFakeCpuinfoAndDmesg)
{
    TempRoot root;
    RecordingHostSystem host(true);
    root.writeFile("/proc/cpuinfo",
                   "processor\t: 0\nHardware\t: BCM2835\nRevision\t: a02082\nSerial\t\t: 00000000abcdef12\n");
    root.writeFile("/bin/dmesg", "#!/bin/sh\necho '[    0.000000] Machine model: Raspberry Pi 3 Model B Rev 1.2'\n");
    // The script needs the execute bit, as it is run in place of the system's dmesg.
    chmod(root.at("/bin/dmesg").c_str(), 0755);

    Version::getRaspberryPiInfo();
    EXPECT_STREQ(rpiInfo.serial, "00000000abcdef12");
    EXPECT_STREQ(rpiInfo.revision, "a02082");
    EXPECT_STREQ(rpiInfo.model, "Raspberry Pi 3 Model B Rev 1.2");
    EXPECT_EQ(rpiInfo.revisionNumber, 0xA02082u);
    // A command without the root's path would have used the real machine's programs or files.
    for (const std::string& c : host.commands()) {
        EXPECT_NE(c.find(root.path()), std::string::npos) << "command escapes the root: " << c;
    }

    // With no usable fields, the second call must replace the values the first one left in
    // rpiInfo.
    root.writeFile("/proc/cpuinfo", "nothing here\n");
    root.writeFile("/bin/dmesg", "#!/bin/sh\ntrue\n");
    Version::getRaspberryPiInfo();
    EXPECT_STREQ(rpiInfo.revision, "unknown");
    EXPECT_STREQ(rpiInfo.model, "Raspberry Pi unknown model");
    EXPECT_EQ(rpiInfo.revisionNumber, 0u);
}
