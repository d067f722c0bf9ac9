/*
 * Builds the Pexec RAM disk through a simulated ST driver and checks what the ST reads back:
 * parameter block, root directory entry, both FATs and data sectors. The fixture mounts a
 * temporary folder as drive C: and runs the core loop; tests put program files there, send
 * create-image commands and read sectors over the same command path. The image lives in the one
 * TranslatedDisk instance and outlasts each command, so a test can check that a refused command
 * left the previous image alone. The media-change bit of C: is also carried from step to step, and
 * BIOS_Getbpb on drive 2 is what clears it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

#include "core/CCoreThread.h"
#include "core/Settings.h"
#include "drives/TranslatedDisk.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "tests/drives/DrivesTestSupport.h"
#include "tests/drives/StDriver.h"
#include "tests/support/TempRoot.h"

using namespace pexecimage;
using drivestest::patternBytes;
using drivestest::readBytes;
using drivestest::runTool;
using drivestest::shellQuote;
using drivestest::writeBytes;

namespace {

// Fields inside the FAT image are little-endian, while the command arguments in this file go out
// high byte first. The caller must make sure that at + 1 lies inside the vector.
uint16_t le16(const std::vector<uint8_t>& d, size_t at)
{
    return (uint16_t)(d[at] | (d[at + 1] << 8));
}

// Joins two little-endian words, low word first. The cast comes before the shift so that a high
// word with its top bit set is not shifted into the sign of an int. A size of 70000 is stored as
// words 0x1170 and 0x0001.
uint32_t le32(const std::vector<uint8_t>& d, size_t at)
{
    return le16(d, at) | ((uint32_t)le16(d, at + 2) << 16);
}

// Overwrites two bytes in place, so the vector must already reach past at + 1; nothing is
// appended.
void putLe16(std::vector<uint8_t>& d, size_t at, uint16_t v)
{
    d[at] = (uint8_t)v;
    d[at + 1] = (uint8_t)(v >> 8);
}

// What the ST driver sends for a Pexec from a translated drive.
class PexecDriver : public StDriver {
public:
    // The mode travels in the data block as two bytes in front of the path, high byte first, so
    // 0x0003 becomes 00 03. The path is passed as the ST would write it, with backslashes.
    StResult createImage(const std::string& path, uint16_t mode = 0) const
    {
        return call(GEMDOS_Pexec, {PEXEC_CREATE_IMAGE}, block({(uint8_t)(mode >> 8), (uint8_t)mode}, path));
    }
    StResult getBpb() const { return call(GEMDOS_Pexec, {PEXEC_GET_BPB}); }
    // Start and count are cut to 16 bits each, high byte first: sector 10237 goes out as 0x27,
    // 0xFD. A value above 65535 would silently wrap here and test something else.
    StResult readSectors(uint32_t start, uint32_t count) const
    {
        return call(GEMDOS_Pexec, {PEXEC_READ_SECTOR, (uint8_t)(start >> 8), (uint8_t)start, (uint8_t)(count >> 8),
                                   (uint8_t)count});
    }
    // The count in the command is independent of data.size(), so the caller has to supply count *
    // 512 bytes for a write that should succeed.
    StResult writeSectors(uint32_t start, uint32_t count, const std::vector<uint8_t>& data) const
    {
        return call(GEMDOS_Pexec,
                    {PEXEC_WRITE_SECTOR, (uint8_t)(start >> 8), (uint8_t)start, (uint8_t)(count >> 8), (uint8_t)count},
                    data);
    }
    // The whole RAM disk as the ST reads it, in the largest pieces one command carries.
    std::vector<uint8_t> readImage() const
    {
        std::vector<uint8_t> image;
        for (uint32_t s = 0; s < PEXEC_DRIVE_SIZE_SECTORS; s += kMaxSectorsPerTransfer) {
            // The last piece is whatever remains, so that no request runs past the end of the disk
            // and gets refused.
            uint32_t n = std::min<uint32_t>(kMaxSectorsPerTransfer, PEXEC_DRIVE_SIZE_SECTORS - s);
            StResult r = readSectors(s, n);
            EXPECT_EQ(0, r.status);
            EXPECT_EQ(n * kSectorSize, r.dataIn.size());
            // The checks above do not stop the loop, so a short or failed reply is padded with
            // zeros. Later sectors then still land at their own offset in the image.
            r.dataIn.resize(n * kSectorSize);
            image.insert(image.end(), r.dataIn.begin(), r.dataIn.end());
        }
        return image;
    }
};

// The Pexec RAM disk through the real core loop, data transfer and simulated Ruvo.
class PexecImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Settings s;
        // The drive letters are stored before the translated disk is created. With C as the first
        // letter, the one attached folder becomes C:, which the paths in the tests rely on.
        s.setChar("DRIVELETTER_FIRST", 'C');
        s.setChar("DRIVELETTER_SHARED", 'P');
        s.setChar("DRIVELETTER_CONFDRIVE", 'O');
        root.mkdirs("/mnt/sda1/games");
        runner.reset(new CoreLoopRunner());
        // The instance is a singleton released through deleteInstance() in TearDown, so this
        // pointer must not be deleted here.
        td = TranslatedDisk::createInstance(runner->core().getDataTrans(), nullptr, nullptr);
        runner->core().plugTranslatedDisk(td, TranslatedDisk::mutex(), [] {
            TranslatedDisk::getInstance()->raisePendingReload();
        });
        // Attached before start(), while the core loop is not yet running and cannot touch the
        // disk at the same time.
        ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1"));   // C:
        ASSERT_TRUE(runner->start());
        // Attaching marks C: changed; start every test from a settled drive.
        ASSERT_EQ(0, st.call(BIOS_Getbpb, {2}).status);
    }

    void TearDown() override
    {
        // The core loop has to end before the disk instance goes away, as it works with that
        // instance while running.
        runner->stop();
        TranslatedDisk::deleteInstance();
        std::vector<std::string> findings = SimChips::get().findings();
        // The streamed text is evaluated only when the check fails, so findings[0] is never read
        // from an empty vector.
        EXPECT_TRUE(findings.empty()) << findings[0];
    }

    // A program on C: with a known modification time (local 2024-03-05 14:27:36).
    std::vector<uint8_t> program(const std::string& rel, size_t size, uint32_t seed = 1)
    {
        // Another seed gives other contents, so stale data from an earlier image shows up in a
        // comparison.
        std::vector<uint8_t> data = patternBytes(size, seed);
        std::string path = root.at("/mnt/sda1/" + rel);
        writeBytes(path, data);
        struct tm t = {};
        // struct tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
        t.tm_year = 124;
        t.tm_mon = 2;
        t.tm_mday = 5;
        t.tm_hour = 14;
        t.tm_min = 27;
        // FAT times have a two-second step; an even value survives the conversion exactly, as 36 /
        // 2 = 18.
        t.tm_sec = 36;
        // A negative value lets mktime work out itself whether daylight saving applies, so the
        // local time comes out the same in any time zone.
        t.tm_isdst = -1;
        // The two entries are access and modification time; the directory entry is checked against
        // the same moment.
        struct timeval times[2] = {{mktime(&t), 0}, {mktime(&t), 0}};
        utimes(path.c_str(), times);
        return data;
    }

    // One bit for each drive, starting with A: at bit 0. Reading the word leaves the bits to be
    // cleared by a later BIOS_Getbpb.
    uint16_t mediaChangedBits() const { return StDriver::get16(st.call(BIOS_Mediach).dataIn, 0); }

    TempRoot root;
    std::unique_ptr<CoreLoopRunner> runner;
    // Not owned; it is valid from SetUp until deleteInstance() in TearDown.
    TranslatedDisk* td = nullptr;
    PexecDriver st;
};

// A DOS boot sector for the peer tools, made only from the parameter block the
// ST got (the served image leaves its boot area empty, as the ST never reads it).
std::vector<uint8_t> bootSectorFromBpb(const std::vector<uint8_t>& bpb)
{
    // Offsets count bytes, so word n of the block is at 2 * n. For the standard image the values
    // read here are 512, 1, 1, 40 and 44.
    uint16_t bytesPerSector = StDriver::get16(bpb, 0);
    uint16_t sectorsPerCluster = StDriver::get16(bpb, 2);
    uint16_t rootSectors = StDriver::get16(bpb, 6);
    uint16_t fatSectors = StDriver::get16(bpb, 8);
    uint16_t secondFat = StDriver::get16(bpb, 10);
    std::vector<uint8_t> b(512, 0);
    // The usual start of a DOS boot sector, a short jump and a no-op. Disk tools may look for it
    // before they trust the fields behind it.
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    memcpy(&b[3], "QVPEXEC ", 8);
    putLe16(b, 11, bytesPerSector);
    b[13] = (uint8_t)sectorsPerCluster;
    // With the second FAT at sector 44 and 40 sectors to a FAT, the first FAT starts at 44 - 40 =
    // 4.
    putLe16(b, 14, (uint16_t)(secondFat - fatSectors));   // reserved sectors in front of FAT 1
    b[16] = 2;
    // DOS wants the root size as a number of 32-byte entries: 1 * 512 / 32 = 16.
    putLe16(b, 17, (uint16_t)(rootSectors * bytesPerSector / 32));
    // This is the 16-bit total, which is enough for 10240 sectors; the 32-bit total further on
    // stays zero.
    putLe16(b, 19, PEXEC_DRIVE_SIZE_SECTORS);
    // The media byte for a fixed disk. The low byte of FAT entry 0 has to match it, hence the
    // 0xFFF8 that the caller writes there.
    b[21] = 0xF8;
    putLe16(b, 22, fatSectors);
    putLe16(b, 24, 32);
    putLe16(b, 26, 2);
    // Announces that serial number, label and type text follow. The text copied below fills the
    // label (11 characters) and the type (8) in one go.
    b[38] = 0x29;
    memcpy(&b[43], "NO NAME    FAT16   ", 19);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

}   // namespace

// Follows one program from the create command to independent disk tools. 70000 bytes need 137
// sectors of 512, the last one holding 70000 - 136 * 512 = 368 bytes; with one sector to a cluster
// and numbering from 2, the chain ends at cluster 138.
TEST_F(PexecImageTest, ProgramImageIsAFat16DiskThatPeerToolsRead)
{
    std::vector<uint8_t> prg = program("games/GAME.PRG", 70000, 7);
    StResult r = st.createImage("C:\\GAMES\\GAME.PRG", 0x0003);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0x0004, mediaChangedBits() & 0x0004);

    StResult bpb = st.getBpb();
    ASSERT_EQ(0, bpb.status);
    ASSERT_EQ(400u, bpb.dataIn.size());
    // The words have to agree with each other: the second FAT at 44 plus 40 FAT sectors gives the
    // root at 84, and one root sector later the data starts at 85.
    const uint16_t words[] = {512, 1, 512, 1, 40, 44, 85, 10240, 1};
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(words[i], StDriver::get16(bpb.dataIn, i * 2)) << "word " << i;
    }
    EXPECT_EQ(2, bpb.dataIn[kBpbDriveIndex]);
    EXPECT_EQ('"', bpb.dataIn[kBpbQuote]);
    EXPECT_EQ(0, bpb.dataIn[kBpbQuote + 1]);
    EXPECT_EQ("GAME.PRG", std::string((const char*)&bpb.dataIn[kBpbFilename]));
    EXPECT_EQ("C:\\GAME.PRG", std::string((const char*)&bpb.dataIn[kBpbFakeRootPath]));
    for (size_t i : {(size_t)19, (size_t)34, (size_t)255, (size_t)300, (size_t)396}) {
        EXPECT_EQ(0, bpb.dataIn[i]) << i;
    }

    std::vector<uint8_t> image = st.readImage();
    ASSERT_EQ((size_t)PEXEC_DRIVE_SIZE_SECTORS * 512, image.size());
    size_t dir = (size_t)kRootDirSector * 512;
    EXPECT_EQ("GAME    PRG", std::string((const char*)&image[dir], 11));
    EXPECT_EQ(0x00, image[dir + kDirAttributes]);
    // FAT time packs the hour from bit 11, the minute from bit 5 and half the seconds below, which
    // gives 18 for 36 seconds.
    EXPECT_EQ((14 << 11) | (27 << 5) | 18, le16(image, dir + kDirTime));
    // FAT dates count years from 1980, so 2024 is stored as 44.
    EXPECT_EQ((44 << 9) | (3 << 5) | 5, le16(image, dir + kDirDate));
    EXPECT_EQ(2, le16(image, dir + kDirFirstCluster));
    EXPECT_EQ(70000u, le32(image, dir + kDirSize));
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + kDataSector * 512, image.begin() + kDataSector * 512 + 70000), prg);
    // Both FATs: 137 clusters chained 2 -> 3 -> ... -> 138, the rest free.
    for (size_t fat : {(size_t)kFat1Sector * 512, (size_t)kFat2Sector * 512}) {
        // Entries are two bytes wide, so offset 4 is entry 2, the first cluster of the file.
        EXPECT_EQ(3, le16(image, fat + 4));
        EXPECT_EQ(138, le16(image, fat + 137 * 2));
        EXPECT_EQ(0xFFFF, le16(image, fat + 138 * 2));
        EXPECT_EQ(0, le16(image, fat + 139 * 2));
    }

    // The peers see the same disk: one file in the root, the program's bytes, no errors.
    // They also want what the ST never looks at: a boot sector and the media
    // entries 0 and 1 of each FAT, which the image leaves zero.
    EXPECT_EQ(0u, le32(image, kFat1Sector * 512));
    // From here on only the local copy is patched; the RAM disk in the core keeps its empty boot
    // area.
    std::vector<uint8_t> boot = bootSectorFromBpb(bpb.dataIn);
    std::copy(boot.begin(), boot.end(), image.begin());
    for (size_t fat : {(size_t)kFat1Sector * 512, (size_t)kFat2Sector * 512}) {
        putLe16(image, fat, 0xFFF8);
        putLe16(image, fat + 2, 0xFFFF);
    }
    std::string file = root.at("/tmp/pexec.img");
    writeBytes(file, image);
    std::string out;
    ASSERT_EQ(0, runTool("MTOOLS_SKIP_CHECK=1 mdir -a -i " + shellQuote(file) + " ::", &out)) << out;
    EXPECT_NE(std::string::npos, out.find("GAME     PRG     70000")) << out;
    EXPECT_NE(std::string::npos, out.find("1 file")) << out;
    std::string copy = root.at("/tmp/game.out");
    // mtype prints the file to standard output, so the redirected copy can be compared byte by
    // byte with the program.
    ASSERT_EQ(0, runTool("MTOOLS_SKIP_CHECK=1 mtype -i " + shellQuote(file) + " ::GAME.PRG > " + shellQuote(copy)));
    EXPECT_EQ(prg, readBytes(copy));
    // With -n the checker changes nothing. The braces and 2>&1 catch its error output too, so a
    // failure shows the whole message.
    ASSERT_EQ(0, runTool("{ fsck.fat -n " + shellQuote(file) + "; } 2>&1", &out)) << out;
    // 10240 sectors minus the 85 in front of the data leave 10155 clusters of one sector each.
    EXPECT_NE(std::string::npos, out.find("1 files, 137/10155 clusters")) << out;
}

// Runs the sizes in an order that makes leftovers visible: the oversized program comes right after
// the largest one, which must survive the refusal, and the 512-byte program then has to clear more
// than 10000 old FAT entries.
TEST_F(PexecImageTest, ProgramSizesAndTheirClusterChains)
{
    struct Case {
        uint32_t size;
        uint8_t status;
        // Equals 1 plus the number of sectors needed: 513 bytes take two sectors and end in
        // cluster 3, 512 bytes take one and end in cluster 2.
        uint16_t lastCluster;   // its FAT entry holds the end of the chain
    } cases[] = {
        {513, 0, 3},
        {0, 0, 1},                      // no data: the chain "ends" in entry 1
        {kMaxProgramSize, 0, 10151},    // 10150 sectors, the most that fit
        {kMaxProgramSize + 1, EINTRN, 0},
        {512, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> prg = program("SIZE.PRG", c.size, c.size);
        // Taken before the command, as the refused size is compared with what the disk held until
        // then.
        StResult before = st.readSectors(kFat1Sector, 1);
        ASSERT_EQ(c.status, st.createImage("C:\\SIZE.PRG").status);
        std::vector<uint8_t> fat = st.readSectors(kFat1Sector, PEXEC_FAT_SECTORS_NEEDED).dataIn;
        if (c.status != 0) {
            EXPECT_EQ(before.dataIn, std::vector<uint8_t>(fat.begin(), fat.begin() + 512));   // previous image kept
            continue;
        }
        std::vector<uint8_t> dir = st.readSectors(kRootDirSector, 1).dataIn;
        EXPECT_EQ("SIZE    PRG", std::string((const char*)&dir[kDirName], 11));
        EXPECT_EQ(c.size, le32(dir, kDirSize));
        // Holds for the empty program too, although its FAT entry 2 is free; its size of 0 tells
        // that there is no data.
        EXPECT_EQ(2, le16(dir, kDirFirstCluster));
        // The entry takes 32 bytes and the other 480 of the sector must be zero, so no second file
        // appears.
        EXPECT_EQ(std::vector<uint8_t>(dir.begin() + 32, dir.end()), std::vector<uint8_t>(480, 0));
        EXPECT_EQ(0xFFFF, le16(fat, c.lastCluster * 2));
        for (uint32_t n = 0; n < 10240; n++) {
            // For last cluster 3, entry 2 holds 3, entry 3 holds 0xFFFF and the rest hold 0. For
            // last cluster 1 no n fits the first range, and only entry 1 is set.
            uint16_t expected = (n >= 2 && n < c.lastCluster) ? (uint16_t)(n + 1) : (n == c.lastCluster ? 0xFFFF : 0);
            if (le16(fat, n * 2) != expected) {
                ADD_FAILURE() << "FAT entry " << n << " holds " << le16(fat, n * 2);
                // One wrong link usually shifts many others, so only the first is reported.
                break;
            }
        }
        EXPECT_EQ(fat, st.readSectors(kFat2Sector, PEXEC_FAT_SECTORS_NEEDED).dataIn);
        if (c.size > 0) {
            // Subtracting 1 first keeps full sectors in place: 512 bytes give offset 0, 513 give
            // offset 1. Size 0 is kept out by the condition above, since the unsigned subtraction
            // would wrap.
            uint32_t lastSector = kDataSector + (c.size - 1) / 512;
            uint32_t from = (lastSector - kDataSector) * 512;
            std::vector<uint8_t> tail = st.readSectors(lastSector, 1).dataIn;
            EXPECT_EQ(std::vector<uint8_t>(prg.begin() + from, prg.end()),
                      std::vector<uint8_t>(tail.begin(), tail.begin() + (c.size - from)));
        }
    }
}

// Refused paths must leave the earlier image readable and still update the drive index. A valid
// image is built first so that there is something to lose.
TEST_F(PexecImageTest, PathsThatBuildNoImage)
{
    ASSERT_EQ(EFILNF, st.createImage("C:\\GAMES\\KEEP.PRG").status);
    program("games/KEEP.PRG", 1000);
    ASSERT_EQ(0, st.createImage("C:\\GAMES\\KEEP.PRG").status);
    // Covers boot area, both FATs, root directory and the two sectors that 1000 bytes take.
    std::vector<uint8_t> kept = st.readSectors(0, kDataSector + 2).dataIn;
    // Clears the change mark left by the successful build; otherwise the first case would find it
    // set already.
    ASSERT_EQ(0, st.call(BIOS_Getbpb, {2}).status);

    ASSERT_EQ(0, mkfifo(root.at("/mnt/sda1/PIPE.PRG").c_str(), 0644));
    struct Case {
        const char* path;
        uint8_t status;
        uint8_t driveIndex;   // BPB byte 18 afterwards
    } cases[] = {
        {"C:\\GAMES\\NONE.PRG", EFILNF, 2},
        {"C:\\GAMES", EFILNF, 2},        // a folder is no program
        {"C:\\PIPE.PRG", EFILNF, 2},     // neither is a pipe, which would also stall the core
        {"Z:\\GAME.PRG", TRAN_STATUS_NOT_HANDLED, 0xFF},
        {"A:\\GAME.PRG", TRAN_STATUS_NOT_HANDLED, 0xFF},
    };
    // The paths on C: come first and leave drive index 2, so the 0xFF expected for Z: and A: shows
    // that the index is really reset.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        StResult r = st.createImage(c.path);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.driveIndex, st.getBpb().dataIn[kBpbDriveIndex]);
        EXPECT_EQ(kept, st.readSectors(0, kDataSector + 2).dataIn);
        // The drive is marked changed as soon as the path is known, even when no image follows.
        EXPECT_EQ(c.driveIndex == 2 ? 0x0004 : 0, mediaChangedBits() & 0x0004);
        // Settles C: again, so the bit seen in the next case comes from that case alone.
        st.call(BIOS_Getbpb, {2});
    }
}

// The same name appears in three forms: the directory entry is upper case and padded to 8 + 3
// characters, the file name keeps the case the ST sent, and the fake root path is the drive letter
// in upper case plus the last path component.
TEST_F(PexecImageTest, NamesAsTheStGivesThem)
{
    program("PROG.TOS", 10);
    program("games/GAME.PRG", 10);
    struct Case {
        const char* atariPath;
        const char* entryName;
        const char* filename;
        const char* fakeRoot;
    } cases[] = {
        {"C:\\PROG.TOS", "PROG    TOS", "PROG.TOS", "C:\\PROG.TOS"},
        {"c:\\games\\game.prg", "GAME    PRG", "game.prg", "C:\\game.prg"},
        {"C:\\GAMES\\..\\GAMES\\.\\GAME.PRG", "GAME    PRG", "GAME.PRG", "C:\\GAME.PRG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.atariPath);
        ASSERT_EQ(0, st.createImage(c.atariPath).status);
        std::vector<uint8_t> dir = st.readSectors(kRootDirSector, 1).dataIn;
        EXPECT_EQ(c.entryName, std::string((const char*)&dir[kDirName], 11));
        StResult bpb = st.getBpb();
        EXPECT_EQ(c.filename, std::string((const char*)&bpb.dataIn[kBpbFilename]));
        EXPECT_EQ(c.fakeRoot, std::string((const char*)&bpb.dataIn[kBpbFakeRootPath]));
    }
    // An over-long name keeps to its field, so the fake root path stays at its offset.
    std::string longName = std::string(150, 'L') + ".PRG";
    program(longName, 10);
    ASSERT_EQ(0, st.createImage("C:\\" + longName).status);
    StResult bpb = st.getBpb();
    // The reply for a short name was 400 bytes; the long texts make it grow.
    ASSERT_EQ(512u, bpb.dataIn.size());
    // Both texts are cut at kBpbMaxText and still end in a zero byte, which these string
    // constructors depend on.
    EXPECT_EQ(longName.substr(0, kBpbMaxText), std::string((const char*)&bpb.dataIn[kBpbFilename]));
    EXPECT_EQ(("C:\\" + longName).substr(0, kBpbMaxText), std::string((const char*)&bpb.dataIn[kBpbFakeRootPath]));
    EXPECT_EQ("LLLLLLLLPRG", std::string((const char*)&st.readSectors(kRootDirSector, 1).dataIn[kDirName], 11));

    // A relative path on the current drive.
    ASSERT_EQ(0, st.call(GEMDOS_Dsetdrv, {2}).status);
    ASSERT_EQ(0, st.call(GEMDOS_Dsetpath, {}, StDriver::block({}, "\\GAMES")).status);
    ASSERT_EQ(0, st.createImage("GAME.PRG").status);
    EXPECT_EQ("C:\\GAME.PRG", std::string((const char*)&st.getBpb().dataIn[kBpbFakeRootPath]));
}

// Runs without building an image, so sector access has to work on the bare RAM disk. A range is
// accepted when start + count is at most 10240, the count within the limit for one command.
TEST_F(PexecImageTest, SectorReadsAndWritesStayInsideTheImage)
{
    // 10230 + 10 ends exactly at 10240 and passes, 10231 + 10 is one too far. Start 10240 with
    // count 0 touches nothing and is accepted.
    struct Case {
        uint32_t start, count;
        uint8_t status;
    } reads[] = {
        {10230, 10, 0},
        {10231, 10, EINTRN},
        {0, kMaxSectorsPerTransfer, 0},
        {0, kMaxSectorsPerTransfer + 1, EINTRN},   // more than one command can carry
        {10239, 1, 0},
        {10240, 0, 0},
        {0xFFFF, 0xFFFF, EINTRN},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.count);
        StResult r = st.readSectors(c.start, c.count);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.status == 0 ? c.count * 512 : 0, r.dataIn.size());
    }

    std::vector<uint8_t> data = patternBytes(3 * 512, 99);
    // Sectors 10237 to 10239 are the last three of the disk.
    ASSERT_EQ(0, st.writeSectors(10237, 3, data).status);
    EXPECT_EQ(data, st.readSectors(10237, 3).dataIn);
    StResult r = st.writeSectors(10238, 3, patternBytes(3 * 512, 5));
    EXPECT_EQ(EINTRN, r.status);
    EXPECT_EQ(0, r.xfer[4] | r.xfer[5] | r.xfer[6]);   // refused before any data moved
    // Sectors 10238 and 10239 were inside the disk, yet they are unchanged too: a range that runs
    // over the end is refused as a whole.
    EXPECT_EQ(data, st.readSectors(10237, 3).dataIn);

    // A Pexec mode other than the sub-commands used here is answered as not handled, not with an
    // error code.
    EXPECT_EQ(TRAN_STATUS_NOT_HANDLED, st.call(GEMDOS_Pexec, {4}).status);
}
