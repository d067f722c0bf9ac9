/*
 * Checks how long file names turn into 8.3 names and back, against expected names written out by
 * hand. A FilenameShortener stands for one folder and remembers the names it has given, so a
 * result depends on the calls before it, and the tests that shorten names start from a fresh
 * object. Several tests feed in names that share a stem or an extension until the numbers run out,
 * then check that one more name is refused.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "drives/FilenameShortener.h"

namespace {

struct Case {
    const char* longName;
    const char* shortName;
};

// Names are shortened in this order within one folder.
void expectSequence(const std::vector<Case>& cases)
{
    FilenameShortener shortener;
    for (const Case& c : cases) {
        std::string shortName;
        ASSERT_TRUE(shortener.longToShortFileName(c.longName, shortName)) << c.longName;
        EXPECT_EQ(c.shortName, shortName) << c.longName;
    }
    // stable and reversible
    for (const Case& c : cases) {
        std::string again, back;
        // The result is not tested here because a failed call would leave the name empty or
        // different, and the comparison below shows that.
        shortener.longToShortFileName(c.longName, again);
        EXPECT_EQ(c.shortName, again);
        ASSERT_TRUE(shortener.shortToLongFileName(c.shortName, back));
    }
}

}   // namespace

TEST(FilenameShortener, ShortensLikeGemdosExpects)
{
    // The order matters: readme.markdown takes README.MAR first, so readme.markup, which cuts to
    // the same three letters, has to become M~1. A long name without an extension puts its next
    // three characters there (noextens + ion), while archive.tar is a base of 11 characters and
    // gets a number instead. The accented letter is two bytes in UTF-8, hence two underscores.
    expectSequence({
        {"Program Files", "PROGRAM_.FIL"},
        {"readme.markdown", "README.MAR"},
        {"readme.markup", "README.M~1"},
        {"archive.tar.gz", "ARCHIV~1.GZ"},
        {".bashrc", ".BAS"},
        {"README", "README"},
        {"Readme.txt", "README.TXT"},
        {"x", "X"},
        {"noextensionatall", "NOEXTENS.ION"},
        {"caf\xc3\xa9.txt", "CAF__.TXT"},
    });
}

TEST(FilenameShortener, TildeNumbersGrowIntoTheStem)
{
    FilenameShortener shortener;
    std::vector<std::string> got;
    for (int i = 1; i <= 10; i++) {
        // All ten names share their first six characters, so they compete for the same numbers.
        std::string name = i == 1 ? "longfilename.txt" : "longfilename" + std::to_string(i) + ".txt";
        std::string shortName;
        ASSERT_TRUE(shortener.longToShortFileName(name, shortName));
        got.push_back(shortName);
    }
    EXPECT_EQ("LONGFI~1.TXT", got[0]);
    EXPECT_EQ("LONGFI~2.TXT", got[1]);
    EXPECT_EQ("LONGFI~9.TXT", got[8]);
    // The base stays at 8 characters: six letters with ~9, but five with ~10.
    EXPECT_EQ("LONGF~10.TXT", got[9]);
}

TEST(FilenameShortener, CleanedNamesThatFitAreSharedAndLeadToTheFirst)
{
    FilenameShortener shortener;
    std::string a, b, back;
    shortener.longToShortFileName("a+b.txt", a);
    shortener.longToShortFileName("a b.txt", b);
    // Both names clean to a base that fits in 8 characters, so no ~N is made and the second name
    // does not displace the first.
    EXPECT_EQ("A_B.TXT", a);
    EXPECT_EQ("A_B.TXT", b);
    ASSERT_TRUE(shortener.shortToLongFileName("A_B.TXT", back));
    EXPECT_EQ("a+b.txt", back);
}

TEST(FilenameShortener, LookupIgnoresCaseAndRejectsUnknown)
{
    FilenameShortener shortener;
    std::string s, back;
    shortener.longToShortFileName("Some Long Document.markdown", s);
    EXPECT_EQ("SOME_L~1.MAR", s);
    ASSERT_TRUE(shortener.shortToLongFileName("some_l~1.mar", back));
    EXPECT_EQ("Some Long Document.markdown", back);
    EXPECT_FALSE(shortener.shortToLongFileName("", back));
    EXPECT_FALSE(shortener.shortToLongFileName("NOPE.TXT", back));
}

TEST(FilenameShortener, ManyLongNamesGetDistinctShortNames)
{
    FilenameShortener shortener;
    std::set<std::string> seen;
    for (int i = 0; i < 5000; i++) {
        std::string name = "a very long file name number " + std::to_string(i) + ".document";
        std::string shortName, back;
        ASSERT_TRUE(shortener.longToShortFileName(name, shortName));
        // The limit is 8 characters, a dot and 3 more, which must hold even when the number has
        // four digits.
        EXPECT_LE(shortName.size(), 12u);
        EXPECT_TRUE(seen.insert(shortName).second) << shortName;
        ASSERT_TRUE(shortener.shortToLongFileName(shortName, back));
        EXPECT_EQ(name, back);
    }
}

TEST(FilenameShortener, ExtensionRunsOutAfter999)
{
    FilenameShortener shortener;
    std::string s;
    // base fits, extensions of 4+ characters share the first three
    ASSERT_TRUE(shortener.longToShortFileName("a.txt1", s));
    EXPECT_EQ("A.TXT", s);
    for (int n = 1; n <= 999; n++) {
        // With A.TXT taken, a.txt2 gets T~1, a.txt10 gets T~9, a.txt11 gets ~10 and a.txt101 gets
        // 100, up to a.txt1000 with 999.
        ASSERT_TRUE(shortener.longToShortFileName("a.txt" + std::to_string(n + 1), s)) << n;
    }
    EXPECT_EQ("A.999", s);
    EXPECT_FALSE(shortener.longToShortFileName("a.txtlast", s));
}

TEST(FilenameShortener, SplitAndMergeHelpers)
{
    struct SplitCase {
        const char* name;
        const char* base;
        const char* ext;
    } cases[] = {
        {"readme.txt", "readme", "txt"}, {".bashrc", "", "bashrc"}, {"a.b.c", "a.b", "c"}, {"plain", "plain", ""},
    };
    for (const SplitCase& c : cases) {
        // One byte more than the longest part leaves room for the terminating zero.
        char base[FilenameShortener::kMaxNamePart + 1], ext[FilenameShortener::kMaxNamePart + 1];
        FilenameShortener::splitFilenameFromExt(c.name, base, ext);
        EXPECT_STREQ(c.base, base) << c.name;
        EXPECT_STREQ(c.ext, ext) << c.name;
    }
    char out[16];
    FilenameShortener::extendWithSpaces("GAME.PRG", out);
    EXPECT_STREQ("GAME    .PRG", out);
    FilenameShortener::extendWithSpaces("X", out);
    // Both parts are padded, so even a name without an extension fills 8 + 1 + 3 characters.
    EXPECT_STREQ("X       .   ", out);
    FilenameShortener::mergeFilenameAndExtension("LONGBASENAME", "EXTENSION", false, out);
    EXPECT_STREQ("LONGBASE.EXT", out);
}

TEST(FilenameShortener, ANameThatCannotBePlacedStaysUnplaced)
{
    FilenameShortener shortener;
    std::string s;
    // 8.3 names met as they are take every extension LONGFI~1 could get.
    ASSERT_TRUE(shortener.longToShortFileName("LONGFI~1.TEX", s));
    for (int n = 1; n <= 999; n++) {
        // Gives T~5 for 5, ~42 for 42 and 420 for 420, the same forms the shortener makes when
        // .TEX is taken.
        std::string ext = n <= 9 ? "T~" + std::to_string(n) : (n <= 99 ? "~" : "") + std::to_string(n);
        ASSERT_TRUE(shortener.longToShortFileName("LONGFI~1." + ext, s));
    }
    EXPECT_FALSE(shortener.longToShortFileName("longfilename.text", s));
    // Met again (a later search): still no name, and no other ~N tried for it.
    EXPECT_FALSE(shortener.longToShortFileName("longfilename.text", s));
    EXPECT_FALSE(shortener.longToShortFileName("longfilename.text", s));
    ASSERT_TRUE(shortener.longToShortFileName("longfilename.doc", s));
    // Number 2 shows that the repeated failures above used up no further numbers; otherwise this
    // name would get a higher one.
    EXPECT_EQ("LONGFI~2.DOC", s);
}

TEST(FilenameShortener, NamePartsRunOutAfter31999)
{
    FilenameShortener shortener;
    std::set<std::string> seen;
    std::string s;
    // The stem shrinks as the number grows: PROGRA~9, PROGR~10, PROG~100, PRO~1000, PR~10000.
    for (int n = 1; n <= 31999; n++) {
        ASSERT_TRUE(shortener.longToShortFileName("programfile" + std::to_string(n) + ".txt", s)) << n;
        EXPECT_TRUE(seen.insert(s).second) << s;
    }
    EXPECT_EQ("PR~31999.TXT", s);
    EXPECT_FALSE(shortener.longToShortFileName("programfilelast.txt", s));
    // Another stem has its own ~1 to ~9, then shares the shorter stems, which are taken.
    for (int n = 1; n <= 9; n++) {
        ASSERT_TRUE(shortener.longToShortFileName("progress report " + std::to_string(n) + ".txt", s));
        EXPECT_EQ("PROGRE~" + std::to_string(n) + ".TXT", s);
    }
    // From ~10 on the stem is PROGR, the same as for programfile, and those names and the shorter
    // ones are all in use.
    EXPECT_FALSE(shortener.longToShortFileName("progress report 10.txt", s));
}
