/*
 * Checks the desktop file that DesktopCreator generates, first as text in a buffer and then as a
 * file in the config drive's folder. One base configuration describes an old TOS machine, and the
 * tests change its TOS version, resolution or drives and look for the lines that must follow. The
 * old form is compared as a whole, the later form by selected lines and their order. The last test
 * covers which file name is written and what stays on disk when writing fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "drives/DesktopCreator.h"
#include "tests/support/TempRoot.h"

namespace {

// Generates into a buffer of the largest allowed size and cuts the string to the returned length;
// otherwise the unused zero bytes would count in comparisons.
std::string build(const DesktopConfig& config)
{
    std::string text(DesktopCreator::kMaxFileSize, '\0');
    int len = DesktopCreator::createToBuffer(&text[0], (int)text.size(), config);
    text.resize(len);
    return text;
}

DesktopConfig oldTosConfig()
{
    DesktopConfig c;
    c.tosVersion = 0x0104;
    c.screenResolution = 2;
    // Bit n stands for drive letter A + n, so bits 0, 1, 2, 14 and 15 are A, B, C, O and P. C is
    // missing from the translated drives below because it is the SD drive.
    c.drives = (1 << 0) | (1 << 1) | (1 << 2) | (1 << 14) | (1 << 15);
    c.translatedDrives = (1 << 0) | (1 << 1) | (1 << 14) | (1 << 15);
    c.configDrive = 14;
    c.sharedDrive = 15;
    c.sdNoobEnabled = true;
    // Counted in 512-byte sectors: 1024000 / 2048 = 500, which gives the label "SD 500 MB".
    c.sdNoobSize = 1024000;
    c.sdNoobDrive = 2;
    return c;
}

}   // namespace

TEST(DesktopCreator, DesktopInfForOldTos)
{
    // Icon positions count the drives present, not the letters: O follows C directly in column 3.
    // The QV_ programs are started from O because that is the config drive. The text ends with a
    // single 0x1A byte and no line break after it.
    std::string expected =
        "#a000000\r\n"
        "#b000000\r\n"
        "#c7770007000600070055200505552220770557075055507703111103\r\n"
        "#d                                             \r\n"
        "#E 98 12\r\n"
        "#W 00 00 08 01 1E 15 00 @\r\n"
        "#W 00 00 08 01 1E 15 00 @\r\n"
        "#W 00 00 08 01 1E 15 00 @\r\n"
        "#W 00 00 08 01 1E 15 00 @\r\n"
        "#M 00 00 00 FF A FLOPPY DISK@ @ \r\n"
        "#M 01 00 00 FF B FLOPPY DISK@ @ \r\n"
        "#M 02 00 00 FF C SD 500 MB@ @ \r\n"
        "#M 03 00 00 FF O CONFIG DRIVE@ @ \r\n"
        "#M 04 00 00 FF P SHARED DRIVE@ @ \r\n"
        "#T 00 03 02 FF   TRASH@ @ \r\n"
        "#F FF 04   @ *.*@ \r\n"
        "#D FF 01   @ *.*@ \r\n"
        "#G 03 FF   *.APP@ @ \r\n"
        "#G 03 FF   *.PRG@ @ \r\n"
        "#F 03 04   *.TOS@ @ \r\n"
        "#P 03 04   *.TTP@ @ \r\n"
        "#G 03 04   O:\\QV_FDD.TTP@ *.ST@ \r\n"
        "#G 03 04   O:\\QV_FDD.TTP@ *.MSA@ \r\n"
        "#G 03 04   O:\\QV_HDIMG.TTP@ *.IMG@ \r\n"
        "#P 03 04   O:\\QVMEDIAP.TTP@ *.AU@ \r\n"
        "#P 03 04   O:\\QVMEDIAP.TTP@ *.MP3@ \r\n"
        "#P 03 04   O:\\QVMEDIAP.TTP@ *.WMA@ \r\n"
        "#P 03 04   O:\\QVMEDIAP.TTP@ *.OGG@ \r\n"
        "\x1a";
    EXPECT_EQ(expected, build(oldTosConfig()));
}

// From the later TOS form: no 0x1A at the end, eight window lines instead of four, and extra line
// types ahead of the icons.
TEST(DesktopCreator, NewDeskInfForLaterTos)
{
    DesktopConfig c = oldTosConfig();
    c.tosVersion = 0x0206;
    c.drives |= 1 << 3;
    c.translatedDrives |= 1 << 3;
    c.driveLabels[3] = "GAMES";
    std::string text = build(c);
    EXPECT_EQ(std::string::npos, text.find('\x1a'));
    size_t windows = 0;
    for (size_t p = text.find("#W "); p != std::string::npos; p = text.find("#W ", p + 1)) {
        windows++;
    }
    EXPECT_EQ(8u, windows);
    // A missing line fails as well, because find then gives npos, the largest size_t, which is
    // less than nothing.
    EXPECT_LT(text.find("#N FF 04 000 @ *.*@ @ \r\n"), text.find("#M "));
    EXPECT_LT(text.find("#Y 03 04 000 *.GTP@ @ @ \r\n"), text.find("#M "));
    // Drive D takes column 3 with its own label and moves O and P one column on. Unlike the old
    // form, the third number now differs by kind of drive.
    for (const char* iconLine : {"#M 00 00 09 FF A FLOPPY DISK@ @ \r\n", "#M 02 00 0B FF C SD 500 MB@ @ \r\n",
                                 "#M 03 00 08 FF D GAMES@ @ \r\n", "#M 04 00 07 FF O CONFIG DRIVE@ @ \r\n",
                                 "#M 05 00 06 FF P SHARED DRIVE@ @ \r\n"}) {
        EXPECT_NE(std::string::npos, text.find(iconLine)) << iconLine;
    }
}

TEST(DesktopCreator, ResolutionDigitAndIconRows)
{
    struct Case {
        uint16_t tos;
        uint16_t resolution;
        const char* eLine;
    } cases[] = {
        {0x0106, 2, "#E 98 13\r\n"}, {0x0100, 1, "#E 98 01\r\n"}, {0x0102, 1, "#E 98 11\r\n"}, {0x0206, 2, "#E 98 12\r\n"},
    };
    // The last digit is the resolution, except that 0x0106 writes one more: 2 becomes 3 there but
    // stays 2 for 0x0206. The digit before it is 0 for 0x0100 and 1 for the others.
    for (const Case& k : cases) {
        DesktopConfig c = oldTosConfig();
        c.tosVersion = k.tos;
        c.screenResolution = k.resolution;
        EXPECT_NE(std::string::npos, build(c).find(k.eLine)) << k.eLine;
    }

    // At resolution 1 a row holds four icons: A, B, C and E fill columns 0 to 3, so O starts the
    // next row at 00 01. Drive E has no label and gets the default name.
    DesktopConfig low = oldTosConfig();
    low.screenResolution = 1;
    low.drives |= 1 << 4;
    low.translatedDrives |= 1 << 4;
    std::string text = build(low);
    EXPECT_NE(std::string::npos, text.find("#M 03 00 00 FF E USB DRIVE@ @ \r\n"));
    EXPECT_NE(std::string::npos, text.find("#M 00 01 00 FF O CONFIG DRIVE@ @ \r\n"));
    EXPECT_NE(std::string::npos, text.find("#M 01 01 00 FF P SHARED DRIVE@ @ \r\n"));
}

TEST(DesktopCreator, FileReplacesTheOtherFormAndKeepsTheOldOnFailure)
{
    TempRoot root;
    root.mkdirs("/tmp/configdrive");
    root.writeFile("/tmp/configdrive/DESKTOP.INF", "old desktop");
    DesktopConfig c = oldTosConfig();
    c.tosVersion = 0x0206;
    // For TOS 0x0206 the result is NEWDESK.INF, and the DESKTOP.INF left from the other form is
    // removed.
    ASSERT_TRUE(DesktopCreator::createToFile(c));
    EXPECT_EQ(build(c), root.readFile("/tmp/configdrive/NEWDESK.INF"));
    EXPECT_FALSE(root.exists("/tmp/configdrive/DESKTOP.INF"));

    // A write that cannot happen leaves both files as they were.
    root.writeFile("/tmp/configdrive/NEWDESK.INF", "old newdesk");
    // A folder under the temporary file's name keeps that file from being opened for writing, so
    // the failure comes before the existing NEWDESK.INF is replaced.
    root.mkdirs("/tmp/configdrive/NEWDESK.INF.tmp");
    EXPECT_FALSE(DesktopCreator::createToFile(c));
    EXPECT_EQ("old newdesk", root.readFile("/tmp/configdrive/NEWDESK.INF"));
}
