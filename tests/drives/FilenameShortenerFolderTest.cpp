// The shortener against the reference rules on whole generated folders: the
// same names, in the same listing order, and nothing changes on later listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "drives/FilenameShortener.h"
#include "tests/drives/ReferenceShortener.h"

namespace {

std::vector<std::string> numbered(const char* format, int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i <= to; i++) {
        char name[128];
        snprintf(name, sizeof(name), format, i);
        out.push_back(name);
    }
    return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// A folder's names in a shuffled listing order, each name once.
std::vector<std::string> shuffledUnique(std::vector<std::string> names, unsigned seed)
{
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (const std::string& n : names) {
        if (seen.insert(n).second) {
            out.push_back(n);
        }
    }
    std::mt19937 rng(seed);
    std::shuffle(out.begin(), out.end(), rng);
    return out;
}

// Stems and extensions that collide in every way the rules know: shared first
// 8, 6 and 5 characters, mixed case, names that clean to the same 8.3 name,
// 8.3 names that look like made ones, long extensions sharing three characters.
std::vector<std::string> mixedFolder(unsigned seed, int count)
{
    static const char* stems[] = {
        "Program Files", "readme",   "README",      "ReadMe",     "longfilename", "LongFileName", "archive.tar",
        "a",             "abcdefgh", "abcdefghij",  "ABCDEFgh",   "screenshot",   "Screenshot ",  "x y",
        "a+b",           "a b",      "caf\xc3\xa9", ".hidden",    "~tilde~",      "LONGFI~1",     "abcdeA long",
        "abcdeB long",   "abcdeC",   "abcd",        "PHOTO_AL",   "photo album",  "__init__",     "name.with.dots",
        "SCREENSH",      "LONGF~10", "12345678",    "123456789",  "_",            "-dash-",       "{braces}",
    };
    static const char* exts[] = {
        "", "", "", "txt", "TXT", "Txt", "markdown", "markup", "mar", "gz", "c", "jpeg", "jpg", "document", "d",
        "ab", "1", "~1", "O~1", "~10", "100", "t~1", "tx", "text", "textile", "a b", "h+",
    };
    std::mt19937 rng(seed);
    std::vector<std::string> names;
    for (int i = 0; i < count; i++) {
        std::string name = stems[rng() % (sizeof(stems) / sizeof(stems[0]))];
        switch (rng() % 4) {
            case 0: break;
            case 1: name += std::to_string(rng() % 20); break;
            case 2: name += std::to_string(rng() % 2000); break;
            default: name += " " + std::to_string(rng() % 300); break;
        }
        const char* ext = exts[rng() % (sizeof(exts) / sizeof(exts[0]))];
        if (*ext) {
            name += std::string(".") + ext;
        }
        names.push_back(name);
    }
    // 8.3 names that the ~N rules would also make, met before or after those
    append(names, {"LONGFI~1.TXT", "SCREENSH.O~1", "SCREENSH.~10", "SCREENSH.100", "README.M~1", "ABCDEA~1.TXT",
                   "ABCDE~10.TXT", "PHOTO_AL.BUM"});
    return shuffledUnique(names, seed);
}

struct Outcome {
    bool placed;
    std::string shortName;
};

struct Tally {
    int placed = 0;
    int unplaced = 0;
    int madeNames = 0;        // NAME~N
    int madeExtensions = 0;   // .E~N, .~NN, .NNN
};

// Names one folder in listing order, then again as later listings do, and
// compares with the reference rules; the reference meets every name once.
Tally expectSameNames(const std::vector<std::string>& folder, const char* what)
{
    Tally tally;
    ReferenceShortener reference;
    FilenameShortener shortener;
    std::vector<Outcome> expected;
    int mismatches = 0;
    for (const std::string& name : folder) {
        Outcome want, got;
        want.placed = reference.longToShortFileName(name, want.shortName);
        got.placed = shortener.longToShortFileName(name, got.shortName);
        if ((want.placed != got.placed || want.shortName != got.shortName) && mismatches++ < 10) {
            ADD_FAILURE() << what << ": " << name << " -> " << (got.placed ? got.shortName : "(none)")
                          << ", the rules give " << (want.placed ? want.shortName : "(none)");
        }
        expected.push_back(want);
        if (!want.placed) {
            tally.unplaced++;
            continue;
        }
        tally.placed++;
        std::string base, ext;
        FilenameShortener::splitFilenameFromExt(want.shortName, base, ext);
        std::string longBase, longExt;
        FilenameShortener::splitFilenameFromExt(name, longBase, longExt);
        tally.madeNames += base.find('~') != std::string::npos && longBase.size() > 8;
        tally.madeExtensions += ext.find('~') != std::string::npos || (ext.size() == 3 && isdigit(ext[0]) && isdigit(ext[2]));
    }
    EXPECT_EQ(0, mismatches) << what;
    if (mismatches) {
        return tally;
    }

    for (int pass = 0; pass < 2; pass++) {
        for (size_t i = 0; i < folder.size(); i++) {
            std::string again;
            bool placed = shortener.longToShortFileName(folder[i], again);
            EXPECT_EQ(expected[i].placed, placed) << what << ", listed again: " << folder[i];
            if (!placed) {
                continue;
            }
            EXPECT_EQ(expected[i].shortName, again) << what << ", listed again: " << folder[i];
            std::string wantBack, gotBack;
            EXPECT_TRUE(reference.shortToLongFileName(again, wantBack));
            EXPECT_TRUE(shortener.shortToLongFileName(again, gotBack)) << what << ": " << again;
            EXPECT_EQ(wantBack, gotBack) << what << ": " << again;
            if (::testing::Test::HasFailure()) {
                return tally;
            }
        }
    }
    return tally;
}

}   // namespace

