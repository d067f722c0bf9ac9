/*
 * Checks the table that turns Linux key codes into ST scan codes and back, and its lookups by key
 * name. Each test builds its own KeyTranslator and reads the table as construction leaves it.
 * Lookups that find nothing answer with a fallback, so the expected values matter as much for
 * misses as for hits.
 */
#include <gtest/gtest.h>

#include "ikbd/KeyTranslator.h"

namespace {

struct CodeCase {
    int in;
    int out;
};

TEST(KeyTranslatorTest, LinuxToStCodes)
{
    KeyTranslator kt;
    // An unmapped code inside the table gives 0 (104, 255); one outside it gives 57, the space bar
    // (300, -1).
    const CodeCase cases[] = {
        {30, 30},    {1, 1},     {57, 57},    {87, 0x62},  {88, 0x61}, {97, 0x1D}, {100, 0x38},
        {103, 0x48}, {105, 0x4B}, {106, 0x4D}, {108, 0x50}, {43, 0x60}, {41, 0x2B}, {96, 0x72},
        {179, 0x63}, {180, 0x64}, {104, 0},    {0, 0},      {255, 0},   {300, 57},  {-1, 57},
    };
    for (const CodeCase& c : cases) {
        EXPECT_EQ(kt.pcKeyToSt(c.in), c.out) << "linux code " << c.in;
    }
}

TEST(KeyTranslatorTest, StToLinuxCodesTakeTheLowest)
{
    KeyTranslator kt;
    // Linux codes 29 and 97 both map to 0x1D, so the way back has to choose: 29 wins.
    const CodeCase cases[] = {{29, 29}, {56, 56}, {0x48, 103}, {0x62, 87}, {0x7F, 57}, {0, 0}};
    for (const CodeCase& c : cases) {
        EXPECT_EQ(kt.stKeyToPc(c.in), c.out) << "st code " << c.in;
    }
}

TEST(KeyTranslatorTest, TableHasTheDocumentedShape)
{
    KeyTranslator kt;
    int mapped = 0;
    int sameCode = 0;
    for (int i = 0; i < KeyTranslator::TABLE_SIZE; i++) {
        int st = kt.pcKeyToSt(i);
        EXPECT_EQ(st != 0, !kt.keyName(i).empty()) << "linux code " << i;
        if (st != 0) {
            mapped++;
            sameCode += st == i ? 1 : 0;
            EXPECT_LT(st, 0x80) << "linux code " << i;   // bit 7 is the release flag
        }
    }
    // Adding, removing or remapping a key changes these totals.
    EXPECT_EQ(mapped, 96);
    EXPECT_EQ(sameCode, 67);
}

TEST(KeyTranslatorTest, Names)
{
    KeyTranslator kt;
    EXPECT_EQ(kt.indexByName("LSHIFT"), 42);
    EXPECT_EQ(kt.indexByName("KPRPARENT"), 180);
    // An empty name gives 0, an unknown one 57. Names are case-sensitive.
    EXPECT_EQ(kt.indexByName(""), 0);
    EXPECT_EQ(kt.indexByName("lshift"), 57);
    EXPECT_EQ(kt.indexByName(" "), 57);
    EXPECT_EQ(kt.indexByName("\\"), 43);

    EXPECT_EQ(kt.stKeyByName("HELP"), 0x62);
    EXPECT_EQ(kt.stKeyByName("F11"), 0x62);
    EXPECT_EQ(kt.stKeyByName("UNDO"), 0x61);
    EXPECT_EQ(kt.stKeyByName("F12"), 0x61);
    EXPECT_EQ(kt.stKeyByName("help"), 57);
    EXPECT_EQ(kt.stKeyByName("RCTRL"), 0x1D);

    EXPECT_EQ(kt.keyName(30), "A");
    EXPECT_EQ(kt.keyName(1000), " ");
}

TEST(KeyTranslatorTest, OutOfRangeEntryIsRefused)
{
    KeyTranslator kt;
    kt.addToTable(256, 1, "X");
    kt.addToTable(-5, 1, "X");
    EXPECT_EQ(kt.indexByName("X"), 45);   // still the real X key only
}

}  // namespace
