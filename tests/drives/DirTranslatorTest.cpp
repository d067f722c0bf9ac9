/*
 * Checks how host folders are shown to the ST: searches that fill a FindStorage with short names,
 * and the way back from a short path to the host's long one. The fixture builds a small drive in a
 * temporary root, and one DirTranslator serves all calls of a test, so names learnt in one call
 * carry over to the next. Several tests rely on that: they change the folder, or its modification
 * time, between lookups to see when the translator lists it again. Expected short names come from
 * literals or from a separate ReferenceShortener.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "core/Utils.h"
#include "drives/DirTranslator.h"
#include "tests/drives/ReferenceShortener.h"
#include "tests/support/TempRoot.h"

namespace {

// One find entry decoded into host values. It is a copy, so it outlives the next search, which
// clears the storage.
struct Found {
    uint8_t attributes;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    std::string name;
};

// Unpacks the raw entries in listing order; the name field is read as a zero-terminated string.
std::vector<Found> entries(const FindStorage& fs)
{
    std::vector<Found> out;
    for (int i = 0; i < fs.count; i++) {
        const uint8_t* e = fs.entry(i);
        out.push_back({e[findentry::kAttributes], Utils::getWord(e + findentry::kTime),
                       Utils::getWord(e + findentry::kDate), Utils::getDword(e + findentry::kSize),
                       std::string((const char*)e + findentry::kName)});
    }
    return out;
}

std::vector<std::string> names(const FindStorage& fs)
{
    std::vector<std::string> out;
    for (const Found& f : entries(fs)) {
        out.push_back(f.name);
    }
    return out;
}

// Sets the length with ftruncate instead of writing data, so on usual file systems even a file of
// 3 GiB takes hardly any space.
void makeSizedFile(const std::string& path, off_t size)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, size));
    close(fd);
}

class DirTranslatorTest : public ::testing::Test {
protected:
    // README and README.TXT differ just by the extension, .bashrc brings a hidden name, and
    // longfilename is too long for a short name.
    void SetUp() override
    {
        root.mkdirs("/mnt/sda1/games/longfilename");
        root.writeFile("/mnt/sda1/README", "r");
        root.writeFile("/mnt/sda1/README.TXT", "readme text");
        root.writeFile("/mnt/sda1/.bashrc", "b");
        root.writeFile("/mnt/sda1/games/longfilename/data.bin", "d");
        driveRoot = root.at("/mnt/sda1");
    }

    // The path is a host path whose last part is the pattern. The storage is cleared first because
    // all searches of a test share it.
    bool search(const std::string& path, uint8_t attributes, bool isRoot, bool zip = false)
    {
        result.clear();
        return translator.buildGemdosFindstorageData(result, path, attributes, isRoot, zip);
    }

    TempRoot root;
    std::string driveRoot;
    DirTranslator translator;
    FindStorage result;
};

}   // namespace

TEST_F(DirTranslatorTest, PatternsMatchBaseAndExtensionSeparately)
{
    struct Case {
        const char* pattern;
        std::vector<std::string> expected;
    } cases[] = {
        {"*", {"README"}},
        {"*.TXT", {"README.TXT"}},
        {"R*.*", {"README", "README.TXT"}},
        {"*.*", {".BAS", "README", "README.TXT"}},
        {"readme.t?t", {"README.TXT"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(search(driveRoot + "/" + c.pattern, 0, true)) << c.pattern;
        std::vector<std::string> got = names(result);
        // The host returns folder entries in no fixed order.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(c.expected, got) << c.pattern;
    }
}

TEST_F(DirTranslatorTest, DirectoriesComeFirstAndDotsOnlyBelowTheRoot)
{
    root.writeFile("/mnt/sda1/games/z.txt", "z");
    // FA_DIR adds directories to the files, it does not limit the search to them; hence the four
    // entries: two dots, LONGFILE.NAM and Z.TXT.
    ASSERT_TRUE(search(driveRoot + "/games/*.*", FA_DIR, false));
    std::vector<Found> got = entries(result);
    ASSERT_EQ(4u, got.size());
    std::vector<std::string> dirs;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(FA_DIR, got[i].attributes & FA_DIR);
        dirs.push_back(got[i].name);
    }
    // Only the place of directories ahead of files is fixed; among themselves they may come in any
    // order.
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ((std::vector<std::string>{".", "..", "LONGFILE.NAM"}), dirs);
    EXPECT_EQ("Z.TXT", got[3].name);

    ASSERT_TRUE(search(driveRoot + "/games/*.*", 0, false));
    EXPECT_EQ((std::vector<std::string>{"Z.TXT"}), names(result));

    ASSERT_TRUE(search(driveRoot + "/*.*", FA_DIR, true));
    for (const std::string& n : names(result)) {
        EXPECT_NE(".", n);
        EXPECT_NE("..", n);
    }
}

TEST_F(DirTranslatorTest, EntryCarriesAttributesTimeDateAndSize)
{
    struct tm t = {};
    t.tm_year = 2020 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = 13;
    t.tm_min = 45;
    t.tm_sec = 30;
    // Lets mktime decide on summer time, so the entry must show 13:45:30 again whatever zone the
    // test runs in.
    t.tm_isdst = -1;
    struct utimbuf times;
    times.actime = times.modtime = mktime(&t);
    ASSERT_EQ(0, utime(root.at("/mnt/sda1/README.TXT").c_str(), &times));

    ASSERT_TRUE(search(driveRoot + "/*.*", FA_DIR, true));
    std::map<std::string, Found> byName;
    for (const Found& f : entries(result)) {
        byName[f.name] = f;
    }
    // If the name were missing, operator[] would add an entry of zeros and the size check below
    // would fail. Later insertions do not move map entries, so the reference stays valid.
    const Found& readme = byName["README.TXT"];
    EXPECT_EQ(0, readme.attributes);
    EXPECT_EQ(11u, readme.size);
    // Hour, minute and half the seconds in 5, 6 and 5 bits: 30 seconds are stored as 15.
    EXPECT_EQ((uint16_t)((13 << 11) | (45 << 5) | 15), readme.time);
    // Years count from 1980, so 2020 is 40; the month counts from 1, unlike tm_mon, where 5 is
    // June.
    EXPECT_EQ((uint16_t)((40 << 9) | (6 << 5) | 15), readme.date);
    EXPECT_EQ(FA_HIDDEN, byName[".BAS"].attributes);
    EXPECT_EQ(FA_DIR, byName["GAMES"].attributes);
}

TEST_F(DirTranslatorTest, HugeFilesAndZipFolders)
{
    // The LL makes the product 64 bits wide. At 3221225472 bytes the file is beyond the signed
    // 32-bit range, and the entry reports the cap 0x7FFFFFFF.
    makeSizedFile(root.at("/mnt/sda1/big.bin"), 3LL * 1024 * 1024 * 1024);
    // With ZIP folders on, the 4 MiB archive is listed as a directory and the 6 MiB one stays a
    // file, so the size limit lies between them. With the option off, the small one is a file too.
    makeSizedFile(root.at("/mnt/sda1/GAMES6.ZIP"), 6 * 1024 * 1024);
    makeSizedFile(root.at("/mnt/sda1/games4.zip"), 4 * 1024 * 1024);

    ASSERT_TRUE(search(driveRoot + "/*.*", FA_DIR, true, true));
    std::map<std::string, Found> byName;
    for (const Found& f : entries(result)) {
        byName[f.name] = f;
    }
    EXPECT_EQ(0x7FFFFFFFu, byName["BIG.BIN"].size);
    EXPECT_EQ(0, byName["GAMES6.ZIP"].attributes & FA_DIR);
    EXPECT_EQ(FA_DIR, byName["GAMES4.ZIP"].attributes & FA_DIR);

    ASSERT_TRUE(search(driveRoot + "/*.*", FA_DIR, true, false));
    for (const Found& f : entries(result)) {
        if (f.name == "GAMES4.ZIP") {
            EXPECT_EQ(0, f.attributes & FA_DIR);
        }
    }
}

TEST_F(DirTranslatorTest, NamesWithoutWildcardAndMissingFolders)
{
    // A full name finds a directory even though the attributes do not ask for one.
    ASSERT_TRUE(search(driveRoot + "/games", 0, true));
    ASSERT_EQ(1, result.count);
    EXPECT_EQ("GAMES", names(result)[0]);
    EXPECT_EQ(FA_DIR, result.entry(0)[findentry::kAttributes]);

    // A missing name in an existing folder is a successful search with no entries; a missing
    // folder makes the search itself fail.
    ASSERT_TRUE(search(driveRoot + "/nothing.txt", 0, true));
    EXPECT_EQ(0, result.count);
    EXPECT_FALSE(search(driveRoot + "/nofolder/*.*", 0, true));
}

TEST_F(DirTranslatorTest, SymbolicLinksAreNotListed)
{
    // The link points outside the drive, so listing it would let the ST leave the shared folder.
    ASSERT_EQ(0, symlink("/etc", root.at("/mnt/sda1/outside").c_str()));
    ASSERT_TRUE(search(driveRoot + "/*.*", FA_DIR, true));
    for (const std::string& n : names(result)) {
        EXPECT_NE("OUTSIDE", n);
    }
}

TEST_F(DirTranslatorTest, ShortToLongPath)
{
    // Each part is looked up by its short name, in either case and with either separator. A part
    // without a match is kept as given: DATA is not data.bin, and NEW.TXT may be about to be
    // created. Wildcards pass through unchanged.
    struct Case {
        const char* atari;
        const char* expected;
    } cases[] = {
        {"GAMES\\LONGFILE.NAM\\DATA", "games/longfilename/DATA"},
        {"/games/longfile.nam/data.bin", "games/longfilename/data.bin"},
        {"GAMES\\LONGFILE.NAM\\NEW.TXT", "games/longfilename/NEW.TXT"},
        {"", ""},
        {"GAMES\\*.*", "games/*.*"},
    };
    for (const Case& c : cases) {
        std::string longPath;
        translator.shortToLongPath(driveRoot, c.atari, longPath);
        EXPECT_EQ(c.expected, longPath) << c.atari;
    }
}

TEST_F(DirTranslatorTest, NamesCreatedAfterTheListingAreFound)
{
    std::string longPath;
    translator.shortToLongPath(driveRoot, "GAMES", longPath);   // lists the root once
    root.writeFile("/mnt/sda1/a later long name.text", "x");
    root.writeFile("/mnt/sda1/lower.txt", "x");
    // The base is cut to six characters plus ~1, spaces become underscores and the extension is
    // cut to three letters. The name was not there when the root was listed, so finding it needs a
    // fresh look at the folder.
    translator.shortToLongPath(driveRoot, "A_LATE~1.TEX", longPath);
    EXPECT_EQ("a later long name.text", longPath);
    translator.shortToLongPath(driveRoot, "LOWER.TXT", longPath);
    EXPECT_EQ("lower.txt", longPath);
}

TEST_F(DirTranslatorTest, SettledFolderIsListedAgainOnlyWhenItChanged)
{
    // Dates the folder an hour back, so that its time is clearly in the past when it is listed.
    struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, driveRoot.c_str(), old, 0));
    std::string longPath;
    translator.shortToLongPath(driveRoot, "GAMES", longPath);
    translator.shortToLongPath(driveRoot, "NOTHERE.TXT", longPath);   // a miss on an unchanged folder
    EXPECT_EQ("NOTHERE.TXT", longPath);
    root.writeFile("/mnt/sda1/another long name.text", "x");   // changes the folder's time
    translator.shortToLongPath(driveRoot, "ANOTHE~1.TEX", longPath);
    EXPECT_EQ("another long name.text", longPath);
}

TEST_F(DirTranslatorTest, OwnChangesKeepTheNamesAndChangesByOthersAreStillSeen)
{
    struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, driveRoot.c_str(), old, 0));
    std::string longPath;
    translator.shortToLongPath(driveRoot, "GAMES", longPath);
    // The count so far; the checks below compare against it to see whether a lookup listed the
    // folder again.
    unsigned listed = translator.folderListings();

    // Creates a file the way the drive does: the record taken before the change is handed back
    // after it, which lets the translator add the name without listing the folder.
    auto ownCreate = [&](const std::string& name) {
        DirTranslator::EntryChange change = translator.beforeEntryChange(driveRoot + "/" + name);
        root.writeFile("/mnt/sda1/" + name, "own");
        translator.afterEntryChange(change, true);
    };
    ownCreate("own one.text");
    translator.shortToLongPath(driveRoot, "OWN_ONE.TEX", longPath);
    EXPECT_EQ("own one.text", longPath);
    ownCreate("OWN2.TXT");
    // Even an unknown name causes no listing here, because the folder changed by nothing but the
    // drive's own two files.
    translator.shortToLongPath(driveRoot, "NOTHERE.TXT", longPath);
    EXPECT_EQ(listed, translator.folderListings());

    // Others add a name, then the drive makes its own change: the folder is
    // not taken as current, so the next unknown name lists it.
    root.writeFile("/mnt/sda1/added by others.text", "x");
    // Half an hour ago differs from the time the translator last saw, yet is old enough to count
    // as settled. The own change that follows sets the folder's time to now and would otherwise
    // hide the foreign one.
    struct timespec earlier[2] = {{time(nullptr) - 1800, 0}, {time(nullptr) - 1800, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, driveRoot.c_str(), earlier, 0));
    ownCreate("OWN3.TXT");
    translator.shortToLongPath(driveRoot, "ADDED_~1.TEX", longPath);
    EXPECT_EQ("added by others.text", longPath);
    EXPECT_EQ(listed + 1, translator.folderListings());
}

TEST_F(DirTranslatorTest, ANameOthersAddInTheTickOfAnOwnChangeIsFoundOnceTheTickIsOver)
{
    std::string longPath;
    translator.shortToLongPath(driveRoot, "GAMES", longPath);
    DirTranslator::EntryChange change = translator.beforeEntryChange(driveRoot + "/OWN.TXT");
    root.writeFile("/mnt/sda1/OWN.TXT", "own");
    translator.afterEntryChange(change, true);
    struct stat st;
    ASSERT_EQ(0, stat(driveRoot.c_str(), &st));
    root.writeFile("/mnt/sda1/same tick.text", "x");
    // Puts back the time read after the own change, so the folder's time gives no hint of the
    // foreign file.
    struct timespec same[2] = {st.st_mtim, st.st_mtim};   // as a coarse clock leaves it
    ASSERT_EQ(0, utimensat(AT_FDCWD, driveRoot.c_str(), same, 0));

    time_t deadline = time(nullptr) + 10;
    // Tries for up to ten seconds with 20 ms between tries, as the name may be found only after
    // the clock has moved on. Running out of time ends the loop, and the check below then fails.
    do {
        translator.shortToLongPath(driveRoot, "SAME_T~1.TEX", longPath);
    } while (longPath != "same tick.text" && time(nullptr) < deadline && usleep(20000) == 0);
    EXPECT_EQ("same tick.text", longPath);
}

TEST_F(DirTranslatorTest, NamesThatCannotBePlacedAreLeftOutOfEveryListing)
{
    root.mkdirs("/mnt/sda1/shots");
    // All names share their first characters, so they compete for the same short names; of the
    // 1500 just 1000 get one.
    for (int i = 0; i < 1500; i++) {
        char name[64];
        snprintf(name, sizeof(name), "/mnt/sda1/shots/screenshot %05d", i);
        root.writeFile(name, "x");
    }
    // The rules, applied in the order the host lists the folder.
    ReferenceShortener rules;
    std::vector<std::string> expected;
    DIR* dir = opendir(root.at("/mnt/sda1/shots").c_str());
    ASSERT_NE(nullptr, dir);
    while (struct dirent* de = readdir(dir)) {
        std::string shortName;
        // Skips "." and ".." along with other dot names. A false result means that no short name
        // was left, so the file must be missing from the listings.
        if (de->d_name[0] != '.' && rules.longToShortFileName(de->d_name, shortName)) {
            expected.push_back(shortName);
        }
    }
    closedir(dir);
    ASSERT_EQ(1000u, expected.size());

    for (int listing = 0; listing < 3; listing++) {
        ASSERT_TRUE(search(driveRoot + "/shots/*.*", 0, false));
        // Compared without sorting: which file gets which short name depends on the order the host
        // lists them, and repeated listings must neither shift names nor place further ones.
        EXPECT_EQ(expected, names(result)) << "listing " << listing;
    }
    std::string longPath;
    translator.shortToLongPath(driveRoot, "SHOTS\\SCREENSH.~10", longPath);
    // Which screenshot holds this short name depends on the host's order, so just the start of the
    // path is checked.
    EXPECT_EQ(0u, longPath.find("shots/screenshot "));
}

TEST(DirTranslatorCompare, WildcardsPerPart)
{
    // 0 is a match and -1 is none. Base and extension are compared apart, so "*.*" also takes
    // README, while "?" needs exactly one character: A?C does not match AC.
    struct Case {
        const char* pattern;
        const char* name;
        int expected;
    } cases[] = {
        {"*.*", "README", 0},   {"*.*", "A.B", 0},     {"*", "README", 0},       {"*", "README.TXT", -1},
        {"*.T*", "A.TXT", 0},   {"*.T*", "A.DOC", -1}, {"A?C.*", "ABC.X", 0},    {"A?C.*", "AC.X", -1},
        {"ABC", "ABC", 0},      {"*.*", ".", 0},       {"*.*", "..", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, DirTranslator::compareSearchStringAndFilename(c.pattern, c.name))
            << c.pattern << " vs " << c.name;
    }
}
