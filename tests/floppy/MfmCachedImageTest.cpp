/*
 * Encodes sector images into MFM track buffers and checks them byte by byte, by checksum, and
 * through a separate Python decoder. Encoding has two steps: encodeAndCacheImage() marks the
 * tracks as pending, then each call of encodeSingleTrack() does one of them and returns false when
 * none is left. The last tests go the other way and feed records of written sectors to
 * decodeMfmBuffer(), both damaged and intact.
 */
#include <gtest/gtest.h>

#include <memory>

#include "floppy/FloppyImageSt.h"
#include "floppy/MfmCachedImage.h"
#include "tests/floppy/FloppyTestSupport.h"
#include "tests/support/TempRoot.h"

using namespace floppytest;

namespace {

// The index counts 16-bit words, not bytes: word 1 is made of bytes 2 and 3.
uint16_t wordAt(const uint8_t* buf, int index)
{
    return (uint16_t)((buf[index * 2] << 8) | buf[index * 2 + 1]);   // high byte first after the pair swap
}

class MfmTest : public ::testing::Test {
protected:
    // The file has to be written before the image is opened. The image is returned open and
    // belongs to the caller.
    std::unique_ptr<FloppyImageSt> makeImage(const std::string& name, const Bytes& data)
    {
        std::string path = root.at("/tmp/" + name);
        writeBytes(path, data);
        auto image = std::make_unique<FloppyImageSt>();
        EXPECT_TRUE(image->open(path.c_str()));
        return image;
    }

    // Encodes every track side of the image; returns the buffers in index order.
    Bytes encodeAll(MfmCachedImage& mfmImage, FloppyImage* image)
    {
        mfmImage.encodeAndCacheImage(image);
        Bytes dump;
        int track, side;
        // The index is track x 2 + side. A one-sided image of 80 tracks therefore ends at index
        // 158, and its dump holds 159 buffers including the places of side 1. The decoder can thus
        // find a track by its index times the buffer size.
        int last = -1;
        while (mfmImage.encodeSingleTrack(image, track, side)) {
            last = std::max(last, MfmCachedImage::trackSideToIndex(track, side));
        }
        for (int i = 0; i <= last; i++) {
            int bytes = 0;
            uint8_t* data = mfmImage.getEncodedTrack(i / 2, i % 2, bytes);
            dump.insert(dump.end(), data, data + mfm::kTrackBufferSize);
        }
        return dump;
    }

