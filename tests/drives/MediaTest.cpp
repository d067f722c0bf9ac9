/*
 * Runs the media classes through opening, sizing, reading, writing and closing in 512-byte
 * sectors. Image files and loop devices are filled with known bytes first, and what was written is
 * read back from the underlying file with separate file calls, not through the media under test.
 * Where a false result could have several causes, some tests also look for the exact log line. The
 * device tests are skipped on machines that cannot attach a loop device.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drives/DeviceMedia.h"
#include "drives/ImageFileMedia.h"
#include "drives/NoMedia.h"
#include "drives/SdMedia.h"
#include "drives/TestMedia.h"
#include "tests/drives/DrivesTestSupport.h"

using namespace drivestest;

namespace {

struct ImageFileMediaTest : ::testing::Test {
    TempRoot root;
    // Must stay below root: it keeps a reference to root, and members are destroyed in reverse
    // order, so the old log level is restored while root still exists.
    LogCapture log{root};
    // Writes the content to a file under the temp root and returns the path to pass to open().
    std::string image(const std::string& name, const std::vector<uint8_t>& content)
    {
        std::string p = root.at("/tmp/" + name);
        writeBytes(p, content);
        return p;
    }
};

}  // namespace

TEST_F(ImageFileMediaTest, CapacityCountsWholeSectorsAndReadsStopAtTheEnd)
{
    std::string p = image("small.img", patternBytes(1000, 1));
    ImageFileMedia m;
    ASSERT_TRUE(m.open(p.c_str(), false));
    int64_t bytes = 0, sectors = 0;
    m.getCapacity(bytes, sectors);
    EXPECT_EQ(bytes, 1000);
    // 1000 bytes hold one whole sector and 488 bytes over. The byte count keeps the remainder, but
    // sector 1 counts as past the end.
    EXPECT_EQ(sectors, 1);

    uint8_t buf[1024];
    ASSERT_TRUE(m.readSectors(0, 1, buf));
    EXPECT_EQ(0, memcmp(buf, patternBytes(1000, 1).data(), 512));
    EXPECT_FALSE(m.readSectors(1, 1, buf));
    EXPECT_TRUE(log.has("ImageFileMedia::readSectors(1) after end of disk : total # of sectors = 1"));
}

TEST_F(ImageFileMediaTest, ReadAcrossTheEndFailsAfterTheFirstSector)
{
    std::string p = image("four.img", patternBytes(4 * 512, 2));
    ImageFileMedia m;
    ASSERT_TRUE(m.open(p.c_str(), false));
    uint8_t buf[1024];
    // Sector 3 is the last one, so the start is in range and the request fails only when the read
    // reaches the end of the file. The log line tells this apart from a refused start sector.
    EXPECT_FALSE(m.readSectors(3, 2, buf));
    EXPECT_TRUE(log.has("ImageFileMedia - read returned 0 (byteCount=512)"));
}

TEST_F(ImageFileMediaTest, WritesLandAtTheirSectorAndSurviveClose)
{
    std::string p = image("rw.img", std::vector<uint8_t>(8 * 512, 0));
    std::vector<uint8_t> data = patternBytes(2 * 512, 3);
    {
        // The block ends the media's life before the file is checked, so the data has to outlast
        // the object.
        ImageFileMedia m;
        ASSERT_TRUE(m.open(p.c_str(), false));
        ASSERT_TRUE(m.writeSectors(5, 2, data.data()));
        // Sectors count from 0, so 8 is the first one past the end of an 8-sector image.
        EXPECT_FALSE(m.writeSectors(8, 1, data.data()));
        EXPECT_TRUE(log.has("ImageFileMedia::writeSectors(8) after end of disk : total # of sectors = 8"));
    }
    EXPECT_EQ(readBytes(p, 5 * 512, 1024), data);
    // Sector 0 must still be zero, which would catch data written at the wrong offset.
    EXPECT_EQ(readBytes(p, 0, 512), std::vector<uint8_t>(512, 0));
}

TEST_F(ImageFileMediaTest, MissingFileIsCreatedOnlyWhenAsked)
{
    std::string p = root.at("/tmp/new.img");
    ImageFileMedia m;
    EXPECT_FALSE(m.open(p.c_str(), false));
    EXPECT_FALSE(m.isInit());
    EXPECT_TRUE(log.has("ImageFileMedia - failed to open " + p + " : No such file or directory"));

    // The second argument asks for a missing file to be created. The same object is used again, so
    // the failed open must not leave it unusable. The new image is 2048 sectors of 512 bytes,
    // 1048576 zero bytes.
    ASSERT_TRUE(m.open(p.c_str(), true));
    int64_t bytes = 0, sectors = 0;
    m.getCapacity(bytes, sectors);
    EXPECT_EQ(sectors, 2048);
    EXPECT_EQ(readBytes(p), std::vector<uint8_t>(1048576, 0));
}

TEST_F(ImageFileMediaTest, ReadOnlyImageIsNeverWritten)
{
    std::vector<uint8_t> content = patternBytes(4 * 512, 4);
    std::string p = image("ro.img", content);
    // Read-only is chosen in the constructor; the false given to open() only means that no file is
    // to be created.
    ImageFileMedia m(true);
    ASSERT_TRUE(m.open(p.c_str(), false));
    uint8_t buf[512] = {0};
    EXPECT_TRUE(m.readSectors(1, 1, buf));
    EXPECT_FALSE(m.writeSectors(1, 1, buf));
    m.close();
    EXPECT_EQ(readBytes(p), content);
}

TEST_F(ImageFileMediaTest, NonRegularFilesAreRefusedWithoutBlocking)
{
    std::string fifo = root.at("/tmp/image.fifo");
    // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is set. No writer comes
    // here, so a blocking open would hang the test rather than fail it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    std::string dir = root.at("/tmp");
    for (const std::string& p : {fifo, dir}) {
        // Both modes matter: a directory can be opened for reading, so in read-only mode the open
        // call alone does not refuse it.
        for (bool ro : {false, true}) {
            ImageFileMedia m(ro);
            EXPECT_FALSE(m.open(p.c_str(), false)) << p << " ro=" << ro;
            EXPECT_FALSE(m.isInit());
        }
    }
    EXPECT_TRUE(log.has("is not a regular file"));
}

TEST_F(ImageFileMediaTest, ClosingTwiceLeavesOtherDescriptorsAlone)
{
    std::string p = image("twice.img", std::vector<uint8_t>(512, 0));
    ImageFileMedia m;
    ASSERT_TRUE(m.open(p.c_str(), false));
    m.close();
    int other = ::open("/dev/null", O_RDONLY);   // likely reuses the freed number
    ASSERT_GE(other, 0);
    m.close();
    // F_GETFD returns -1 for a closed descriptor, so this fails if the second close() used the old
    // number again.
    EXPECT_NE(fcntl(other, F_GETFD), -1);
    ::close(other);
    // Starting from 1 shows that getCapacity() really writes zero for closed media.
    int64_t bytes = 1, sectors = 1;
    m.getCapacity(bytes, sectors);
    EXPECT_EQ(sectors, 0);
    EXPECT_FALSE(m.isInit());
}

TEST(FixedMediaTest, TestNoAndSdMediaBehaveAsDocumented)
{
    TestMedia t;
    std::vector<uint8_t> buf(1024, 0xEE);
    // Two sectors are read although the capacity is one, so TestMedia does not limit reads by it.
    // The bytes count up and wrap at 256; the 0xEE fill makes untouched bytes visible.
    ASSERT_TRUE(t.readSectors(0, 2, buf.data()));
    for (size_t i = 0; i < buf.size(); i++) {
        ASSERT_EQ(buf[i], (uint8_t)(i & 0xFF)) << i;
    }
    int64_t bytes = 0, sectors = 0;
    t.getCapacity(bytes, sectors);
    EXPECT_EQ(bytes, 512);
    EXPECT_EQ(sectors, 1);
    EXPECT_TRUE(t.writeSectors(0, 1, buf.data()));

    NoMedia n;
    std::vector<uint8_t> keep(512, 0x5A);
    EXPECT_TRUE(n.isInit());
    // A read from NoMedia reports success but leaves the buffer as it was.
    EXPECT_TRUE(n.readSectors(0, 1, keep.data()));
    EXPECT_EQ(keep, std::vector<uint8_t>(512, 0x5A));
    n.getCapacity(bytes, sectors);
    EXPECT_EQ(sectors, 0);

    SdMedia sd;
    sd.getCapacity(bytes, sectors);
    EXPECT_EQ(sectors, 0);
    EXPECT_FALSE(sd.isInit());
    EXPECT_FALSE(sd.readSectors(0, 1, buf.data()));
    EXPECT_FALSE(sd.writeSectors(0, 1, buf.data()));
    sd.setCapacity(100);
    EXPECT_TRUE(sd.mediaChanged());
    sd.setMediaChanged(false);
    // Setting the same capacity again must not raise the change flag; the first call, from 0 to
    // 100, did.
    sd.setCapacity(100);
    EXPECT_FALSE(sd.mediaChanged());
}

namespace {

struct DeviceMediaTest : ::testing::Test {
    TempRoot root;
    LogCapture log{root};
    std::string imagePath;
    std::vector<uint8_t> content;

    // Each test gets a new 4 MiB image, and content keeps the original bytes for comparison.
    void SetUp() override
    {
        imagePath = root.at("/tmp/dev.img");
        content = patternBytes(4 * 1048576, 7);
        writeBytes(imagePath, content);
    }
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper the
// test itself would carry on.
#define REQUIRE_LOOP(loop)                                                                   \
    if (!(loop).ok()) {                                                                      \
        GTEST_SKIP() << "this machine does not allow loop devices";                         \
    }

}  // namespace

TEST_F(DeviceMediaTest, WholeDeviceIsSizedReadAndWritten)
{
    LoopDevice loop(imagePath, false);
    REQUIRE_LOOP(loop);
    {
        DeviceMedia m;
        ASSERT_TRUE(m.open(loop.path().c_str(), false));
        int64_t bytes = 0, sectors = 0;
        m.getCapacity(bytes, sectors);
        // 4 MiB divided by 512 is 8192, so the valid sectors are 0 to 8191.
        EXPECT_EQ(sectors, 8192);
        EXPECT_EQ(bytes, 4 * 1048576);

        std::vector<uint8_t> buf(3 * 512);
        ASSERT_TRUE(m.readSectors(100, 3, buf.data()));
        EXPECT_EQ(0, memcmp(buf.data(), content.data() + 100 * 512, buf.size()));

        std::vector<uint8_t> data = patternBytes(2 * 512, 8);
        // Writes the last two sectors, 8190 and 8191, to show that the end of the device is
        // reachable.
        ASSERT_TRUE(m.writeSectors(8190, 2, data.data()));
        EXPECT_FALSE(m.readSectors(8191, 2, buf.data()));   // past the end
        m.close();
        m.close();
        EXPECT_FALSE(m.isInit());
    }
    // Read from the image behind the loop device, which is still attached, so the data must have
    // passed through the device.
    EXPECT_EQ(readBytes(imagePath, 8190 * 512, 1024), patternBytes(2 * 512, 8));
}

TEST_F(DeviceMediaTest, DeviceInUseIsRefused)
{
    LoopDevice loop(imagePath, false);
    REQUIRE_LOOP(loop);

    // A mounted filesystem claims the device exclusively; where mounting is not
    // allowed, another exclusive opener stands in for it.
    std::string mnt = root.at("/mnt/loopfs");
    root.mkdirs("/mnt/loopfs");
    bool mounted = runTool("mkfs.ext2 -q -F " + loop.path()) == 0 &&
                   ::mount(loop.path().c_str(), mnt.c_str(), "ext2", 0, "") == 0;
    int holder = -1;
    if (!mounted) {
        // On a Linux block device O_EXCL without O_CREAT claims it exclusively, and fails with
        // EBUSY if something else already has.
        holder = ::open(loop.path().c_str(), O_RDONLY | O_EXCL);
        ASSERT_GE(holder, 0);
    }

    DeviceMedia m;
    EXPECT_FALSE(m.open(loop.path().c_str(), false));
    EXPECT_FALSE(m.isInit());
    EXPECT_TRUE(log.has("DeviceMedia - failed to open " + loop.path() + " : Device or resource busy"));

    if (mounted) {
        ASSERT_EQ(::umount(mnt.c_str()), 0);
    } else {
        ::close(holder);
    }
    // The object refused above opens the device once the claim is gone, so a failed open can be
    // retried.
    EXPECT_TRUE(m.open(loop.path().c_str(), false));
}

TEST_F(DeviceMediaTest, ReadOnlyDeviceOpensButRefusesWrites)
{
    LoopDevice loop(imagePath, true);
    REQUIRE_LOOP(loop);
    DeviceMedia m;
    // Read-only was not asked for, so open() has to accept a device that cannot be written.
    ASSERT_TRUE(m.open(loop.path().c_str(), false));
    std::vector<uint8_t> buf(512);
    EXPECT_TRUE(m.readSectors(0, 1, buf.data()));
    EXPECT_FALSE(m.writeSectors(0, 1, buf.data()));
    m.close();
    EXPECT_EQ(readBytes(imagePath, 0, 512), std::vector<uint8_t>(content.begin(), content.begin() + 512));
}

TEST_F(DeviceMediaTest, NonDeviceIsRefused)
{
    DeviceMedia m;
    // A regular file is refused here, although ImageFileMedia accepts one; the two classes are not
    // interchangeable.
    EXPECT_FALSE(m.open(imagePath.c_str(), false));
    EXPECT_FALSE(m.isInit());
    EXPECT_FALSE(m.open(root.at("/dev/none").c_str(), false));
}
