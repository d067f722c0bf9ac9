/*
 * Checks the Utils helpers against fixed values and, for dates, time zones and interface
 * addresses, against what python3, date and ip report when run through a shell. Tests that work on
 * files create a TempRoot first and then name both their own files and the expected results below
 * it. Where a helper may start other programs, a RecordingHostSystem keeps the command lines, so a
 * test can check what was run or that nothing was. Several helpers return results through
 * reference arguments, so variables are reused from call to call and must be overwritten each
 * time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Settings.h"
#include "core/Utils.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TempRoot.h"

namespace {

// Strips line ends from the tail only, so one-line output compares directly with a literal and a
// command that printed just a newline counts as empty.
std::string runAndCapture(const std::string& command)
{
    std::string out = commandOutput(command);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

}  // namespace

// The joined path gets exactly one slash at the seam, whether both sides, one side or neither
// brings it. An empty side adds no slash at all, so "" and "b" stay the relative path "b".
TEST(Utils, MergeHostPaths)
{
    struct Case {
        const char* dest;
        const char* tail;
        const char* result;
    } cases[] = {
        {"/mnt/a/", "/b", "/mnt/a/b"}, {"/mnt/a", "b", "/mnt/a/b"}, {"", "b", "b"},
        {"/mnt/a", "", "/mnt/a"},      {"/mnt/a/", "b", "/mnt/a/b"}, {"/mnt/a", "/b", "/mnt/a/b"},
    };
    for (const Case& c : cases) {
        // The merge writes its result into the first argument, so each case needs its own
        // modifiable copy.
        std::string d = c.dest;
        Utils::mergeHostPaths(d, c.tail);
        EXPECT_EQ(d, c.result) << c.dest << " + " << c.tail;
    }
}

// The directory part keeps its trailing slash, so directory plus file gives back the input. An
// extension is what follows the last dot, without the dot itself.
TEST(Utils, PathAndNameSplitting)
{
    std::string dir, file, base, ext, out;
    Utils::splitFilenameFromPath("/a/b/c.txt", dir, file);
    EXPECT_EQ(dir, "/a/b/");
    EXPECT_EQ(file, "c.txt");
    Utils::splitFilenameFromPath("plain", dir, file);
    EXPECT_EQ(dir, "");
    EXPECT_EQ(file, "plain");
    Utils::splitFilenameFromExt("ARCHIVE.TAR.GZ", base, ext);
    EXPECT_EQ(base, "ARCHIVE.TAR");
    EXPECT_EQ(ext, "GZ");
    Utils::splitFilenameFromExt("README", base, ext);
    EXPECT_EQ(base, "README");
    EXPECT_EQ(ext, "");
    Utils::replaceExtension("GAME.ST", "msa", out);
    EXPECT_EQ(out, "GAME.msa");
    // A name without an extension is left as it is; none is appended.
    Utils::replaceExtension("README", "msa", out);
    EXPECT_EQ(out, "README");
    EXPECT_TRUE(Utils::isZIPfile("/x/Games.ZiP"));
    // The dot is required: a file merely called "zip" is no archive.
    EXPECT_FALSE(Utils::isZIPfile("/x/zip"));
    EXPECT_EQ(Utils::getExtension("noext"), nullptr);

    std::vector<std::string> parts;
    // The delimiter at the end must not produce an empty fourth item.
    Utils::splitString("A%S%D%", '%', parts);
    EXPECT_EQ(parts, (std::vector<std::string>{"A", "S", "D"}));
}

// A packed date holds years since 1980 from bit 9 up, the month in bits 5 to 8 and the day in bits
// 0 to 4. 0x4A21 is therefore 37, 1, 1, which is 2017-01-01.
TEST(Utils, GemdosDateAndTimeAgreeWithPython)
{
    struct tm t {};
    // 2017-01-01 is 0x4A21; 1980-01-01 00:00:00 is 0x0021 / 0.
    Utils::fileTimeFromAtari(0x4A21, 0, t);
    EXPECT_EQ(t.tm_year + 1900, 2017);
    // struct tm counts months from 0 while the packed date counts from 1, so both directions have
    // to shift by one.
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 1);
    t = {};
    t.tm_year = 80;
    t.tm_mday = 1;
    EXPECT_EQ(Utils::fileTimeToAtariDate(&t), 0x0021);
    EXPECT_EQ(Utils::fileTimeToAtariTime(&t), 0);
    EXPECT_EQ(Utils::fileTimeToAtariDate(nullptr), 0);

    // An independent encoder: Python's datetime fields packed the FAT way.
    const char* stamps[] = {"1999-12-31 23:59:58", "2024-02-29 12:34:56", "2107-12-31 00:00:00"};
    // The stamps have even seconds because the packed time stores seconds halved; an odd second
    // could not survive the round trip below. 2107 is the last year that fits, 1980 + 127.
    for (const char* s : stamps) {
        std::string py = runAndCapture(std::string("python3 -c \"import datetime as d;t=d.datetime.strptime('") + s +
                                       "','%Y-%m-%d %H:%M:%S');print(((t.year-1980)<<9)|(t.month<<5)|t.day,"
                                       "(t.hour<<11)|(t.minute<<5)|(t.second//2))\"");
        unsigned date = 0, time = 0;
        // If python3 fails there are no two numbers to read, and the test stops here instead of
        // comparing with the zeros set above.
        ASSERT_EQ(sscanf(py.c_str(), "%u %u", &date, &time), 2) << py;
        struct tm parsed {};
        strptime(s, "%Y-%m-%d %H:%M:%S", &parsed);
        EXPECT_EQ(Utils::fileTimeToAtariDate(&parsed), date) << s;
        EXPECT_EQ(Utils::fileTimeToAtariTime(&parsed), time) << s;
        struct tm back {};
        Utils::fileTimeFromAtari((uint16_t)date, (uint16_t)time, back);
        EXPECT_EQ(back.tm_year, parsed.tm_year);
        EXPECT_EQ(back.tm_mon, parsed.tm_mon);
        EXPECT_EQ(back.tm_mday, parsed.tm_mday);
        EXPECT_EQ(back.tm_hour, parsed.tm_hour);
        EXPECT_EQ(back.tm_min, parsed.tm_min);
        EXPECT_EQ(back.tm_sec, parsed.tm_sec);
    }
}

// Starting from 0xFF shows that the attribute byte is replaced rather than combined with its old
// value.
TEST(Utils, AttributesAndBigEndian)
{
    uint8_t a = 0xFF;
    Utils::attributesHostToAtari(true, true, a);
    EXPECT_EQ(a, 0x11);
    Utils::attributesHostToAtari(false, false, a);
    EXPECT_EQ(a, 0);

    uint8_t b[4];
    Utils::storeDword(b, 0x12345678);
    // The bytes are checked directly as well, since a store and a load with the same wrong order
    // would still agree with each other.
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[3], 0x78);
    EXPECT_EQ(Utils::getDword(b), 0x12345678u);
    EXPECT_EQ(Utils::get24bits(b), 0x123456u);
    Utils::storeWord(b, 0xBEEF);
    EXPECT_EQ(Utils::getWord(b), 0xBEEF);
    EXPECT_EQ(Utils::swapWord(0x1234), 0x3412);
}

// Millisecond counters are 32 bits wide and wrap. 0xFFFFFF00 + 0x200 becomes 0x100, which a plain
// comparison would take for the earlier time.
TEST(Utils, DeadlinesSurviveTheWrap)
{
    uint32_t nearWrap = 0xFFFFFF00u;
    EXPECT_TRUE(Utils::isAfter(nearWrap + 0x200, nearWrap));   // wrapped past 0
    EXPECT_FALSE(Utils::isAfter(nearWrap, nearWrap + 0x200));
    // A deadline equal to the current time already counts as past.
    EXPECT_TRUE(Utils::isPast(Utils::getCurrentMs()));
    EXPECT_FALSE(Utils::isPast(Utils::getEndTime(100000)));
}

// The text follows the POSIX TZ convention, where the sign is reversed: zones east of Greenwich
// are negative. An offset of 5.75 hours gives "UTC-05:45", the fraction becoming 0.75 * 60 = 45
// minutes; whole hours carry no minutes.
TEST(Utils, TimezoneTextAndProfileScriptAgreeWithDate)
{
    TempRoot root;
    RecordingHostSystem recorder;
    struct Case {
        float offset;
        const char* text;
    } cases[] = {{1, "UTC-01"}, {-3.5f, "UTC+03:30"}, {0, "UTC"}, {5.75f, "UTC-05:45"}, {-1, "UTC+01"}, {0.5f, "UTC"}};
    Settings s;
    for (const Case& c : cases) {
        s.setFloat("TIME_UTC_OFFSET", c.offset);
        char tz[64];
        Utils::timezoneStringFromSettings(tz);
        EXPECT_STREQ(tz, c.text) << c.offset;
    }

    // The loop left its last offset in the settings, so the value is set again before the script
    // is written from it.
    s.setFloat("TIME_UTC_OFFSET", 5.75f);
    Utils::setTimezoneVariable_inProfileScript();
    std::string script = root.at("/etc/profile.d/set_timezone.sh");
    EXPECT_EQ(root.readFile("/etc/profile.d/set_timezone.sh"), "export TZ=\"UTC-05:45\"\n");
    struct stat st;
    ASSERT_EQ(stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The shell that sources the script and the date tool see the same offset as TZ=... date.
    std::string viaScript = runAndCapture(". " + script + " && date -d @0 +%z");
    std::string direct = runAndCapture("TZ='UTC-05:45' date -d @0 +%z");
    // The literal matters as well as the comparison: if both commands failed, two empty strings
    // would agree.
    EXPECT_EQ(viaScript, "+0545");
    EXPECT_EQ(viaScript, direct);
    EXPECT_TRUE(recorder.commands().empty());   // written with file operations, no shell
}

TEST(Utils, CopyFileReportsWriteErrors)
{
    TempRoot root;
    root.writeFile("/src.bin", std::string(200000, 'z'));
    EXPECT_TRUE(Utils::copyFile(root.at("/src.bin"), root.at("/dst.bin")));
    EXPECT_EQ(root.readFile("/dst.bin"), std::string(200000, 'z'));
    EXPECT_FALSE(Utils::copyFile(root.at("/missing"), root.at("/dst2.bin")));
    // The copy does not create a missing destination folder; it fails.
    EXPECT_FALSE(Utils::copyFile(root.at("/src.bin"), root.at("/nodir/x")));
    // /dev/full can be opened, but writes to it fail with "no space left". With buffered output
    // that error may appear only on flush or close, so those results count too. Systems without
    // the device skip this check.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(Utils::copyFile(root.at("/src.bin"), "/dev/full"));
    }
}

TEST(Utils, MkpathCreatesParents)
{
    TempRoot root;
    EXPECT_EQ(Utils::mkpath(root.at("/a/b/c").c_str(), 0755), 0);
    EXPECT_TRUE(root.exists("/a/b/c"));
    // A path that already exists is a success, so callers may repeat the call.
    EXPECT_EQ(Utils::mkpath(root.at("/a/b/c").c_str(), 0755), 0);
    EXPECT_EQ(Utils::mkpath(nullptr, 0755), -1);
}

// udev writes special characters in label links as \x and two hex digits, so a space is stored as
// the four characters \x20 and must be decoded. The link targets are never created here, so the
// lookup has to manage with dangling links.
TEST(Utils, DeviceLabelFromByLabelLinksWithEscapes)
{
    TempRoot root;
    root.mkdirs("/dev/disk/by-label");
    std::filesystem::create_symlink("../../sdb1", root.at("/dev/disk/by-label/MY\\x20DISK"));
    std::filesystem::create_symlink("../../sdc1", root.at("/dev/disk/by-label/OTHER"));
    EXPECT_EQ(Utils::getDeviceLabel("/dev/sdb1"), "MY DISK");
    EXPECT_EQ(Utils::getDeviceLabel("/dev/sdc1"), "OTHER");
    EXPECT_EQ(Utils::getDeviceLabel("/dev/sdd1"), "");
    // A bare name finds nothing, although sdb1 has a label under its full path.
    EXPECT_EQ(Utils::getDeviceLabel("sdb1"), "");
}

TEST(Utils, UnzipFloppyImageWithRealZip)
{
    TempRoot root;
    // With true the recorder also lets the commands run; the unpacked file is read back below.
    RecordingHostSystem recorder(true);
    auto makeZip = [&](const std::string& zipName, const std::vector<std::string>& files) {
        std::string dir = root.at("/src-" + zipName);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (const std::string& f : files) {
            std::filesystem::create_directories(std::filesystem::path(dir + "/" + f).parent_path());
            root.writeFile("/src-" + zipName + "/" + f, "content of " + f);
        }
        // Changing into the folder first makes zip store names relative to it. The quotes keep the
        // blanks and the semicolon in the archive name away from the shell.
        std::string cmd = "cd '" + dir + "' && zip -q -r '" + root.at("/" + zipName) + "'";
        for (const std::string& f : files) {
            cmd += " '" + f + "'";
        }
        ASSERT_EQ(system(cmd.c_str()), 0);
    };

    // The unpack folder is fixed and emptied by each call, so the lock is held for as long as the
    // returned image is in use, not just during the call.
    std::lock_guard<std::mutex> lock(Utils::floppyUnzipMutex());
    std::string image;
    // The readme comes first, so the image must be picked by its type and not by its position.
    makeZip("game; rm -rf x.zip", {"readme.txt", "GAME.MSA"});
    EXPECT_TRUE(Utils::unZIPfloppyImageAndReturnFirstImage(root.at("/game; rm -rf x.zip").c_str(), image));
    EXPECT_EQ(image, root.at("/tmp/zipedfloppy/GAME.MSA"));
    EXPECT_EQ(root.readFile("/tmp/zipedfloppy/GAME.MSA"), "content of GAME.MSA");
    // The archive path went to unzip as one argument.
    EXPECT_TRUE(recorder.ran("unzip -o " + root.at("/game; rm -rf x.zip") + " -d "));

    makeZip("nested.zip", {"sub/DISK.ST"});
    // An image inside a subfolder is not found, and the name left from the previous call is
    // emptied.
    EXPECT_FALSE(Utils::unZIPfloppyImageAndReturnFirstImage(root.at("/nested.zip").c_str(), image));
    EXPECT_EQ(image, "");
    EXPECT_FALSE(root.exists("/tmp/zipedfloppy/GAME.MSA"));   // folder is cleared each time
}

TEST(Utils, InterfaceAddressesAgreeWithIp)
{
    IfaceAddresses addrs, masks;
    ASSERT_EQ(Utils::getIpAdds(addrs, &masks), 0);
    // Each interface takes five bytes: a flag, then the four address bytes. eth0 starts at 0 and
    // wlan0 at 5.
    for (int i = 0; i < 2; i++) {
        const char* name = i == 0 ? "eth0" : "wlan0";
        std::string ip = runAndCapture(std::string("ip -4 -o addr show dev ") + name +
                                       " 2>/dev/null | awk '{print $4}' | head -n1");
        int off = i * 5;
        if (ip.empty()) {
            // Without an IPv4 address, or without the interface, just the flag is checked.
            EXPECT_EQ(addrs.bytes[off], 0) << name;
            continue;
        }
        unsigned a, b, c, d, prefix;
        ASSERT_EQ(sscanf(ip.c_str(), "%u.%u.%u.%u/%u", &a, &b, &c, &d, &prefix), 5) << ip;
        EXPECT_EQ(addrs.bytes[off], 1);
        EXPECT_EQ(addrs.bytes[off + 1], a);
        EXPECT_EQ(addrs.bytes[off + 2], b);
        EXPECT_EQ(addrs.bytes[off + 3], c);
        EXPECT_EQ(addrs.bytes[off + 4], d);
        // A prefix of 24 gives 0xFFFFFFFF << 8 = 0xFFFFFF00. Prefix 0 is handled apart because
        // shifting a 32-bit value by 32 is undefined.
        uint32_t mask = prefix ? 0xFFFFFFFFu << (32 - prefix) : 0;
        EXPECT_EQ(masks.bytes[off + 1], (mask >> 24) & 0xFF);
        EXPECT_EQ(masks.bytes[off + 4], mask & 0xFF);
    }
}
