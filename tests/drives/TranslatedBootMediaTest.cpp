/*
 * Checks the boot medium that is put together from two boot sector files and a driver file. The
 * fixture writes the three files into a temporary root before a test builds the medium, because
 * the constructor already tries to load them. Reads then go through readSectors(), which is
 * expected to serve a first sector with RAM size, bus ID and sector count filled in behind the
 * mark, and with its words still summing to 0x1234. The bus type is a global shared by the tests,
 * so the fixture sets it before and after each one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/HwInfo.h"
#include "core/Utils.h"
#include "drives/TranslatedBootMedia.h"
#include "tests/drives/DrivesTestSupport.h"

using namespace drivestest;

namespace {

const int kMark = 0x40;   // where the fixture's level 1 sector holds "XX"

// The sum wraps at 16 bits: 0xFFFF plus 2 gives 1. It takes in the whole sector, checksum word
// included, so a patched sector is right when the result is 0x1234.
uint16_t wordSum(const uint8_t* sector)
{
    uint16_t sum = 0;
    for (int i = 0; i < 512; i += 2) {
        sum = (uint16_t)(sum + Utils::getWord(sector + i));
    }
    return sum;
}

// Pattern bytes with a program header laid over the first 14: 0x601A, then the text, data and bss
// sizes at offsets 2, 6 and 10. A smaller file has no room for the header and stays pure pattern.
std::vector<uint8_t> driverFile(size_t size, uint32_t text, uint32_t data, uint32_t bss)
{
    std::vector<uint8_t> prg = patternBytes(size, 9);
    if (size >= 14) {
        prg[0] = 0x60;
        prg[1] = 0x1A;
        Utils::storeDword(&prg[2], text);
        Utils::storeDword(&prg[6], data);
        Utils::storeDword(&prg[10], bss);
    }
    return prg;
}

struct TranslatedBootMediaTest : ::testing::Test {
    TempRoot root;
    LogCapture log{root};
    std::vector<uint8_t> level1, level2;

    void SetUp() override
    {
        hwInfo.hddIface = HDD_IFACE_ACSI;
        root.mkdirs("/qv/app/configdrive/drivers");
        level1 = patternBytes(512, 1);
        // Any X the pattern happens to hold becomes Y before the mark is written, so a search for
        // XX can only stop at kMark.
        for (uint8_t& b : level1) {
            if (b == 'X') {
                b = 'Y';
            }
        }
        level1[kMark] = 'X';
        level1[kMark + 1] = 'X';
        level2 = patternBytes(512, 2);
        writeFiles(level1, level2, driverFile(1000, 0x3000, 0x200, 0x1F0));
    }
    void TearDown() override { hwInfo.hddIface = HDD_IFACE_ACSI; }

    void writeFiles(const std::vector<uint8_t>& l1, const std::vector<uint8_t>& l2, const std::vector<uint8_t>& prg)
    {
        writeBytes(root.at(TranslatedBootMedia::kLevel1Path), l1);
        writeBytes(root.at(TranslatedBootMedia::kLevel2Path), l2);
        writeBytes(root.at(TranslatedBootMedia::kDriverPath), prg);
    }
    std::vector<uint8_t> sector0(TranslatedBootMedia& m)
    {
        std::vector<uint8_t> s(512);
        EXPECT_TRUE(m.readSectors(0, 1, s.data()));
        return s;
    }
};

}  // namespace

TEST_F(TranslatedBootMediaTest, ImageIsBootSectorsThenDriverWithPatchedConfigBlock)
{
    TranslatedBootMedia m;
    ASSERT_TRUE(m.isInit());
    ASSERT_TRUE(m.open(nullptr, false));
    int64_t bytes = 0, sectors = 0;
    m.getCapacity(bytes, sectors);
    EXPECT_EQ(sectors, 4);   // 2 boot sectors + 1000 bytes of driver
    EXPECT_EQ(bytes, 2048);

    // Filled with 0xEE so that a byte the read leaves alone cannot pass as zero. The read asks for
    // 6 sectors of a 4 sector medium: 1024 + 1000 bytes come from the files, 24 are padding, and
    // the last two sectors lie past the end.
    std::vector<uint8_t> img(6 * 512, 0xEE);
    ASSERT_TRUE(m.readSectors(0, 6, img.data()));
    std::vector<uint8_t> prg = driverFile(1000, 0x3000, 0x200, 0x1F0);
    EXPECT_EQ(0, memcmp(img.data() + 512, level2.data(), 512));
    EXPECT_EQ(0, memcmp(img.data() + 1024, prg.data(), prg.size()));
    for (size_t i = 1024 + prg.size(); i < img.size(); i++) {
        ASSERT_EQ(img[i], 0) << "padding and sectors past the end read as zero, at " << i;
    }

    const uint8_t* cfg = img.data() + kMark;
    EXPECT_EQ(cfg[0], 'X');
    EXPECT_EQ(cfg[1], 'X');
    EXPECT_EQ(Utils::getDword(cfg + TranslatedBootMedia::kCfgRam), 0x3800u);   // 0x33F0 rounded down + 2 kB
    EXPECT_EQ(cfg[TranslatedBootMedia::kCfgBusId], 255);
    EXPECT_EQ(cfg[TranslatedBootMedia::kCfgSectors], 3);
    EXPECT_EQ(wordSum(img.data()), 0x1234);
    EXPECT_TRUE(log.has("TranslatedBootMedia - bootsector will read 3 sectors, the driver will take 14 kB of RAM."));

    // Everything outside the config block and the checksum word is the file's.
    for (int i = 0; i < 510; i++) {
        // Six bytes after the mark are left out: four of RAM size, one bus ID and one sector
        // count. The loop ends at 510 because the last word is the checksum.
        if (i < kMark + 2 || i > kMark + 7) {
            ASSERT_EQ(img[i], level1[i]) << i;
        }
    }
    EXPECT_FALSE(m.writeSectors(0, 1, img.data()));
    EXPECT_FALSE(m.readSectors(4, 1, img.data()));
}

TEST_F(TranslatedBootMediaTest, SectorCountFollowsTheDriverSize)
{
    struct Case {
        size_t driverSize;
        int64_t sectors;
    } cases[] = {{0, 2}, {1, 3}, {512, 3}, {513, 4}, {1024, 4}, {TranslatedBootMedia::kMaxDriverSize, 256}};
    // Two boot sectors plus the driver rounded up to whole sectors: 513 bytes need two, which
    // makes 4. The config byte holds one less, the sectors still to read after the first; for the
    // largest driver that is 255, the most a byte can hold.
    for (const Case& c : cases) {
        writeFiles(level1, level2, driverFile(c.driverSize, 0, 0, 0));
        TranslatedBootMedia m;
        ASSERT_TRUE(m.isInit()) << c.driverSize;
        int64_t bytes = 0, sectors = 0;
        m.getCapacity(bytes, sectors);
        EXPECT_EQ(sectors, c.sectors) << c.driverSize;
        EXPECT_EQ(sector0(m)[kMark + TranslatedBootMedia::kCfgSectors], (uint8_t)(c.sectors - 1)) << c.driverSize;
        EXPECT_EQ(wordSum(sector0(m).data()), 0x1234);
    }
}

TEST_F(TranslatedBootMediaTest, BusIdFollowsBindingAndBusChange)
{
    TranslatedBootMedia m;
    m.updateBootsectorConfigWithACSIid(1);
    std::vector<uint8_t> s = sector0(m);
    EXPECT_EQ(s[kMark + TranslatedBootMedia::kCfgBusId], 1);
    EXPECT_EQ(wordSum(s.data()), 0x1234);

    // Only the global changes here, the medium is not told. The next read has to notice it, turn
    // ID 1 into 9 and correct the checksum again.
    hwInfo.hddIface = HDD_IFACE_SCSI;   // Ruvo reported a SCSI bus
    s = sector0(m);
    EXPECT_EQ(s[kMark + TranslatedBootMedia::kCfgBusId], 9);
    EXPECT_EQ(wordSum(s.data()), 0x1234);
    EXPECT_TRUE(log.has("hddIface is SCSI, bootsector ID set to: 9"));

    hwInfo.hddIface = HDD_IFACE_ACSI;
    s = sector0(m);
    EXPECT_EQ(s[kMark + TranslatedBootMedia::kCfgBusId], 1);
    EXPECT_EQ(wordSum(s.data()), 0x1234);
}

TEST_F(TranslatedBootMediaTest, MissingShortOrOversizedFilesLeaveItUnloaded)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> l1, l2, prg;
        bool writeL2;
        const char* line;
    };
    std::vector<uint8_t> prg = driverFile(1000, 0, 0, 0);
    std::vector<uint8_t> huge = driverFile(TranslatedBootMedia::kMaxDriverSize + 1, 0, 0, 0);
    Case cases[] = {
        {"short level 1", std::vector<uint8_t>(level1.begin(), level1.begin() + 511), level2, prg, true,
         "didn't read 512 bytes from Level 1 bootsector file"},
        {"missing level 2", level1, level2, prg, false, "failed to open Level 2 bootsector file"},
        {"driver too big", level1, level2, huge, true, "not loading it"},
    };
    for (Case& c : cases) {
        writeFiles(c.l1, c.l2, c.prg);
        if (!c.writeL2) {
            unlink(root.at(TranslatedBootMedia::kLevel2Path).c_str());
        }
        TranslatedBootMedia m;
        EXPECT_FALSE(m.isInit()) << c.name;
        EXPECT_FALSE(m.open(nullptr, false)) << c.name;
        uint8_t buf[512];
        EXPECT_FALSE(m.readSectors(0, 1, buf)) << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name;
    }
}

TEST_F(TranslatedBootMediaTest, WithoutConfigMarkTheSectorIsServedUnchanged)
{
    std::vector<uint8_t> plain = level1;
    plain[kMark] = 'Y';
    plain[kMark + 1] = 'Y';
    writeFiles(plain, level2, driverFile(1000, 0x3000, 0, 0));
    TranslatedBootMedia m;
    ASSERT_TRUE(m.isInit());
    // Binding an ID must not write anything when there is no mark to tell where it goes.
    m.updateBootsectorConfigWithACSIid(3);
    EXPECT_EQ(sector0(m), plain);
    EXPECT_TRUE(log.has("TranslatedBootMedia - didn't find the config position in bootsector."));
}

TEST_F(TranslatedBootMediaTest, WithoutItsFilesABindingIsRememberedForTheNextLoad)
{
    for (const char* path : {TranslatedBootMedia::kLevel1Path, TranslatedBootMedia::kLevel2Path,
                             TranslatedBootMedia::kDriverPath}) {
        unlink(root.at(path).c_str());
    }
    // The constructor tries to load and fails. The ID bound next has no sector to go into, so it
    // must be kept until loadDataIntoBuffer() succeeds.
    TranslatedBootMedia m;
    EXPECT_FALSE(m.isInit());
    m.updateBootsectorConfigWithACSIid(4);
    EXPECT_TRUE(log.has("TranslatedBootMedia - failed to open Level 1 bootsector file"));
    EXPECT_FALSE(log.has("didn't find the config position")) << "there is no boot sector to search";

    writeFiles(level1, level2, driverFile(1000, 0x3000, 0x200, 0x1F0));
    ASSERT_TRUE(m.loadDataIntoBuffer());
    EXPECT_EQ(m.imageData()[kMark + TranslatedBootMedia::kCfgBusId], 4);
    EXPECT_EQ(wordSum(m.imageData()), 0x1234);
}