TEST(FilenameShortenerFolders, ExtensionlessNamesSharingTheirFirst8Characters)
{
    // One remainder (OT_): SCREENSH.OT_, .O~1 to .O~9, .~10 to .~99 and .100 to .999; the rest cannot be placed.
    Tally one = expectSameNames(numbered("screenshot %05d", 0, 9999), "10000 x screenshot NNNNN");
    EXPECT_EQ(1000, one.placed);
    EXPECT_EQ(9000, one.unplaced);
    // Remainders that differ in their first three characters.
    Tally many = expectSameNames(shuffledUnique(numbered("longname%05d", 0, 2999), 7), "3000 x longnameNNNNN");
    EXPECT_GT(many.unplaced, 0);
}

TEST(FilenameShortenerFolders, TildeNumbersAcrossStemsAndLengths)
{
    // Stems sharing their first 5 characters share the numbers from ~10 on.
    std::vector<std::string> shared;
    for (char x = 'A'; x <= 'J'; x++) {
        append(shared, numbered((std::string("abcde") + x + " long name %d.txt").c_str(), 1, 150));
    }
    append(shared, {"ABCDEA~1.TXT", "ABCDE~10.TXT", "LONG~100.TXT"});
    std::vector<std::string> names = numbered("longfilename%d.txt", 1, 1200);   // up to LON~1000
    append(names, shared);
    Tally t = expectSameNames(names, "tilde levels, in order");
    EXPECT_EQ(2700, t.madeNames);
    append(shared, numbered("longfilename%d.txt", 1, 120));
    expectSameNames(shuffledUnique(shared, 3), "tilde levels, shuffled");
}

TEST(FilenameShortenerFolders, ExtensionsThatRunOut)
{
    std::vector<std::string> names = numbered("a.txt%d", 1, 1100);                 // A.TXT, A.T~1 .. A.999, then none
    append(names, numbered("b.%dxyz", 1, 1100));                                  // 1XY, 1~1 ..
    append(names, numbered("noextensionname%d", 1, 1100));                        // NOEXTENS.ION ..
    append(names, {"A.T~5", "B.~50", "NOEXTENS.500"});                            // 8.3 names in the way
    Tally t = expectSameNames(names, "extensions, in order");
    EXPECT_GT(t.unplaced, 200);
    expectSameNames(shuffledUnique(names, 11), "extensions, shuffled");
}

TEST(FilenameShortenerFolders, MixedNames)
{
    for (unsigned seed = 1; seed <= 6; seed++) {
        Tally t = expectSameNames(mixedFolder(seed, 4000), ("mixed, seed " + std::to_string(seed)).c_str());
        EXPECT_GT(t.madeNames, 1000);
        EXPECT_GT(t.madeExtensions, 500);
    }
}