    TempRoot root;
};

TEST_F(MfmTest, FirstTrackOfNewObjectHasTheKnownLayout)
{
    // A sector adds about 1192 bytes. Twelve sectors would need roughly 14445, so that stream
    // stops at 13800 and its end marker is missing.
    struct Case {
        int sectors;
        int usedBytes;   // of a zero-filled first track
        bool endMarker;
    } cases[] = {{9, 10868, true}, {10, 12060, true}, {11, 13253, true}, {12, 13800, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        auto image = makeImage("zero.st", Bytes(80 * 2 * c.sectors * 512, 0));
        // A new object for each case keeps tracks cached for another geometry out of the result.
        MfmCachedImage mfmImage;
        mfmImage.encodeAndCacheImage(image.get());
        int track, side;
        ASSERT_TRUE(mfmImage.encodeSingleTrack(image.get(), track, side));
        EXPECT_EQ(0, track);
        EXPECT_EQ(0, side);
        int bytes = 0;
        const uint8_t* buf = mfmImage.getEncodedTrack(0, 0, bytes);
        ASSERT_NE(nullptr, buf);
        EXPECT_TRUE(mfmImage.isTrackReady(0, 0));
        EXPECT_EQ(c.usedBytes, bytes);
        // Word 0 is the stream length plus 10, so 10878 for nine sectors. The words after it give
        // the offset at which each sector starts: 129 for the first and, with nine sectors, 1322
        // for the second. Entries beyond the last sector hold 50.
        EXPECT_EQ(c.usedBytes + 10, wordAt(buf, 0));
        EXPECT_EQ(129, wordAt(buf, 1));
        for (int w = c.sectors + 1; w < 20; w++) {
            EXPECT_EQ(50, wordAt(buf, w));
        }
        // Logical bytes 2k and 2k+1 are swapped: 'P' at logical 129 sits at 128.
        EXPECT_EQ('P', buf[128]);
        EXPECT_EQ(0, buf[131]);   // side
        EXPECT_EQ(0, buf[130]);   // track
        EXPECT_EQ(1, buf[133]);   // sector
        // The marker F0 00 starts two bytes before the end, and the pair swap decides where it
        // lands. For 10868 bytes it starts at the even position 10866, so F0 is at 10867 and 00 at
        // 10866. For 13253 it starts at the odd 13251, so F0 is at 13250 and 00 at 13253.
        int end = c.usedBytes - 2;
        bool hasEnd = (end % 2 == 0) ? (buf[end + 1] == 0xF0 && buf[end] == 0x00)
                                     : (buf[end - 1] == 0xF0 && buf[end + 2] == 0x00);
        EXPECT_EQ(c.endMarker, hasEnd);
        if (c.sectors == 9) {
            EXPECT_EQ(1322, wordAt(buf, 2));
        }
    }
}

TEST_F(MfmTest, CrcIsTheFloppyControllerCrc)
{
    // The CRC starts at 0xFFFF and includes the three A1 sync bytes, so kCrcAfterSync can serve as
    // a precomputed start value.
    uint16_t crc = 0xFFFF;
    for (uint8_t b : {0xA1, 0xA1, 0xA1}) {
        crc = MfmCachedImage::crcUpdate(crc, b);
    }
    EXPECT_EQ(mfm::kCrcAfterSync, crc);
    // This is the ID field of track 0, side 0, sector 1; size code 2 means 512 bytes.
    for (uint8_t b : {0xFE, 0x00, 0x00, 0x01, 0x02}) {
        crc = MfmCachedImage::crcUpdate(crc, b);
    }
    EXPECT_EQ(0xCA6F, crc);
}

TEST_F(MfmTest, OutOfRangeTracksAreNeitherReadyNorServed)
{
    auto image = makeImage("a.st", Bytes(737280, 0));
    MfmCachedImage mfmImage;
    encodeAll(mfmImage, image.get());
    EXPECT_TRUE(mfmImage.isTrackReady(79, 1));
    // A start value other than zero shows that a refused request also resets the byte count.
    int bytes = 7;
    for (auto ts : {std::make_pair(85, 0), std::make_pair(0, 2), std::make_pair(-1, 0)}) {
        EXPECT_FALSE(mfmImage.isTrackReady(ts.first, ts.second));
        EXPECT_EQ(nullptr, mfmImage.getEncodedTrack(ts.first, ts.second, bytes));
        EXPECT_EQ(0, bytes);
    }
    EXPECT_EQ(-1, MfmCachedImage::trackSideToIndex(85, 0));
    // Tracks 0 to 84 with two sides give the indexes 0 to 169, and anything outside yields -1.
    EXPECT_EQ(169, MfmCachedImage::trackSideToIndex(84, 1));
}

TEST_F(MfmTest, ReencodeRequestMakesTrackPendingAgain)
{
    auto image = makeImage("a.st", randomBytes(737280, 1));
    MfmCachedImage mfmImage;
    encodeAll(mfmImage, image.get());
    // Nothing else is pending at this point, so the next call of encodeSingleTrack() has to pick
    // exactly the requested track.
    EXPECT_FALSE(mfmImage.gotTracksToEncode());
    mfmImage.askToReencodeTrack(40, 1);
    EXPECT_FALSE(mfmImage.isTrackReady(40, 1));
    int track, side;
    ASSERT_TRUE(mfmImage.encodeSingleTrack(image.get(), track, side));
    EXPECT_EQ(40, track);
    EXPECT_EQ(1, side);
    EXPECT_TRUE(mfmImage.isTrackReady(40, 1));
}

// Our tracks decoded by a decoder written from the MFM rules alone.
struct DecodeCase {
    int tracks, sides, sectors;
    uint32_t seed;   // 0: every byte 0xE5
};

// Combines the image helpers of MfmTest with a geometry parameter, which TEST_P needs.
class MfmIndependentDecode : public MfmTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(MfmIndependentDecode, GetsEverySectorBack)
{
    const DecodeCase& c = GetParam();
    size_t size = (size_t)c.tracks * c.sides * c.sectors * 512;
    auto image = makeImage("img.st", c.seed ? randomBytes(size, c.seed) : Bytes(size, 0xE5));
    int t, s, spt;
    ASSERT_TRUE(image->getParams(t, s, spt));
    // The track count is worked out from the file, so it is checked before the decoder is given
    // the same figures.
    ASSERT_EQ(c.tracks, t);
    MfmCachedImage mfmImage;
    writeBytes(root.at("/tmp/tracks.bin"), encodeAll(mfmImage, image.get()));
    std::string out;
    int rc = runTool({"python3", mfmDecoderScript(), root.at("/tmp/img.st"), root.at("/tmp/tracks.bin"),
                      std::to_string(c.tracks), std::to_string(c.sides), std::to_string(c.sectors)},
                     &out);
    EXPECT_EQ(0, rc) << out;
    // The whole output is compared, so an extra message also fails the test. For 80 tracks, 2
    // sides and 9 sectors it must be "OK 1440".
    EXPECT_EQ("OK " + std::to_string(c.tracks * c.sides * c.sectors) + "\n", out);
}

INSTANTIATE_TEST_SUITE_P(Geometries, MfmIndependentDecode,
                         ::testing::Values(DecodeCase{80, 2, 9, 1}, DecodeCase{80, 2, 10, 2}, DecodeCase{80, 2, 11, 3},
                                           DecodeCase{80, 1, 9, 4}, DecodeCase{82, 2, 9, 0}));

TEST(MfmDecode, RandomRecordsNeverOverrun)
{
    MfmCachedImage mfmImage;
    Bytes good = writtenSectorRecord(1, 0, 1, randomBytes(512, 8));
    for (uint32_t i = 0; i < 2000; i++) {
        // Odd rounds use random bytes, even rounds a valid record cut short at i modulo its
        // length, and round 0 an empty one. The decoder's result is not checked, because the point
        // is that it stays within the input and the 512 output bytes.
        Bytes record = (i % 2) ? randomBytes(i % 2049, i) : Bytes(good.begin(), good.begin() + (i % good.size()));
        uint8_t out[512];
        mfmImage.decodeMfmBuffer(record.data(), (int)record.size(), out);   // exact-size heap block
    }
}

TEST(MfmDecode, WrittenSectorVariants)
{
    Bytes data = randomBytes(512, 7);
    struct Case {
        const char* name;
        Bytes record;
        bool good;
        // A checksum that is one too high is still accepted, while two too high or one too low is
        // not. The format mark 0xFE counts as success with idMarkFound() set, but it brings no
        // sector data, so the comparison below skips it.
        bool idMark;
    } cases[] = {
        {"plain", writtenSectorRecord(3, 1, 4, data), true, false},
        {"crc off by one", writtenSectorRecord(3, 1, 4, data, 0xFB, 1), true, false},
        {"crc off by two", writtenSectorRecord(3, 1, 4, data, 0xFB, 2), false, false},
        {"crc one low", writtenSectorRecord(3, 1, 4, data, 0xFB, -1), false, false},
        {"format mark", writtenSectorRecord(3, 1, 4, data, 0xFE), true, true},
        {"deleted mark", writtenSectorRecord(3, 1, 4, data, 0xF8), false, false},
        {"ends after 300 bytes", writtenSectorRecord(3, 1, 4, data, 0xFB, 0, 300), false, false},
        {"no sync", Bytes(600, 0x55), false, false},
        {"empty", Bytes(), false, false},
    };
    // One object handles the cases in turn, so the idMarkFound() check after the format mark case
    // also shows that the flag is reset by the next call.
    MfmCachedImage mfmImage;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[512] = {0};
        EXPECT_EQ(c.good, mfmImage.decodeMfmBuffer(c.record.data(), (int)c.record.size(), out));
        EXPECT_EQ(c.idMark, mfmImage.idMarkFound());
        if (c.good && !c.idMark) {
            EXPECT_EQ(data, Bytes(out, out + 512));
        }
    }
}

}  // namespace
