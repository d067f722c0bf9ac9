// Checks against independent tools: Hatari's hmsa for MSA files, mtools and
// dosfstools for FAT12 images written through the decoder.
#include <gtest/gtest.h>

#include <filesystem>

#include "floppy/FloppyEncoder.h"
#include "floppy/FloppyImageMsa.h"
#include "floppy/FloppyImageSt.h"
#include "tests/floppy/FloppyTestSupport.h"
#include "tests/support/TempRoot.h"

using namespace floppytest;
namespace fs = std::filesystem;

namespace {

// Size of a disk in its parts: 80 tracks, 2 sides and 9 sectors give 737280 bytes.
struct Geometry {
    int tracks, sides, sectors;
    int bytes() const { return tracks * sides * sectors * 512; }
};

class PeerTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) { return root.at("/mnt/usb/" + name); }
    PeerTest() { root.mkdirs("/mnt/usb"); }

    // A formatted disk whose later tracks hold random data and whose middle stays packable.
    Bytes formattedDisk(const Geometry& g, uint32_t seed)
    {
        std::string path = at("fmt.st");
        // Removes what an earlier round may have left, so that mformat creates the file at the
        // size asked for.
        fs::remove(path);
        EXPECT_EQ(0, runTool({"mformat", "-C", "-i", path, "-t", std::to_string(g.tracks), "-h",
                              std::to_string(g.sides), "-s", std::to_string(g.sectors), "::"}));
        Bytes d = readBytes(path);
        fs::remove(path);
        EXPECT_EQ((size_t)g.bytes(), d.size());
        Bytes noise = randomBytes(d.size(), seed);
        // Covers both sides of a track: 2 * 9 * 512 = 9216 bytes for a 720 KB disk.
        size_t trackBytes = (size_t)g.sides * g.sectors * 512;
        // Noise starts at the middle track, so one disk has tracks that pack well and tracks that
        // do not.
        for (size_t off = trackBytes * (size_t)(g.tracks / 2); off < d.size(); off++) {
            d[off] = noise[off];
        }
        // E5 marks a run in MSA files, so a single one in the data must be written as a run to
        // survive.
        d[trackBytes * 3 + 100] = 0xE5;   // lone marker bytes in a packed track
        d[trackBytes * 3 + 200] = 0xE5;
        return d;
    }

    // hmsa writes NAME.st next to NAME.msa and the other way round. Its exit code
    // says nothing (1 after a good conversion), so the result file is what counts.
    Bytes hmsaConvert(const std::string& from, const std::string& to)
    {
        // With the old result gone, the file found afterwards must come from this conversion.
        fs::remove(to);
        std::string out;
        runTool({"hmsa", from}, &out);
        EXPECT_NE(std::string::npos, out.find("Converting")) << out;
        EXPECT_TRUE(fs::exists(to)) << out;
        return readBytes(to);
    }

    // Drives the encoder by hand, without its thread. The image has to be loaded and current
    // before the sector is decoded, hence the first loop of passes; the second one handles what
    // the written sector set off.
    void writeThroughEncoder(const std::string& imagePath, int track, int side, int sector, const Bytes& data)
    {
        FloppyEncoder enc;
        enc.begin();
        enc.addEncodeWholeImageRequest(0, imagePath.c_str());
        enc.setCurrentSlot(0);
        // The bound ends the test even if the encoder does not become idle.
        for (int i = 0; i < 1000 && !enc.isIdle(); i++) {
            enc.runPass();
        }
        Bytes r = writtenSectorRecord(track, side, sector, data);
        enc.decodeMfmWrittenSector(track, side, sector, r.data(), (int)r.size());
        for (int i = 0; i < 1000 && !enc.isIdle(); i++) {
            enc.runPass();
        }
        enc.finish();   // saves
    }

    TempRoot root;
};

// Covers one and two sides, three sector counts and a disk of more than 80 tracks.
const Geometry kGeometries[] = {{80, 2, 9}, {80, 2, 10}, {82, 2, 11}, {80, 1, 9}};

