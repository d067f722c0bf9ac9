// The directory-to-floppy builder checked with hmsa (MSA to ST), mtools and
// fsck.fat, and the pulse analyser against the track encoder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <sstream>

#include "floppy/CDirEntry.h"
#include "floppy/CDirectory.h"
#include "floppy/CFloppy.h"
#include "floppy/FloppyImageSt.h"
#include "floppy/MfmCachedImage.h"
#include "floppy/MfmPulseAnalyser.h"
#include "tests/floppy/FloppyTestSupport.h"
#include "tests/support/TempRoot.h"

using namespace floppytest;
namespace fs = std::filesystem;

namespace {

// Each test fills /src below its own TempRoot, builds a floppy from it and judges the result from
// outside, through raw bytes, mtools or fsck.fat.
class DirToFloppyTest : public ::testing::Test {
protected:
    // An empty rel gives the source directory itself, without a trailing slash.
    std::string src(const std::string& rel = "") { return root.at("/src" + (rel.empty() ? "" : "/" + rel)); }
    // Parent directories are created first, so a nested path such as games/deep/er/inner.txt works
    // in one call.
    void file(const std::string& rel, const Bytes& data)
    {
        fs::create_directories(fs::path(src(rel)).parent_path());
        writeBytes(src(rel), data);
    }
    // Builds the MSA, converts it to a raw image with hmsa; returns the raw image path.
    std::string build()
    {
        std::string msa = root.at("/out/disk.msa");
        fs::create_directories(root.at("/out"));
        EXPECT_TRUE(CDirectory::dir2fdd(src().c_str(), msa.c_str()));
        std::string out;
        // hmsa leaves disk.st beside disk.msa. Its exit code is not looked at; the check for the
        // raw file below decides, with the tool's output as the message.
        runTool({"hmsa", msa}, &out);
        std::string st = root.at("/out/disk.st");
        EXPECT_TRUE(fs::exists(st)) << out;
        return st;
    }
    std::string mtype(const std::string& image, const std::string& path)
    {
        // With -i naming the image, mtools takes "::" as the drive, so "::/README.TXT" is a path
        // inside the floppy.
        std::string out;
        EXPECT_EQ(0, runTool({"mtype", "-i", image, "::" + path}, &out)) << path << ": " << out;
        return out;
    }
    // fsck.fat finds nothing but the missing volume label of the boot sector
    // (which has no extended boot record).
    void expectFsckClean(const std::string& image)
    {
        std::string out;
        // The exit code is ignored here, as the label complaint is tolerated; each output line is
        // judged instead.
        runTool({"fsck.fat", "-n", image}, &out);
        std::istringstream lines(out);
        std::string line;
        bool summary = false;
        while (std::getline(lines, line)) {
            bool known = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                         line.find("stored in boot sector is not valid") != std::string::npos ||
                         line.find("Auto-removing label") != std::string::npos ||
                         line == "Leaving filesystem unchanged.";
            if (known) {
                continue;
            }
            // The closing summary starts with the image path and counts clusters. Demanding it
            // makes the check fail when fsck.fat could not run or stopped early, which would
            // otherwise look like a run without complaints.
            if (line.find(" clusters") != std::string::npos && line.rfind(image, 0) == 0) {
                summary = true;
                continue;
            }
            ADD_FAILURE() << "fsck.fat: " << line << "\n" << out;
        }
        EXPECT_TRUE(summary) << out;
    }
    static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
    static int le16(const Bytes& img, size_t off) { return img[off] | (img[off + 1] << 8); }
    static uint32_t le32(const Bytes& img, size_t off) { return (uint32_t)(le16(img, off) | (le16(img, off + 2) << 16)); }
    static int fat12(const Bytes& img, int cluster)
    {
        // Entries are 12 bits wide, so two share three bytes, and the first FAT starts after the
        // 512-byte boot sector. Cluster 2 reads at 512 + 3 and keeps the low 12 bits; cluster 3
        // reads at 512 + 4 and keeps the high 12 bits.
        size_t off = 512 + (size_t)cluster * 3 / 2;
        int v = img[off] | (img[off + 1] << 8);
        return (cluster & 1) ? (v >> 4) : (v & 0xFFF);
    }

