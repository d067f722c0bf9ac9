/*
 * Runs a FloppyEncoder against image files in a temporary root and checks what ends up in those
 * files and in the encoded tracks. Some tests call begin(), step it with pump() or runPass() and
 * end with finish(), which makes the order of writes and passes exact. Others run it in a worker
 * thread and wait for it to become idle. Idle does not mean saved, so threaded tests poll the file
 * or stop the thread before they read it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/Utils.h"
#include "floppy/FloppyEncoder.h"
#include "tests/floppy/FloppyTestSupport.h"
#include "tests/support/TempRoot.h"

using namespace floppytest;
namespace fs = std::filesystem;

namespace {

class EncoderTest : public ::testing::Test {
protected:
    // Joins the worker even when an ASSERT left the test early; destroying a joinable std::thread
    // would end the whole process.
    ~EncoderTest() override { stopThread(); }

    std::string put(const std::string& absPath, const Bytes& data)
    {
        fs::create_directories(fs::path(root.at(absPath)).parent_path());
        writeBytes(root.at(absPath), data);
        return root.at(absPath);
    }

    // Drives the encoder by hand, one pass at a time, until nothing is left to do.
    void pump()
    {
        // The limit turns an encoder that never becomes idle into a failed test instead of a hang.
        for (int i = 0; i < 10000 && !enc.isIdle(); i++) {
            enc.runPass();
        }
        // A failure here returns from pump() only; the calling test carries on.
        ASSERT_TRUE(enc.isIdle());
    }

    void startThread()
    {
        worker = std::thread([this] { enc.run(); });
    }
    void stopThread()
    {
        if (worker.joinable()) {
            // run() has to be told to end first, or join() would wait forever.
            enc.stop();
            worker.join();
        }
    }

    void loadCurrent(int slot, const std::string& path)
    {
        enc.addEncodeWholeImageRequest(slot, path.c_str());
        enc.setCurrentSlot(slot);
    }

    void write(int track, int side, int sector, const Bytes& data)
    {
        // Wraps the data in the form the encoder receives for a written sector, so the decoding is
        // tested along with the saving.
        Bytes r = writtenSectorRecord(track, side, sector, data);
        enc.decodeMfmWrittenSector(track, side, sector, r.data(), (int)r.size());
    }

    // Waits (generously) until the file holds data at the sector.
    bool waitForSector(const std::string& path, int track, int side, int sector, const Bytes& data, int sides = 2,
                       int spt = 9)
    {
        for (int i = 0; i < 1000; i++) {
            Bytes file = readBytes(path);
            // The size is checked first: the file may be missing or short at this moment, and
            // sectorOf() needs a whole image.
            if (file.size() >= 737280 && sectorOf(file, track, side, sector, sides, spt) == data) {
                return true;
            }
            Utils::sleepMs(10);
        }
        return false;
    }

    TempRoot root;
    FloppyEncoder enc;
    std::thread worker;
};

TEST_F(EncoderTest, WrittenSectorIsAppliedReencodedAndSaved)
{
    enc.setSaveTiming(50, 5000, 50);
    std::string path = put("/mnt/usb/a.st", randomBytes(737280, 21));
    loadCurrent(0, path);
    startThread();
    ASSERT_TRUE(enc.waitUntilIdle(20000));
    Bytes data = randomBytes(512, 22);
    write(2, 1, 3, data);
    ASSERT_TRUE(waitForSector(path, 2, 1, 3, data));
    // The sector is in the file, but its track may still be waiting to be encoded again; the
    // copies below need the new version.
    ASSERT_TRUE(enc.waitUntilIdle(20000));

    // The tracks served now decode to the saved file.
    Bytes dump;
    Bytes track(mfm::kTrackBufferSize);
    // Goes through side 0 and side 1 of a track before the next one: i = 5 is track 2, side 1.
    for (int i = 0; i < 160; i++) {
        int bytes = 0;
        ASSERT_TRUE(enc.copyCurrentTrack(i / 2, i % 2, track.data(), bytes, 5000));
        dump.insert(dump.end(), track.begin(), track.end());
    }
    writeBytes(root.at("/tmp/tracks.bin"), dump);
    std::string out;
    // The decoder script compares the dumped tracks with the saved file and reports a match
    // through exit code 0.
    EXPECT_EQ(0, runTool({"python3", mfmDecoderScript(), path, root.at("/tmp/tracks.bin"), "80", "2", "9"},
                         &out))
        << out;
}

TEST_F(EncoderTest, SectorsQueuedForOldImageNeverReachTheNextOne)
{
    Bytes a = randomBytes(737280, 31), b = randomBytes(737280, 32);
    std::string pathA = put("/mnt/usb/a.st", a), pathB = put("/mnt/usb/b.st", b);
    loadCurrent(0, pathA);
    startThread();
    ASSERT_TRUE(enc.waitUntilIdle(20000));
    Bytes data(512, 0xC3);
    for (int n = 1; n <= 9; n++) {
        write(10, 0, n, data);
    }
    // The same slot gets a new image while the nine sectors may still be queued. They belong to
    // the first file and must neither be lost nor land in the second.
    enc.addEncodeWholeImageRequest(0, pathB.c_str());
    ASSERT_TRUE(enc.waitUntilIdle(20000));
    // Stopped before the files are read, so that pending saves are done and nothing changes them
    // any more.
    stopThread();
    Bytes fileA = readBytes(pathA);
    for (int n = 1; n <= 9; n++) {
        EXPECT_EQ(data, sectorOf(fileA, 10, 0, n, 2, 9)) << n;
    }
    EXPECT_EQ(b, readBytes(pathB));
}

TEST_F(EncoderTest, SectorsAreAppliedInTheOrderTheyArrived)
{
    std::string path = put("/mnt/usb/a.st", Bytes(737280, 0));
    enc.begin();
    loadCurrent(0, path);
    pump();
    write(0, 0, 1, Bytes(512, 'X'));   // entry 0
    write(0, 0, 1, Bytes(512, 'Y'));   // entry 1
    enc.runPass();                     // applies X, entry 0 is free again
    // Entry 0 now holds newer data than entry 1. Applying entries by index would write Z and then
    // Y, leaving the older data in the sector.
    write(0, 0, 1, Bytes(512, 'Z'));   // newest, in entry 0
    pump();
    enc.finish();
    EXPECT_EQ(Bytes(512, 'Z'), sectorOf(readBytes(path), 0, 0, 1, 2, 9));
}

TEST_F(EncoderTest, FullTableDropsTheSector129)
{
    std::string path = put("/mnt/usb/a.st", Bytes(737280, 0));
    enc.begin();
    loadCurrent(0, path);
    pump();
    // No pass runs in between, so nothing is freed and the table fills up. The value i + 1 is
    // never 0, which keeps each write distinct from the blank image.
    for (int i = 0; i < 129; i++) {
        write(i / 9, 0, i % 9 + 1, Bytes(512, (uint8_t)(i + 1)));
    }
    pump();
    enc.finish();
    Bytes file = readBytes(path);
    // Write 127 is the 128th and last to fit: track 14, sector 2, filled with 128. The next one,
    // for track 14, sector 3, is dropped and leaves zeros.
    EXPECT_EQ(Bytes(512, 128), sectorOf(file, 127 / 9, 0, 127 % 9 + 1, 2, 9));
    EXPECT_EQ(Bytes(512, 0), sectorOf(file, 128 / 9, 0, 128 % 9 + 1, 2, 9));
}

TEST_F(EncoderTest, EmptyImageSlotTakesNoWrites)
{
    std::string path = put("/tmp/emptyimage.st", Bytes(737280, 0));
    enc.begin();
    loadCurrent(EMPTY_IMAGE_SLOT, path);
    pump();
    write(0, 0, 1, Bytes(512, 1));
    // Idle straight after the write, without a pass: the sector was not even queued.
    EXPECT_TRUE(enc.isIdle());
    enc.finish();
    EXPECT_EQ(Bytes(737280, 0), readBytes(path));
}

TEST_F(EncoderTest, FormatTrackZeroFillsItsSectors)
{
    Bytes image = randomBytes(737280, 41);
    std::string path = put("/mnt/usb/a.st", image);
    enc.begin();
    loadCurrent(0, path);
    pump();
    // The mark 0xFE in place of a data mark makes this a format of the track. Only sector 1 is
    // named, yet all nine are expected to be zeroed.
    Bytes r = writtenSectorRecord(3, 1, 1, Bytes(512, 0x4E), 0xFE);
    enc.decodeMfmWrittenSector(3, 1, 1, r.data(), (int)r.size());
    pump();
    enc.finish();
    Bytes file = readBytes(path);
    for (int n = 1; n <= 9; n++) {
        EXPECT_EQ(Bytes(512, 0), sectorOf(file, 3, 1, n, 2, 9));
    }
    // The direct neighbours in the image file, the last sector before the formatted track and the
    // first one after it, must stay as they were.
    EXPECT_EQ(sectorOf(image, 3, 0, 9, 2, 9), sectorOf(file, 3, 0, 9, 2, 9));
    EXPECT_EQ(sectorOf(image, 4, 0, 1, 2, 9), sectorOf(file, 4, 0, 1, 2, 9));
}

TEST_F(EncoderTest, BadSectorsAreDropped)
{
    Bytes image = randomBytes(737280, 42);
    std::string path = put("/mnt/usb/a.st", image);
    enc.begin();
    loadCurrent(0, path);
    pump();
    // Three kinds of input are refused: a record spoiled through its last argument, 2049 bytes of
    // filler, and a sector number that a track of nine does not have. The image must stay
    // identical.
    Bytes bad = writtenSectorRecord(1, 0, 1, Bytes(512, 7), 0xFB, 5);
    enc.decodeMfmWrittenSector(1, 0, 1, bad.data(), (int)bad.size());
    Bytes big(2049, 0x55);
    enc.decodeMfmWrittenSector(1, 0, 2, big.data(), (int)big.size());
    write(0, 0, 99, Bytes(512, 7));   // no such sector
    pump();
    enc.finish();
    EXPECT_EQ(image, readBytes(path));
}

TEST_F(EncoderTest, StopSavesQueuedAndUnsavedSectors)
{
    std::string path = put("/mnt/usb/a.st", Bytes(737280, 0));
    enc.begin();
    loadCurrent(0, path);
    pump();
    write(7, 1, 2, Bytes(512, 0x77));
    // One pass applies the first sector without the file being relied on yet; the second arrives
    // afterwards. finish() has to apply the queued one and save both.
    enc.runPass();
    write(7, 1, 3, Bytes(512, 0x78));   // still queued at the stop
    enc.finish();
    Bytes file = readBytes(path);
    EXPECT_EQ(Bytes(512, 0x77), sectorOf(file, 7, 1, 2, 2, 9));
    EXPECT_EQ(Bytes(512, 0x78), sectorOf(file, 7, 1, 3, 2, 9));
}

TEST_F(EncoderTest, UnsavedImageIsSavedWhileTheStKeepsWriting)
{
    // The loop sleeps about 5 seconds in total, far less than the 60000 ms of the first value, so
    // the save must come from the shorter times although writes never pause for long.
    enc.setSaveTiming(60000, 300, 50);
    std::string path = put("/mnt/usb/a.st", Bytes(737280, 0));
    loadCurrent(0, path);
    startThread();
    ASSERT_TRUE(enc.waitUntilIdle(20000));
    bool saved = false;
    for (int i = 0; i < 500 && !saved; i++) {
        // Setting the lowest bit keeps the fill byte from being 0, so any saved write differs from
        // the blank sector.
        write(1, 0, 1, Bytes(512, (uint8_t)(i | 1)));
        Utils::sleepMs(10);
        saved = sectorOf(readBytes(path), 1, 0, 1, 2, 9) != Bytes(512, 0);
    }
    EXPECT_TRUE(saved);
}

TEST_F(EncoderTest, FailedSaveIsTriedAgain)
{
    enc.setSaveTiming(100, 5000, 50);
    std::string path = put("/mnt/usb/a.st", Bytes(737280, 0));
    loadCurrent(0, path);
    startThread();
    ASSERT_TRUE(enc.waitUntilIdle(20000));
    // With the folder renamed away the save has nowhere to write, while the image stays loaded.
    fs::rename(root.at("/mnt/usb"), root.at("/mnt/away"));
    Bytes data(512, 0x3C);
    write(0, 1, 5, data);
    // The encoder becomes idle although the sector is not on disk, so the log is what shows the
    // failed attempt.
    ASSERT_TRUE(enc.waitUntilIdle(20000));
    // A failed save, seen in the log, before the folder comes back (the thread looks at
    // saves when it wakes, at least every 2 s).
    bool failed = false;
    for (int i = 0; i < 1000 && !failed; i++) {
        failed = root.readFile("/var/log/qv.log").find("FloppyImage::writeFileSafely") != std::string::npos;
        if (!failed) {
            Utils::sleepMs(10);
        }
    }
    ASSERT_TRUE(failed);
    fs::rename(root.at("/mnt/away"), root.at("/mnt/usb"));
    EXPECT_TRUE(waitForSector(path, 0, 1, 5, data));
}

TEST_F(EncoderTest, SecondOfTwoQuickLoadsWins)
{
    std::string nine = put("/mnt/usb/nine.st", Bytes(737280, 0));
    // 80 * 2 * 10 * 512 = 819200, so the sectors per track tell which of the two images was loaded
    // last.
    std::string ten = put("/mnt/usb/ten.st", Bytes(819200, 0));
    startThread();
    enc.setCurrentSlot(1);
    for (int i = 0; i < 20; i++) {
        enc.addEncodeWholeImageRequest(1, nine.c_str());
        enc.addEncodeWholeImageRequest(1, ten.c_str());
        // Pauses of 0, 1 and 2 ms let the next pair arrive at different stages of the load under
        // way.
        Utils::sleepMs(i % 3);
    }
    ASSERT_TRUE(enc.waitUntilIdle(20000));
    int t, s, spt;
    enc.getCurrentTrackParams(t, s, spt);
    EXPECT_EQ(10, spt);
}

TEST_F(EncoderTest, TrackRequestsForSlotsWithoutImageDoNotWait)
{
    std::string path = put("/mnt/usb/a.st", Bytes(737280, 0));
    startThread();
    enc.addEncodeWholeImageRequest(2, root.at("/mnt/usb/missing.st").c_str());
    ASSERT_TRUE(enc.waitUntilIdle(20000));
    Bytes out(mfm::kTrackBufferSize);
    int bytes = 0;
    // Slot 1 was never given an image and the file for slot 2 does not exist. Both must fail well
    // before the 5000 ms timeout.
    for (int slot : {1, 2}) {
        enc.setCurrentSlot(slot);
        uint32_t start = Utils::getCurrentMs();
        EXPECT_FALSE(enc.copyCurrentTrack(0, 0, out.data(), bytes, 5000));
        EXPECT_LT(Utils::getCurrentMs() - start, 1000u);
    }
    // A slot whose image is still loading is worth the wait.
    loadCurrent(0, path);
    EXPECT_TRUE(enc.copyCurrentTrack(40, 1, out.data(), bytes, 20000));
    EXPECT_GT(bytes, 10000);
}

TEST_F(EncoderTest, NewContentIsReportedOncePerLoad)
{
    std::string path = put("/mnt/usb/a.st", Bytes(737280, 0));
    enc.begin();
    loadCurrent(0, path);
    pump();
    EXPECT_TRUE(enc.takeCurrentNewContent());
    EXPECT_FALSE(enc.takeCurrentNewContent());
    // Loading the same path again counts as new content, even though the bytes have not changed.
    enc.addEncodeWholeImageRequest(0, path.c_str());
    pump();
    EXPECT_TRUE(enc.takeCurrentNewContent());
    enc.finish();
}

}  // namespace