TEST_F(PeerTest, HmsaTurnsOurMsaIntoTheIdenticalSt)
{
    for (const Geometry& g : kGeometries) {
        // Names the geometry in a failure message: 92 means 9 sectors and 2 sides.
        SCOPED_TRACE(g.sectors * 10 + g.sides);
        Bytes st = formattedDisk(g, 61);
        ASSERT_TRUE(MSA_WriteDisk(at("ours.msa").c_str(), st.data(), (int)st.size(), g.sectors, g.sides));
        EXPECT_EQ(st, hmsaConvert(at("ours.msa"), at("ours.st")));

        // After a sector write and the image's own save.
        FloppyImageMsa image;
        ASSERT_TRUE(image.open(at("ours.msa").c_str()));
        Bytes sector = randomBytes(512, 62);
        ASSERT_TRUE(image.writeSector(g.tracks - 1, g.sides - 1, g.sectors, sector.data()));
        ASSERT_TRUE(image.save());
        // The sector written was the last one of the disk, so it takes the last 512 bytes.
        std::copy(sector.begin(), sector.end(), st.end() - 512);
        EXPECT_EQ(st, hmsaConvert(at("ours.msa"), at("ours.st")));
    }
}

TEST_F(PeerTest, MsaMadeByHmsaLoadsToTheSameSectors)
{
    for (const Geometry& g : kGeometries) {
        SCOPED_TRACE(g.sectors * 10 + g.sides);
        Bytes st = formattedDisk(g, 71);
        writeBytes(at("theirs.st"), st);
        Bytes msa = hmsaConvert(at("theirs.st"), at("theirs.msa"));
        ASSERT_FALSE(msa.empty());
        FloppyImageMsa image;
        ASSERT_TRUE(image.open(at("theirs.msa").c_str()));
        int t, s, n;
        image.getParams(t, s, n);
        EXPECT_EQ(g.tracks, t);
        EXPECT_EQ(g.sides, s);
        EXPECT_EQ(g.sectors, n);
        ASSERT_EQ((int)st.size(), image.getImageSize());
        // Compares the whole unpacked disk, so tracks in the wrong order or with sides swapped
        // show up as well.
        EXPECT_EQ(st, Bytes(image.getImageData(), image.getImageData() + image.getImageSize()));
    }
}

TEST_F(PeerTest, Fat12StaysReadableAfterWritesThroughTheDecoder)
{
    Bytes text = randomBytes(3000, 81);
    // Turned into the letters a to z, so that what mtype prints can be compared directly as a
    // string.
    for (auto& c : text) {
        c = (uint8_t)('a' + c % 26);
    }
    writeBytes(at("notes.txt"), text);
    for (const char* kind : {"st", "msa"}) {
        SCOPED_TRACE(kind);
        std::string st = at("disk.st");
        fs::remove(st);
        ASSERT_EQ(0, runTool({"mformat", "-C", "-i", st, "-f", "720", "::"}));
        ASSERT_EQ(0, runTool({"mcopy", "-i", st, at("notes.txt"), "::NOTES.TXT"}));

        // Where the file's second sector lies, found by its bytes.
        Bytes disk = readBytes(st);
        // The file has 3000 bytes, so its second sector is full and can be searched for as a whole
        // block.
        Bytes second(text.begin() + 512, text.begin() + 1024);
        auto hit = std::search(disk.begin(), disk.end(), second.begin(), second.end());
        ASSERT_NE(disk.end(), hit);
        int lba = (int)((hit - disk.begin()) / 512);
        // Turns the sector number into a disk position, with 18 sectors on the two sides of a
        // track. Number 14 is track 0, side 1, sector 6.
        int track = lba / 18, side = (lba / 9) % 2, sector = lba % 9 + 1;

        std::string image = st;
        // mtools works on the ST file, so for MSA the disk is converted first, changed as MSA and
        // converted back below.
        if (std::string(kind) == "msa") {
            hmsaConvert(st, at("disk.msa"));
            image = at("disk.msa");
        }
        Bytes replacement(512, 'Q');
        writeThroughEncoder(image, track, side, sector, replacement);
        if (std::string(kind) == "msa") {
            hmsaConvert(image, st);
        }

        // The expected text now has the same change as the disk.
        std::copy(replacement.begin(), replacement.end(), text.begin() + 512);
        std::string out;
        EXPECT_EQ(0, runTool({"mtype", "-i", st, "::NOTES.TXT"}, &out));
        EXPECT_EQ(std::string(text.begin(), text.end()), out);
        EXPECT_EQ(0, runTool({"mdir", "-i", st, "::"}, &out));
        EXPECT_NE(std::string::npos, out.find("NOTES    TXT")) << out;
        // With -n the check only reads the disk, and exit code 0 means that it found no errors.
        EXPECT_EQ(0, runTool({"fsck.fat", "-n", st}, &out)) << out;
        // Restores the text for the next format, whose disk again gets the unchanged notes.txt.
        std::copy(second.begin(), second.end(), text.begin() + 512);
    }
}

}  // namespace
