// The target against independent FAT tools: what they put into an image is read
// back through the command set, and what the target writes they accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "drives/Scsi.h"
#include "tests/drives/ScsiHarness.h"

using namespace drivestest;

namespace {

const int kId = 0;
const uint32_t kImageSectors = 16384;   // 8 MB FAT16

struct ScsiFatImageTest : ::testing::Test {
    ScsiHarness h;
    std::string img, expectedImg;

    void SetUp() override
    {
        // The tools run as child processes and inherit this variable, so it has to be set before
        // the first mtools call.
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        img = h.root.at("/tmp/fat.img");
        expectedImg = h.root.at("/tmp/expected.img");
        // mkfs.fat counts 8192 in blocks of 1024 bytes, which gives the 16384 sectors of 512 bytes
        // in kImageSectors; change the two together. The fixed volume ID keeps the boot sector
        // from varying by run in that field.
        if (runTool("mkfs.fat -C -F 16 -s 1 -i 12345678 " + shellQuote(img) + " 8192") != 0) {
            GTEST_SKIP() << "mkfs.fat not usable";
        }
        h.writeBootFiles();
        h.setDevTypes({DEVTYPE_RAW, DEVTYPE_TRANSLATED});
    }
    // gtest calls this even after SetUp skipped the test, so stop() has to cope with a harness
    // that was never started. f[0] is evaluated only when the expectation fails, which means f has
    // an element.
    void TearDown() override
    {
        h.stop();
        EXPECT_EQ(h.timeouts, 0);
        std::vector<std::string> f = h.findings();
        EXPECT_TRUE(f.empty()) << f[0];
    }

    // The content depends only on size and seed, so a test can rebuild the expected bytes with
    // patternBytes instead of keeping them.
    std::string hostFile(const std::string& name, size_t size, uint32_t seed)
    {
        std::string p = h.root.at("/tmp/" + name);
        writeBytes(p, patternBytes(size, seed));
        return p;
    }
    int mcopy(const std::string& image, const std::string& file, const std::string& name)
    {
        return runTool("mcopy -i " + shellQuote(image) + " " + shellQuote(file) + " ::/" + name);
    }
    // Reads the image file without going through the target, which makes it the reference for the
    // replies. The exit status is dropped; a failed dd shows up as too few bytes.
    std::vector<uint8_t> dd(const std::string& image, uint32_t skip, uint32_t count)
    {
        std::string out;
        runTool("dd if=" + shellQuote(image) + " bs=512 skip=" + std::to_string(skip) + " count=" +
                    std::to_string(count) + " status=none",
                &out);
        return std::vector<uint8_t>(out.begin(), out.end());
    }
};

}  // namespace

TEST_F(ScsiFatImageTest, FilesPutInByMcopyReadBackSectorExact)
{
    std::string small = hostFile("small.txt", 3000, 41);
    std::string large = hostFile("large.bin", 2 * 1048576 + 777, 42);
    ASSERT_EQ(mcopy(img, small, "SMALL.TXT"), 0);
    ASSERT_EQ(mcopy(img, large, "LARGE.BIN"), 0);
    h.setHddImage(img);
    ASSERT_TRUE(h.start());

    // The whole image in one READ(10): streamed, byte-exact.
    StReply r = h.exec(read10(kId, 0, kImageSectors));
    EXPECT_TRUE(r.streamed);
    EXPECT_EQ(r.status, 0);
    std::vector<uint8_t> whole = dd(img, 0, kImageSectors);
    ASSERT_EQ(whole.size(), (size_t)kImageSectors * 512);
    ASSERT_TRUE(r.data == whole);

    // The files' own sectors, found in the image, through READ(6) and READ(10).
    std::vector<uint8_t> smallData = patternBytes(3000, 41);
    auto at = std::search(whole.begin(), whole.end(), smallData.begin(), smallData.end());
    ASSERT_NE(at, whole.end());
    size_t offset = (size_t)(at - whole.begin());
    // The division below rounds down, so a start inside a sector would give an LBA that misses the
    // file's first bytes.
    ASSERT_EQ(offset % 512, 0u);
    uint32_t lba = (uint32_t)(offset / 512);
    // 3000 bytes fill five sectors and 440 bytes of a sixth, hence a count of 6. The last
    // comparison stops after 3000 bytes and ignores the slack behind the file.
    r = h.exec(rw6(kId, true, lba, 6));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.data == dd(img, lba, 6));
    EXPECT_TRUE(std::equal(smallData.begin(), smallData.end(), r.data.begin()));

    std::vector<uint8_t> largeData = patternBytes(2 * 1048576 + 777, 42);
    // The first 4096 bytes are enough to locate the file; the std::equal at the end checks the
    // rest. 2 MB make 4096 sectors and the 777 extra bytes need two more, hence 4098.
    at = std::search(whole.begin(), whole.end(), largeData.begin(), largeData.begin() + 4096);
    ASSERT_NE(at, whole.end());
    lba = (uint32_t)((at - whole.begin()) / 512);
    r = h.exec(read10(kId, lba, 4098));   // the file is contiguous in a fresh image
    EXPECT_TRUE(r.streamed);
    EXPECT_TRUE(r.data == dd(img, lba, 4098));
    EXPECT_TRUE(std::equal(largeData.begin(), largeData.end(), r.data.begin()));
}