    TempRoot root;
};

}   // namespace

TEST_F(DirToFloppyTest, OneFileGivesTheKnownLayout)
{
    // 3000 bytes need three clusters of 1024, which is why the chain below has exactly three
    // links.
    Bytes data = randomBytes(3000, 1);
    file("readme.txt", data);
    std::string st = build();
    Bytes img = readBytes(st);
    // 80 tracks * 2 sides * 9 sectors * 512 bytes = 737280.
    ASSERT_EQ(737280u, img.size());

    // Boot sector fields.
    EXPECT_EQ(0xE9, img[0]);
    EXPECT_EQ(512, le16(img, 11));
    EXPECT_EQ(2, img[13]);
    EXPECT_EQ(112, le16(img, 17));
    EXPECT_EQ(1440, le16(img, 19));
    EXPECT_EQ(0xF7, img[21]);
    EXPECT_EQ(9, le16(img, 24));
    EXPECT_EQ(2, le16(img, 26));
    EXPECT_EQ(std::string(30, 'N'), std::string(img.begin() + 30, img.begin() + 60));

    // Root entry: start cluster 2, size 3000; chain 2 -> 3 -> 4 -> end; FAT 2 is a copy.
    size_t rootEntry = 11 * 512;
    EXPECT_EQ("README  TXT", std::string(img.begin() + rootEntry, img.begin() + rootEntry + 11));
    EXPECT_EQ(0, img[rootEntry + 11]);
    EXPECT_EQ(2, le16(img, rootEntry + 26));
    EXPECT_EQ(3000u, le32(img, rootEntry + 28));
    EXPECT_EQ(3, fat12(img, 2));
    EXPECT_EQ(4, fat12(img, 3));
    EXPECT_EQ(0xFFF, fat12(img, 4));
    // The cluster behind the last one of the file must still be free.
    EXPECT_EQ(0, fat12(img, 5));
    EXPECT_EQ(Bytes(img.begin() + 512, img.begin() + 3072), Bytes(img.begin() + 3072, img.begin() + 5632));
    // The 112 root entries of 32 bytes take 7 sectors, so data starts at sector 18, byte 9216.
    // Cluster numbers begin at 2, hence the base 9216 - 2 * 1024 = 7168, to which cluster * 1024
    // can be added directly.
    EXPECT_EQ(data, Bytes(img.begin() + 7168 + 2 * 1024, img.begin() + 7168 + 2 * 1024 + 3000));

    EXPECT_EQ(text(data), mtype(st, "/README.TXT"));
    expectFsckClean(st);
}

