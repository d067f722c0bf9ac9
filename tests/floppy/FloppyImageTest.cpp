/*
 * Checks how floppy images in ST and MSA format are opened, read, changed and saved, and how the
 * factory chooses a class for a path. Most tests put a file into a temporary root, open it as an
 * image and compare sectors or the file's bytes with what they expect. A written sector first
 * changes only the image in memory and counts as pending; save() or the destructor brings it to
 * the file. The MSA packing functions are also called directly, with cut-off and random input, to
 * check sizes and bounds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <csignal>
#include <random>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "floppy/FloppyImageFactory.h"
#include "floppy/FloppyImageMsa.h"
#include "floppy/FloppyImageSt.h"
#include "tests/floppy/FloppyTestSupport.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

using namespace floppytest;
namespace fs = std::filesystem;

namespace {

class FloppyImageTest : public ::testing::Test {
protected:
    // Returns the full path, ready to be passed to open().
    std::string put(const std::string& name, const Bytes& data)
    {
        std::string path = root.at("/tmp/" + name);
        writeBytes(path, data);
        return path;
    }
    // Builds the ten header bytes, five words with the high byte first: id, sectors per track,
    // sides minus one, first track and last track. For example (9, 1, 0, 79) gives 0E 0F 00 09 00
    // 01 00 00 00 4F. Nothing is checked, so tests can also build headers that must be refused.
    static Bytes msaHeader(int spt, int sidesMinusOne, int first, int last, uint16_t id = 0x0E0F)
    {
        return {(uint8_t)(id >> 8), (uint8_t)id, (uint8_t)(spt >> 8), (uint8_t)spt, 0, (uint8_t)sidesMinusOne,
                (uint8_t)(first >> 8), (uint8_t)first, (uint8_t)(last >> 8), (uint8_t)last};
    }
    // Counts every entry, names with a leading dot included, so a leftover temporary file is seen.
    int filesIn(const std::string& dir)
    {
        int n = 0;
        for (auto& e : fs::directory_iterator(dir)) {
            (void)e;
            n++;
        }
        return n;
    }

    TempRoot root;
};

TEST_F(FloppyImageTest, StGeometryComesFromTheSize)
{
    // Each size is tracks * sides * sectors * 512, such as 81 * 2 * 10 * 512 = 829440. 409600
    // would also fit 80 tracks with one side of 10 sectors, but two sides of 5 are expected.
    struct Case {
        int bytes, tracks, sides, sectors;
    } cases[] = {{737280, 80, 2, 9},  {368640, 80, 1, 9},  {819200, 80, 2, 10},
                 {829440, 81, 2, 10}, {901120, 80, 2, 11}, {409600, 80, 2, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        FloppyImageSt image;
        ASSERT_TRUE(image.open(put("g.st", Bytes(c.bytes, 0)).c_str()));
        int t, s, n;
        EXPECT_TRUE(image.getParams(t, s, n));
        EXPECT_EQ(c.tracks, t);
        EXPECT_EQ(c.sides, s);
        EXPECT_EQ(c.sectors, n);
    }
}

TEST_F(FloppyImageTest, FilesTooBigForAFloppyAreNotRead)
{
    // One byte over the limit, the smallest size that must be refused.
    std::string path = put("big.st", Bytes(FloppyImage::kMaxFileBytes + 1, 0));
    FloppyImageSt st;
    EXPECT_FALSE(st.open(path.c_str()));
    EXPECT_FALSE(st.isLoaded());
    // The header describes an ordinary disk of 80 tracks, so it gives no ground of its own for the
    // refusal.
    Bytes msa = msaHeader(9, 1, 0, 79);
    msa.resize(FloppyImage::kMaxFileBytes + 1, 0);
    FloppyImageMsa packed;
    EXPECT_FALSE(packed.open(put("big.msa", msa).c_str()));
}

TEST_F(FloppyImageTest, UnknownSizeLoadsWithoutReadableSectors)
{
    // 1000 bytes fit no geometry. Opening still succeeds, so isLoaded() does not promise that a
    // sector can be read.
    FloppyImageSt image;
    ASSERT_TRUE(image.open(put("odd.st", Bytes(1000, 1)).c_str()));
    EXPECT_TRUE(image.isLoaded());
    uint8_t buf[512];
    EXPECT_FALSE(image.readSector(0, 0, 1, buf));
}

TEST_F(FloppyImageTest, SectorsOutsideTheGeometryAreRefused)
{
    FloppyImageSt single;
    ASSERT_TRUE(single.open(put("ss.st", Bytes(368640, 0)).c_str()));
    uint8_t buf[512] = {1};
    // The image has 80 tracks, one side and 9 sectors. Tracks and sides count from 0 and sectors
    // from 1, so the cases step just outside each range: sector 0 and 10, track 80 and -1, side 1
    // and 2.
    struct Case {
        int track, side, sector;
    } cases[] = {{0, 0, 0}, {0, 0, 10}, {80, 0, 1}, {-1, 0, 1}, {0, 1, 1}, {5, 2, 1}};
    for (const Case& c : cases) {
        EXPECT_FALSE(single.writeSector(c.track, c.side, c.sector, buf));
        EXPECT_FALSE(single.readSector(c.track, c.side, c.sector, buf));
    }
    // A refused write must not leave the image marked as changed, or it would be saved for
    // nothing.
    EXPECT_FALSE(single.gotUnsavedChanges());
    // The last sector of the disk is still inside.
    EXPECT_TRUE(single.writeSector(79, 0, 9, buf));
    EXPECT_EQ(1, single.getSectorsWritten());
}

TEST_F(FloppyImageTest, WrittenSectorLandsAtItsOffsetAndSaves)
{
    Bytes data = randomBytes(737280, 3);
    std::string path = put("w.st", data);
    FloppyImageSt image;
    ASSERT_TRUE(image.open(path.c_str()));
    Bytes sector(512, 0xAB);
    ASSERT_TRUE(image.writeSector(5, 1, 7, sector.data()));
    ASSERT_TRUE(image.save());
    EXPECT_FALSE(image.gotUnsavedChanges());
    // Sector 7 has index 6 in its track, so the offset is (11 * 9 + 6) * 512 = 53760. The whole
    // file is compared below, which also shows that no other byte moved.
    size_t off = ((5 * 2 + 1) * 9 + 6) * 512;
    std::copy(sector.begin(), sector.end(), data.begin() + off);
    EXPECT_EQ(data, readBytes(path));
    EXPECT_EQ(1, filesIn(root.at("/tmp")));   // no temporary file left behind
}

// A save killed half way (the file size limit kills the saver in its write) leaves
// its temporary file next to the image; the next save of that image removes it.
TEST_F(FloppyImageTest, NextSaveRemovesTheTemporaryOfAnInterruptedOne)
{
    Bytes data = randomBytes(737280, 6);
    root.mkdirs("/mnt/usb");
    std::string path = root.at("/mnt/usb/game.st");
    writeBytes(path, data);
    // A name that resembles a temporary file but belongs to the user: the clean-up must leave it
    // alone.
    root.writeFile("/mnt/usb/game.st.backup", "the user's own file");
    Bytes sector(512, 0x42);
    for (int i = 0; i < 3; i++) {
        // The save runs in a child because the signal ends the whole process. The limits set there
        // do not touch the test itself.
        pid_t child = fork();
        if (child == 0) {
            struct rlimit none = {0, 0};
            // The image is 737280 bytes, so writing it passes the 4096 byte limit and the kernel
            // sends SIGXFSZ.
            struct rlimit small = {4096, 4096};
            // Keeps the killed child from leaving a core file.
            setrlimit(RLIMIT_CORE, &none);
            setrlimit(RLIMIT_FSIZE, &small);
            // Signal settings are inherited through fork. The default action is restored so that
            // the signal really kills the child and the write does not merely fail.
            signal(SIGXFSZ, SIG_DFL);
            FloppyImageSt image;
            image.open(path.c_str());
            image.writeSector(0, 0, 1, sector.data());
            image.save();
            // Reached only if the save was not killed, and the check on the status then fails.
            // _exit skips destructors and exit handlers, so the child does not clean up what
            // belongs to the parent.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the saver was killed in its write";
    }
    // The image and the user's file make two entries, so more than two means that at least one
    // temporary was left.
    ASSERT_GT(filesIn(root.at("/mnt/usb")), 2) << "the killed saves left their temporary files";
    // The interrupted saves wrote to the temporary file, so the image still has its old contents.
    EXPECT_EQ(data, readBytes(path));

    FloppyImageSt image;
    ASSERT_TRUE(image.open(path.c_str()));
    ASSERT_TRUE(image.writeSector(0, 0, 1, sector.data()));
    ASSERT_TRUE(image.save());
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(root.at("/mnt/usb"))) {
        names.insert(e.path().filename().string());
    }
    EXPECT_EQ((std::set<std::string>{"game.st", "game.st.backup"}), names);
    Bytes saved = readBytes(path);
    EXPECT_EQ(sector, Bytes(saved.begin(), saved.begin() + 512));
}

// A crash between the temporary file and its rename leaves the image whole and the
// temporary beside it; opening the image (at the next start) removes it, also for an
// image reached through a link, whose saves go next to the real file.
TEST_F(FloppyImageTest, OpeningRemovesTheTemporaryOfASaveCutShort)
{
    Bytes data = randomBytes(737280, 7);
    // The real file lies in a folder of its own, so a clean-up that looked beside the link would
    // miss the temporary.
    root.mkdirs("/mnt/usb/real");
    writeBytes(root.at("/mnt/usb/real/game.st"), data);
    ASSERT_EQ(0, symlink(root.at("/mnt/usb/real/game.st").c_str(), root.at("/mnt/usb/linked.st").c_str()));
    root.writeFile("/mnt/usb/real/game.st.backup", "the user's own file");
    for (const char* opened : {"/mnt/usb/real/game.st", "/mnt/usb/linked.st"}) {
        // Put back for each path, since the first open has already removed it.
        root.writeFile("/mnt/usb/real/.game.st.qvsave", "half a save");
        FloppyImageSt image;
        ASSERT_TRUE(image.open(root.at(opened).c_str())) << opened;
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(root.at("/mnt/usb/real"))) {
            names.insert(e.path().filename().string());
        }
        EXPECT_EQ((std::set<std::string>{"game.st", "game.st.backup"}), names) << opened;
        EXPECT_EQ(data, readBytes(root.at("/mnt/usb/real/game.st")));
    }
}

TEST_F(FloppyImageTest, FailedSaveKeepsFileAndCountThenRetries)
{
    root.mkdirs("/mnt/usb");
    std::string path = root.at("/mnt/usb/a.st");
    Bytes data = randomBytes(737280, 4);
    writeBytes(path, data);
    FloppyImageSt image;
    ASSERT_TRUE(image.open(path.c_str()));
    Bytes sector(512, 0x11);
    ASSERT_TRUE(image.writeSector(0, 0, 1, sector.data()));

    // The stick is gone: the save fails and the change stays pending.
    fs::rename(root.at("/mnt/usb"), root.at("/mnt/away"));
    EXPECT_FALSE(image.save());
    EXPECT_EQ(1, image.getSectorsWritten());
    EXPECT_EQ(data, readBytes(root.at("/mnt/away/a.st")));

    fs::rename(root.at("/mnt/away"), root.at("/mnt/usb"));
    // No sector is written again: the pending change kept in memory is enough for the second save.
    EXPECT_TRUE(image.save());
    EXPECT_EQ(0, image.getSectorsWritten());
    Bytes saved = readBytes(path);
    EXPECT_EQ(sector, Bytes(saved.begin(), saved.begin() + 512));
}

TEST_F(FloppyImageTest, DeletingAnImageSavesUnsavedSectors)
{
    Bytes sector(512, 0x5A);
    Bytes st = randomBytes(737280, 5);
    std::string stPath = put("d.st", st);
    std::string msaPath = root.at("/tmp/d.msa");
    // Both files hold the same disk, so one loop can cover both formats.
    ASSERT_TRUE(MSA_WriteDisk(msaPath.c_str(), st.data(), (int)st.size(), 9, 2));
    for (const std::string& path : {stPath, msaPath}) {
        SCOPED_TRACE(path);
        // The caller owns the returned image and has to delete it.
        FloppyImage* image = FloppyImageFactory::getImage(path.c_str());
        ASSERT_TRUE(image && image->isLoaded());
        ASSERT_TRUE(image->writeSector(1, 0, 2, sector.data()));
        // There is no call of save() before this, so the destructor has to write the sector.
        delete image;
        // A second object reads the file afresh, so the sector cannot come from the first one's
        // memory.
        std::unique_ptr<FloppyImage> again(FloppyImageFactory::getImage(path.c_str()));
        Bytes back(512);
        ASSERT_TRUE(again->readSector(1, 0, 2, back.data()));
        EXPECT_EQ(sector, back);
    }
}

TEST_F(FloppyImageTest, MsaHeadersOutsideWhatCanBeServedAreRefused)
{
    Bytes track(9 * 512, 0);
    // Each header breaks one rule. The limits lie just below the refused values:
    // RandomMsaBodiesNeverOverrun uses up to 19 sectors and last track 84 as valid.
    struct Case {
        const char* name;
        Bytes header;
    } cases[] = {
        {"wrong id", msaHeader(9, 1, 0, 0, 0x0E0E)},
        {"three sides", msaHeader(9, 2, 0, 0)},
        {"zero sectors", msaHeader(0, 1, 0, 0)},
        {"20 sectors", msaHeader(20, 1, 0, 0)},
        {"first after last", msaHeader(9, 1, 5, 4)},
        {"track 85", msaHeader(9, 1, 0, 85)},
        {"huge track number", msaHeader(9, 1, 0, 0xFFFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = c.header;
        // The length word 0x1200 is 4608, the size of nine sectors, so one unpacked track follows
        // the header.
        file.push_back(0x12);
        file.push_back(0x00);
        file.insert(file.end(), track.begin(), track.end());
        FloppyImageMsa image;
        EXPECT_FALSE(image.open(put("h.msa", file).c_str()));
        EXPECT_FALSE(image.isLoaded());
        int size = 0;
        // The unpacking function has to refuse the same files when called without the image class.
        EXPECT_EQ(nullptr, MSA_UnCompress(file.data(), (int)file.size(), size));
    }
}

TEST_F(FloppyImageTest, TruncatedOrCorruptMsaNeverReadsPastTheFile)
{
    Bytes good = msaHeader(9, 0, 0, 1);
    for (int t = 0; t < 2; t++) {
        // The length word says 4 packed bytes: the marker E5, the value 00 and the count 0x1200 =
        // 4608.
        good.insert(good.end(), {0x00, 0x04, 0xE5, 0x00, 0x12, 0x00});   // 4608 zeros packed
    }
    int size = 0;
    // The caller owns the unpacked buffer, which unique_ptr frees as an array.
    std::unique_ptr<uint8_t[]> whole(MSA_UnCompress(good.data(), (int)good.size(), size));
    ASSERT_NE(nullptr, whole);
    EXPECT_EQ(2 * 9 * 512, size);
    // Every cut-off version is refused; ASan watches the reads.
    for (size_t cut = 0; cut < good.size(); cut++) {
        Bytes part(good.begin(), good.begin() + cut);
        std::unique_ptr<uint8_t[]> shortCopy(new uint8_t[cut + 1]);
        std::copy(part.begin(), part.end(), shortCopy.get());
        EXPECT_EQ(nullptr, MSA_UnCompress(shortCopy.get(), (int)cut, size)) << cut;
    }
    // A run longer than the track is cut to the track.
    Bytes overlong = msaHeader(9, 0, 0, 0);
    // The run claims 0xFFFF = 65535 bytes of 0x77 for a track of 4608.
    overlong.insert(overlong.end(), {0x00, 0x04, 0xE5, 0x77, 0xFF, 0xFF});
    std::unique_ptr<uint8_t[]> cut(MSA_UnCompress(overlong.data(), (int)overlong.size(), size));
    ASSERT_NE(nullptr, cut);
    EXPECT_EQ(9 * 512, size);
    // The run must fill the track up to its last byte.
    EXPECT_EQ(0x77, cut[9 * 512 - 1]);
}

// Random bodies behind valid headers, each in a buffer of exactly its size so
// that ASan sees any read past the end.
TEST_F(FloppyImageTest, RandomMsaBodiesNeverOverrun)
{
    // A fixed seed, so a failure comes back with the same data on the next run.
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; i++) {
        // Values stay inside what a header may hold: 1 to 19 sectors, 1 or 2 sides, last track 0
        // to 84 and a first track not after the last.
        int spt = 1 + (int)(rng() % 19), sides = 1 + (int)(rng() % 2), last = (int)(rng() % 85);
        int first = (int)(rng() % (last + 1));
        Bytes file = msaHeader(spt, sides - 1, first, last);
        Bytes body = randomBytes(rng() % 3000, (uint32_t)i);
        // The condition adds to k because body.size() - 1 would wrap round for an empty body.
        for (size_t k = 0; k + 1 < body.size(); k += 97) {
            body[k] = 0xE5;   // plenty of runs
        }
        file.insert(file.end(), body.begin(), body.end());
        std::unique_ptr<uint8_t[]> exact(new uint8_t[file.size()]);
        std::copy(file.begin(), file.end(), exact.get());
        // Starts at -1 so that a refusal which leaves size untouched is noticed: it has to be set
        // to 0.
        int size = -1;
        std::unique_ptr<uint8_t[]> out(MSA_UnCompress(exact.get(), (int)file.size(), size));
        if (out) {
            // The size counts from track 0 even if the file starts later. Tracks 2 to 3 with one
            // side and 9 sectors give 4 * 9 * 512 = 18432.
            EXPECT_EQ((last + 1) * sides * spt * 512, size);
        } else {
            EXPECT_EQ(0, size);
        }
    }
}

TEST_F(FloppyImageTest, MsaStartingPastTrackZeroKeepsItsTrackNumbers)
{
    // One side, tracks 2 and 3 only. Each is a single run, of 0x22 and then 0x33, so a sector's
    // value tells which track it came from.
    Bytes file = msaHeader(9, 0, 2, 3);
    for (uint8_t v : {0x22, 0x33}) {
        file.insert(file.end(), {0x00, 0x04, 0xE5, v, 0x12, 0x00});
    }
    FloppyImageMsa image;
    ASSERT_TRUE(image.open(put("p.msa", file).c_str()));
    int t, s, n;
    image.getParams(t, s, n);
    // Counted from track 0 up to last track 3, with the two tracks absent from the file included.
    EXPECT_EQ(4, t);
    uint8_t buf[512];
    // A track before the first one in the file reads as zeros.
    ASSERT_TRUE(image.readSector(0, 0, 1, buf));
    EXPECT_EQ(0x00, buf[0]);
    ASSERT_TRUE(image.readSector(2, 0, 1, buf));
    EXPECT_EQ(0x22, buf[0]);
    ASSERT_TRUE(image.readSector(3, 0, 9, buf));
    EXPECT_EQ(0x33, buf[511]);
}

TEST_F(FloppyImageTest, MsaPackingOfOneTrack)
{
    // A track that starts with the given bytes and is zero from there on.
    auto trackWith = [](std::initializer_list<uint8_t> head) {
        Bytes t(9 * 512, 0);
        std::copy(head.begin(), head.end(), t.begin());
        return t;
    };
    Bytes random = randomBytes(9 * 512, 9);
    // A run takes four bytes, so three equal bytes stay as they are. The other 4605 zeros become a
    // run of 0x11FD, 3 + 4 = 7 bytes in all. A lone E5 would read as a marker, so it is written as
    // a run of one, and with the run of 4607 zeros that makes 8 bytes.
    struct Case {
        const char* name;
        Bytes track;
        Bytes expected;   // length word and packed bytes
    } cases[] = {
        {"all zero", Bytes(9 * 512, 0), {0x00, 0x04, 0xE5, 0x00, 0x12, 0x00}},
        {"three equal bytes stay", trackWith({7, 7, 7}), {0x00, 0x07, 7, 7, 7, 0xE5, 0x00, 0x11, 0xFD}},
        {"lone E5 is a run", trackWith({0xE5}), {0x00, 0x08, 0xE5, 0xE5, 0x00, 0x01, 0xE5, 0x00, 0x11, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = root.at("/tmp/pack.msa");
        ASSERT_TRUE(MSA_WriteDisk(path.c_str(), c.track.data(), (int)c.track.size(), 9, 1));
        Bytes file = readBytes(path);
        EXPECT_EQ(msaHeader(9, 0, 0, 0), Bytes(file.begin(), file.begin() + 10));
        EXPECT_EQ(c.expected, Bytes(file.begin() + 10, file.end()));
    }
    std::string path = root.at("/tmp/raw.msa");
    // Random bytes hardly shrink, so the track is stored unpacked. Its length word then equals the
    // track size, 0x1200 = 4608.
    ASSERT_TRUE(MSA_WriteDisk(path.c_str(), random.data(), (int)random.size(), 9, 1));
    Bytes file = readBytes(path);
    ASSERT_EQ(10u + 2 + 4608, file.size());
    EXPECT_EQ(0x12, file[10]);
    EXPECT_EQ(0x00, file[11]);
    EXPECT_EQ(random, Bytes(file.begin() + 12, file.end()));
}

TEST_F(FloppyImageTest, MsaGeometryFromBootSectorOrSize)
{
    // The boot sector counts only if its total matches the size: 1600 * 512 = 819200 does, 1440 *
    // 512 does not. In the last row neither the total nor the table helps, so 7 sectors are kept
    // but the result has one side although the boot sector says 2.
    struct Case {
        int bytes, bootSectors, bootSides, bootTotal, sectors, sides;
    } cases[] = {
        {819200, 10, 2, 1600, 10, 2},   // the boot sector agrees with the size
        {819200, 9, 2, 1440, 10, 2},    // it does not: the size table decides
        {737280, 11, 2, 1000, 9, 2},
        {368640, 9, 2, 0, 9, 1},
        {51200, 7, 2, 0, 7, 1},         // no table row: the boot sector's sectors stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Bytes image(c.bytes, 0);
        // The total is stored low byte first: 1600 = 0x0640 becomes 40 06.
        image[19] = (uint8_t)c.bootTotal;
        image[20] = (uint8_t)(c.bootTotal >> 8);
        image[24] = (uint8_t)c.bootSectors;
        image[26] = (uint8_t)c.bootSides;
        uint16_t spt = 0, sides = 0;
        MSA_geometryFromBootSector(image.data(), (int)image.size(), &spt, &sides);
        EXPECT_EQ(c.sectors, spt);
        EXPECT_EQ(c.sides, sides);
    }
}

TEST_F(FloppyImageTest, MsaSavesWithTheGeometryItWasLoadedWith)
{
    // 80 tracks, 2 sides, 9 sectors, but the boot sector claims 10 sectors and 1600 in all.
    Bytes st(737280, 0);
    // 0x0640 is 1600 sectors, while the image really has 737280 / 512 = 1440.
    st[19] = 0x40;
    st[20] = 0x06;
    st[24] = 10;
    st[26] = 2;
    std::string path = root.at("/tmp/geo.msa");
    ASSERT_TRUE(MSA_WriteDisk(path.c_str(), st.data(), (int)st.size(), 9, 2));
    FloppyImageMsa image;
    ASSERT_TRUE(image.open(path.c_str()));
    Bytes sector(512, 0x42);
    // The last sector of the disk, which is in reach only if the geometry is right.
    ASSERT_TRUE(image.writeSector(79, 1, 9, sector.data()));
    ASSERT_TRUE(image.save());
    Bytes file = readBytes(path);
    // The header written by the save must still give 9 sectors, 2 sides and tracks 0 to 79.
    EXPECT_EQ(msaHeader(9, 1, 0, 79), Bytes(file.begin(), file.begin() + 10));
    FloppyImageMsa again;
    ASSERT_TRUE(again.open(path.c_str()));
    Bytes back(512);
    ASSERT_TRUE(again.readSector(79, 1, 9, back.data()));
    EXPECT_EQ(sector, back);
}

TEST_F(FloppyImageTest, FactoryPicksTheTypeByExtension)
{
    Bytes st(737280, 0);
    // Mixed case, since the extension must match without regard to case.
    put("a.St", st);
    put("a.txt", st);
    put("noext", st);
    std::unique_ptr<FloppyImage> a(FloppyImageFactory::getImage(root.at("/tmp/a.St").c_str()));
    ASSERT_NE(nullptr, a);
    EXPECT_TRUE(a->isLoaded());
    // An unknown or absent extension gives null, but a missing file with a known one gives an
    // object that is not loaded. Callers therefore have to check both.
    EXPECT_EQ(nullptr, FloppyImageFactory::getImage(root.at("/tmp/a.txt").c_str()));
    EXPECT_EQ(nullptr, FloppyImageFactory::getImage(root.at("/tmp/noext").c_str()));
    std::unique_ptr<FloppyImage> missing(FloppyImageFactory::getImage(root.at("/tmp/missing.msa").c_str()));
    ASSERT_NE(nullptr, missing);
    EXPECT_FALSE(missing->isLoaded());
}

TEST_F(FloppyImageTest, ZippedImageLoadsAndSavesIntoTheExtractedCopy)
{
    RecordingHostSystem host(true);
    // Installed for the whole process and reset at the end of the test, because host is a local
    // object.
    HostSystem::set(&host);
    root.mkdirs("/mnt/usb");
    Bytes st = randomBytes(737280, 11);
    writeBytes(root.at("/mnt/usb/GAME.ST"), st);
    writeBytes(root.at("/mnt/usb/readme.txt"), Bytes(10, 'x'));
    // readme.txt goes in first, so the image has to be found among the members and not simply
    // taken as the first.
    ASSERT_EQ(0, runTool({"zip", "-j", "-q", root.at("/mnt/usb/game.zip"), root.at("/mnt/usb/readme.txt"),
                          root.at("/mnt/usb/GAME.ST")}));
    ASSERT_EQ(0, runTool({"zip", "-j", "-q", root.at("/mnt/usb/none.zip"), root.at("/mnt/usb/readme.txt")}));
    Bytes archive = readBytes(root.at("/mnt/usb/game.zip"));

    std::unique_ptr<FloppyImage> image(FloppyImageFactory::getImage(root.at("/mnt/usb/game.zip").c_str()));
    ASSERT_NE(nullptr, image);
    ASSERT_TRUE(image->isLoaded());
    // The image works on the extracted copy from here on, so saves go to that file.
    EXPECT_EQ(root.at("/tmp/zipedfloppy/GAME.ST"), image->getFileName());
    Bytes sector(512, 0x99);
    ASSERT_TRUE(image->writeSector(0, 0, 1, sector.data()));
    ASSERT_TRUE(image->save());
    Bytes copy = readBytes(root.at("/tmp/zipedfloppy/GAME.ST"));
    EXPECT_EQ(sector, Bytes(copy.begin(), copy.begin() + 512));
    // Saving must not write back into the archive.
    EXPECT_EQ(archive, readBytes(root.at("/mnt/usb/game.zip")));

    EXPECT_EQ(nullptr, FloppyImageFactory::getImage(root.at("/mnt/usb/none.zip").c_str()));
    HostSystem::set(nullptr);
}

}  // namespace