TEST_F(ScsiFatImageTest, SectorsWrittenByWrite10MakeAValidFilesystem)
{
    std::string small = hostFile("small.txt", 3000, 51);
    ASSERT_EQ(mcopy(img, small, "SMALL.TXT"), 0);
    // The expected result: the same image with one more file, put in by mcopy.
    ASSERT_EQ(runTool("cp " + shellQuote(img) + " " + shellQuote(expectedImg)), 0);
    std::string added = hostFile("new.dat", 1536 * 1024 + 100, 52);
    ASSERT_EQ(mcopy(expectedImg, added, "NEW.DAT"), 0);

    h.setHddImage(img);
    ASSERT_TRUE(h.start());

    // Write every run of differing sectors with WRITE(10).
    std::vector<uint8_t> before = readBytes(img), after = readBytes(expectedImg);
    ASSERT_EQ(before.size(), after.size());
    int commands = 0;
    bool streamedOne = false;
    uint32_t s = 0;
    while (s < kImageSectors) {
        if (std::equal(before.begin() + (size_t)s * 512, before.begin() + (size_t)(s + 1) * 512,
                       after.begin() + (size_t)s * 512)) {
            s++;
            continue;
        }
        // The run is s up to but not including e. Sector s is already known to differ, so e ends
        // at s + 1 or later and no command has a count of zero. The whole image is 16384 sectors,
        // so the count fits the 16-bit field.
        uint32_t e = s;
        while (e < kImageSectors && !std::equal(before.begin() + (size_t)e * 512,
                                                before.begin() + (size_t)(e + 1) * 512, after.begin() + (size_t)e * 512)) {
            e++;
        }
        std::vector<uint8_t> data(after.begin() + (size_t)s * 512, after.begin() + (size_t)e * 512);
        StReply r = h.exec(write10(kId, s, (uint16_t)(e - s)), data);
        EXPECT_EQ(r.status, 0);
        streamedOne = streamedOne || (e - s) >= 2048;
        commands++;
        s = e;
    }
    // The new file changes the FATs, the root directory and the data area, which lie apart, so one
    // run cannot cover them. Its data alone takes 3073 sectors, enough for the 2048 that
    // streamedOne asks for.
    EXPECT_GT(commands, 1);
    EXPECT_TRUE(streamedOne);
    // The core loop is still running, so the media is detached under the mutex, before the outside
    // tools open the image. The parameter s is the target and hides the sector counter.
    h.locked([&](Scsi& s) { s.detachAllMedia(); });

    // Comparing the whole image also catches a write that landed in a sector outside the runs.
    EXPECT_TRUE(readBytes(img) == after);
    std::string out;
    EXPECT_EQ(runTool("fsck.fat -n " + shellQuote(img), &out), 0) << out;
    ASSERT_EQ(runTool("mdir -i " + shellQuote(img) + " ::/", &out), 0);
    // mdir pads the name to eight characters and puts a space before the extension, so NEW is
    // followed by six spaces and SMALL by four.
    EXPECT_NE(out.find("NEW      DAT"), std::string::npos) << out;
    EXPECT_NE(out.find("SMALL    TXT"), std::string::npos) << out;
    std::string back = h.root.at("/tmp/back.dat");
    ASSERT_EQ(runTool("mcopy -i " + shellQuote(img) + " ::/NEW.DAT " + shellQuote(back)), 0);
    EXPECT_TRUE(readBytes(back) == patternBytes(1536 * 1024 + 100, 52));
}