TEST_F(DirToFloppyTest, TreeWithSubdirectoriesReadsBackWithMtools)
{
    file("top.prg", randomBytes(1, 2));
    file("empty.dat", {});
    // 40 entries of 32 bytes exceed one 1024-byte cluster, so this directory itself needs a
    // cluster chain.
    for (int i = 0; i < 40; i++) {
        file("games/g" + std::to_string(i) + ".st", randomBytes(100 + i, 10 + i));
    }
    file("games/deep/er/inner.txt", {'h', 'i'});
    // Both names shorten to LONGFILE.TXT, so one of them has to become LONGFI~1.TXT.
    file("longfilename1.txt", {'1'});
    file("longfilename2.txt", {'2'});
    file(".hidden", {'x'});
    fs::create_directories(src(".git"));
    writeBytes(src(".git/config"), {'c'});
    // The link points back to the source root; following it would descend without end.
    fs::create_symlink(src(), src("games/loop"));   // not followed

    std::string st = build();
    expectFsckClean(st);

    std::string out;
    ASSERT_EQ(0, runTool({"mdir", "-i", st, "-b", "::/GAMES"}, &out)) << out;
    int listed = 0;
    for (size_t p = out.find(".ST"); p != std::string::npos; p = out.find(".ST", p + 1)) {
        listed++;
    }
    EXPECT_EQ(40, listed) << out;
    for (int i : {0, 17, 39}) {
        EXPECT_EQ(text(randomBytes(100 + i, 10 + i)), mtype(st, "/GAMES/G" + std::to_string(i) + ".ST"));
    }
    EXPECT_EQ("hi", mtype(st, "/GAMES/DEEP/ER/INNER.TXT"));
    EXPECT_EQ("", mtype(st, "/EMPTY.DAT"));
    // Which file gets the plain name depends on the order the directory is read in, so either
    // assignment is accepted.
    std::string both = mtype(st, "/LONGFILE.TXT") + mtype(st, "/LONGFI~1.TXT");
    EXPECT_TRUE(both == "12" || both == "21") << both;

    ASSERT_EQ(0, runTool({"mdir", "-i", st, "-b", "::/"}, &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("HIDDEN")) << out;
    EXPECT_EQ(std::string::npos, out.find("GIT")) << out;
    EXPECT_EQ(std::string::npos, out.find("LOOP")) << out;
}

TEST_F(DirToFloppyTest, SubdirectorySizeAndFreeClusters)
{
    // This local hides the fixture's TempRoot of the same name; file() and src() still use the
    // member.
    CDirectory root;
    for (int i = 0; i < 40; i++) {
        file("sub/f" + std::to_string(i), {});
    }
    ASSERT_TRUE(root.read(src().c_str()));
    CFloppy floppy;
    ASSERT_TRUE(floppy.Create(2, 9, 80));
    // 1440 sectors less the 18 before the data area leave 1422, or 711 clusters of two sectors.
    EXPECT_EQ(711, floppy.getFreeClusters());
    ASSERT_TRUE(floppy.Fill(&root, "CONF_FDD"));
    // The empty files take no cluster, so only the directory costs space. The 1087 is 1023 for
    // rounding up plus 64, the size of two further entries.
    EXPECT_EQ(709, floppy.getFreeClusters());   // (40 * 32 + 1087) / 1024 = 2 clusters
    EXPECT_EQ(3, floppy.fatEntry(2));
    EXPECT_EQ(-1, floppy.fatEntry(3));
}

TEST_F(DirToFloppyTest, TreesThatDoNotFitWriteNoFile)
{
    std::string msa = root.at("/out.msa");
    // The limits are tried from both sides. The root has 112 entries but takes 111 files at most,
    // and 711 * 1024 bytes fill the data area to the last cluster, so one byte more needs a 712th.
    struct Case {
        const char* name;
        int files;
        size_t bytesEach;
        bool fits;
    } cases[] = {
        {"111 files in the root", 111, 10, true},
        {"112 files in the root", 112, 10, false},
        {"711 clusters of data", 1, 711 * 1024, true},
        {"one byte more", 1, 711 * 1024 + 1, false},
        {"a file larger than the disk", 1, 800000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sources and the MSA file of the previous case are removed, or the check that no file was
        // written could see an old one.
        fs::remove_all(src());
        fs::remove(msa);
        fs::create_directories(src());
        for (int i = 0; i < c.files; i++) {
            file("f" + std::to_string(i), Bytes(c.bytesEach, (uint8_t)i));
        }
        EXPECT_EQ(c.fits, CDirectory::dir2fdd(src().c_str(), msa.c_str()));
        EXPECT_EQ(c.fits, fs::exists(msa));
        if (c.fits) {
            // A 10-byte header, then for each of the 160 tracks a 2-byte length and 9 * 512 = 4608
            // bytes, that is, tracks stored unpacked.
            EXPECT_EQ(10u + 160u * (2u + 4608u), fs::file_size(msa));
        }
    }
    EXPECT_FALSE(CDirectory::dir2fdd(root.at("/nothing").c_str(), msa.c_str()));
}

TEST_F(DirToFloppyTest, LargeFileIsCut)
{
    file("BIG.BIN", randomBytes(800000, 3));
    DIR* d = opendir(src().c_str());
    ASSERT_NE(nullptr, d);
    CDirEntry entry;
    // Create() wants a real dirent, so the directory is scanned for it. The entry is used inside
    // the loop because a later readdir() or closedir() may invalidate it.
    while (struct dirent* de = readdir(d)) {
        if (std::string(de->d_name) == "BIG.BIN") {
            entry.Create(de, nullptr, src("BIG.BIN").c_str());
        }
    }
    closedir(d);
    // The size is capped at that of a whole disk, and the data below must be the first 737280
    // bytes of the source.
    EXPECT_EQ(737280u, entry.size);
    EXPECT_EQ("BIG", std::string(entry.name));
    EXPECT_EQ("BIN", std::string(entry.ext));
    ASSERT_NE(nullptr, entry.data);
    EXPECT_EQ(0, memcmp(randomBytes(800000, 3).data(), entry.data, 737280));
}

TEST(MfmPulseAnalyser, DecodesEncodedTrack)
{
    TempRoot root;
    Bytes image = randomBytes(737280, 9);
    std::string path = root.at("/img.st");
    writeBytes(path, image);
    FloppyImageSt st;
    ASSERT_TRUE(st.open(path.c_str()));
    MfmCachedImage mfmImage;
    mfmImage.encodeAndCacheImage(&st);
    // Both start invalid; encodeSingleTrack() sets them to the track it encoded, which the
    // comparison below relies on.
    int track = -1, side = -1;
    ASSERT_TRUE(mfmImage.encodeSingleTrack(&st, track, side));
    int bytes = 0;
    const uint8_t* buf = mfmImage.getEncodedTrack(track, side, bytes);
    ASSERT_NE(nullptr, buf);

    // The buffer goes out pair-swapped behind its header words.
    Bytes logical(buf, buf + mfm::kTrackBufferSize);
    for (size_t i = 0; i + 1 < logical.size(); i += 2) {
        std::swap(logical[i], logical[i + 1]);
    }
    Bytes stream(logical.begin() + mfm::kHeaderBytes, logical.end());
    // Only the part before the end marker is pulse data. Without a marker the whole stream is
    // kept.
    size_t end = stream.size();
    for (size_t i = 0; i + 1 < stream.size(); i++) {
        if (stream[i] == mfm::kEndMarker0 && stream[i + 1] == mfm::kEndMarker1) {
            end = i;
            break;
        }
    }
    stream.resize(end);

    Bytes out(stream.size());
    int outLength = 0;
    analyseTrack(stream.data(), (int)stream.size(), out.data(), outLength);
    // Nine sectors, each with an address mark and a data mark, each mark led by three A1 bytes:
    // 54.
    EXPECT_EQ(9 * 2 * 3, analysedA1Marks());
    ASSERT_GT(outLength, 9 * 512);
    out.resize((size_t)outLength);

    // Every sector's data follows A1 A1 A1 FB.
    const uint8_t dataMark[] = {0xA1, 0xA1, 0xA1, 0xFB};
    int sectorsFound = 0;
    // The bound keeps the mark and all 512 data bytes inside the output.
    for (size_t p = 0; p + 4 + 512 <= out.size(); p++) {
        if (memcmp(out.data() + p, dataMark, 4) != 0) {
            continue;
        }
        Bytes got(out.begin() + p + 4, out.begin() + p + 4 + 512);
        bool matches = false;
        // Any sector of the track may match, so the test does not depend on the order of sectors
        // on the track.
        for (int s = 1; s <= 9 && !matches; s++) {
            matches = got == sectorOf(image, track, side, s, 2, 9);
        }
        EXPECT_TRUE(matches) << "at " << p;
        sectorsFound++;
    }
    EXPECT_EQ(9, sectorsFound);
}
