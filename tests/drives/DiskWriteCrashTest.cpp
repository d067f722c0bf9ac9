// quorvane-sim killed while the ST writes a disk image (SCSI WRITE) or a file on the
// translated drive (Fwrite), then started again: what the ST was told is written is
// there, the rest is the old data or the new, and the restarted program serves it.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/AcsiModule.h"
#include "core/Utils.h"
#include "drives/ScsiDefs.h"
#include "drives/TranslatedDisk.h"
#include "sim/StClient.h"
#include "tests/support/CrashTries.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Contents depend on the position, so data written to the wrong place shows. The division terms
// are needed: 7 * 512 and 131 * 512 are both multiples of 256, and without them all sectors would
// be alike. Old and new may agree in a single byte, so the checks compare whole sectors.
uint8_t oldByte(size_t at) { return (uint8_t)(at * 7 + at / 512); }
uint8_t newByte(size_t at) { return (uint8_t)(at * 131 + at / 251 + 1); }

// WRITE(10)s of 32 sectors to an image on a raw ACSI ID, with gaps between them.
class ScsiWriteCrash : public CrashCase {
public:
    static const int kId = 0;
    static const int kSectors = 320;
    static const int kWrites = 6;
    static const int kPerWrite = 32;   // 16 KB: one control socket line holds it
    // Write 0 covers sectors 8 to 39, write 1 58 to 89, and the last 258 to 289, inside the 320 of
    // the image. The 18 sectors between two writes must keep their old data.
    static int firstSectorOf(int write) { return 8 + write * 50; }

    void prepare(const TempRoot& root) override
    {
        std::string image(kSectors * 512, 0);
        for (size_t i = 0; i < image.size(); i++) {
            image[i] = (char)oldByte(i);
        }
        root.writeFile("/img/disk.img", image);
        root.writeFile("/qv/settings/ACSI_DEVTYPE_0", "2\n");
        // The setting holds the full host path, because the program opens the image by it.
        root.writeFile("/qv/settings/HDDIMAGE", root.at("/img/disk.img"));
    }

    // The first command on a new medium reports the change; a read answers after that.
    bool ready(SimProgram& sim, const TempRoot&) override
    {
        // Up to 200 tries with 50 ms between them, so at least ten seconds for the program to
        // start and take the medium.
        for (int i = 0; i < 200; i++) {
            SimReply r = sim.st(StClient::cmd6(kId, 0x08, {0, 0, 0, 1, 0}));
            if (r.ok && r.status == 0 && r.in.size() == 512) {
                return true;
            }
            Utils::sleepMs(50);
        }
        return false;
    }

    int writes() const override { return kWrites; }
    // Returns how many writes were confirmed. The first one without a good reply ends the run: its
    // index equals the count of those before it, which makes it the write in flight in checkFiles.
    int write(SimProgram& sim, const TempRoot&) override
    {
        for (int w = 0; w < kWrites; w++) {
            uint32_t lba = (uint32_t)firstSectorOf(w);
            Bytes data(kPerWrite * 512);
            for (size_t i = 0; i < data.size(); i++) {
                // Computed from the place on the disk, not in the buffer, so that expected() can
                // rebuild any sector by its number.
                data[i] = newByte(lba * 512 + i);
            }
            // The sector number goes high byte first: 258 is sent as 00 00 01 02. The length of 32
            // sectors fits in the low byte of its field.
            SimReply r = sim.st(StClient::icd(kId, {ScsiOp::WRITE10, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16),
                                                    (uint8_t)(lba >> 8), (uint8_t)lba, 0, 0, kPerWrite, 0}),
                                data);
            if (!r.ok || r.status != 0) {
                return w;
            }
        }
        return kWrites;
    }

    // Sorts sectors by the confirmed count. With told = 2, writes 0 and 1 must hold new data,
    // write 2 may be old or new but not a mix within a sector, and later writes and the gaps must
    // be old. If all were confirmed, none is in flight.
    void checkFiles(const TempRoot& root, int told, std::vector<std::string>& failures) override
    {
        std::string image = root.readFile("/img/disk.img");
        if (image.size() != (size_t)kSectors * 512) {
            failures.push_back("the image has " + std::to_string(image.size()) + " bytes");
            return;
        }
        for (int s = 0; s < kSectors; s++) {
            int w = writeOf(s);
            std::string sector = image.substr((size_t)s * 512, 512);
            bool isOld = sector == expected(s, false), isNew = sector == expected(s, true);
            if (w >= 0 && w < told && !isNew) {
                failures.push_back("sector " + std::to_string(s) + " of write " + std::to_string(w) +
                                   ", told done, is not the new data");
            } else if (w == told && !isOld && !isNew) {
                failures.push_back("sector " + std::to_string(s) + " of the write in flight is torn");
            } else if ((w < 0 || w > told) && !isOld) {
                failures.push_back("sector " + std::to_string(s) + ", never written, changed");
            }
        }
    }

    // The restarted program serves what the file holds.
    void checkRestarted(SimProgram& sim, const TempRoot& root, int told, const FileSnapshot&,
                        std::vector<std::string>& failures) override
    {
        // Checked again after the restart, since starting up must not alter the image either.
        checkFiles(root, told, failures);
        std::string image = root.readFile("/img/disk.img");
        // The size is part of the condition because the slices below would run past the end of a
        // shorter image.
        for (int w = 0; w < kWrites && image.size() == (size_t)kSectors * 512; w++) {
            uint32_t lba = (uint32_t)firstSectorOf(w);
            // The reply is compared with the file rather than with the expected data, as the write
            // in flight may have left either. The upper two bytes of the sector number are zero,
            // the highest start being 258.
            SimReply r = sim.st(StClient::icd(kId, {ScsiOp::READ10, 0, 0, 0, (uint8_t)(lba >> 8), (uint8_t)lba, 0, 0,
                                                    kPerWrite, 0}));
            if (r.status != 0 || r.in != Bytes(image.begin() + lba * 512, image.begin() + (lba + kPerWrite) * 512)) {
                failures.push_back("READ(10) of write " + std::to_string(w) + " does not give the file's sectors");
            }
        }
    }

private:
    // Gives -1 for a sector in a gap, which checkFiles treats as never written.
    static int writeOf(int sector)
    {
        for (int w = 0; w < kWrites; w++) {
            if (sector >= firstSectorOf(w) && sector < firstSectorOf(w) + kPerWrite) {
                return w;
            }
        }
        return -1;
    }
    static std::string expected(int sector, bool fresh)
    {
        std::string s(512, 0);
        for (size_t i = 0; i < 512; i++) {
            size_t at = (size_t)sector * 512 + i;
            s[i] = (char)(fresh ? newByte(at) : oldByte(at));
        }
        return s;
    }
};

// Fcreate, Fwrites, Fclose on the shared drive's folder. Chunks of no whole number of
// pages, so bytes kept back in a buffer would show.
class FwriteCrash : public CrashCase {
public:
    static const int kChunks = 8;
    static const size_t kChunk = 6000;

    void prepare(const TempRoot& root) override
    {
        root.mkdirs("/mnt/shared");
        root.mkdirs("/qv/app/configdrive");
        // A bystander file: it must come through the crash unchanged.
        root.writeFile("/mnt/shared/KEEP.TXT", "kept");
        root.writeFile("/qv/settings/DRIVELETTER_SHARED", "P");
        root.writeFile("/qv/settings/SHARED_ENABLED", "1\n");
        root.writeFile("/qv/settings/SHARED_ADDRESS", "nas");
        root.writeFile("/qv/settings/SHARED_PATH", "/export");
    }
    bool ready(SimProgram& sim, const TempRoot&) override
    {
        for (int i = 0; i < 200; i++) {
            // Drive 15 is P, the letter set for the shared drive in prepare; success means that
            // the drive is there.
            if (call(sim, GEMDOS_Dsetdrv, {15}).status == 0) {
                return true;
            }
            Utils::sleepMs(50);
        }
        return false;
    }

    // The create, the eight chunks and the close each count as one step.
    int writes() const override { return kChunks + 2; }
    // Returns the confirmed steps: 0 if not even the create was answered, 1 + c after c chunks, 9
    // with all chunks but no confirmed close, 10 with the close.
    int write(SimProgram& sim, const TempRoot&) override
    {
        SimReply r = call(sim, GEMDOS_Fcreate, {}, pathBlock("\\OUT.BIN"));
        if (!r.ok || r.status >= 40) {
            return 0;
        }
        // Fcreate returns the handle in the status byte; values from 40 up are taken as errors
        // above.
        uint8_t handle = r.status;
        for (int c = 0; c < kChunks; c++) {
            Bytes chunk(data().begin() + c * kChunk, data().begin() + (c + 1) * kChunk);
            // The byte count has 24 bits, high byte first: 6000 is 0x1770, sent as 00 17 70.
            r = call(sim, GEMDOS_Fwrite, {handle, 0, (uint8_t)(kChunk >> 8), (uint8_t)(kChunk & 0xFF)}, chunk);
            if (!r.ok || r.status != 0) {
                return 1 + c;
            }
        }
        r = call(sim, GEMDOS_Fclose, {handle}, Bytes(16, 0));
        return r.ok && r.status == 0 ? kChunks + 2 : kChunks + 1;
    }

    // The file holds the start of the data, at least all the ST was told is written.
    void checkFiles(const TempRoot& root, int told, std::vector<std::string>& failures) override
    {
        if (root.readFile("/mnt/shared/KEEP.TXT") != "kept") {
            failures.push_back("another file of the folder changed");
        }
        if (!root.exists("/mnt/shared/OUT.BIN")) {
            // The file may be missing only if the create was never confirmed.
            if (told > 0) {
                failures.push_back("the file the ST created is missing");
            }
            return;
        }
        std::string file = root.readFile("/mnt/shared/OUT.BIN");
        // With told = 4 the create and three chunks are confirmed: at least 18000 bytes must be
        // there, and at most 24000, since part of the fourth chunk may have arrived. The limit of
        // eight chunks keeps the close from counting as data.
        size_t atLeast = told <= 1 ? 0 : std::min((size_t)(told - 1), (size_t)kChunks) * kChunk;
        size_t atMost = std::min((size_t)told, (size_t)kChunks) * kChunk;
        if (file.size() < atLeast || file.size() > atMost) {
            failures.push_back("the file has " + std::to_string(file.size()) + " bytes, the ST was told " +
                               std::to_string(atLeast) + " are written");
        } else if (Bytes(file.begin(), file.end()) != Bytes(data().begin(), data().begin() + file.size())) {
            failures.push_back("the file is not the start of the data the ST wrote");
        }
    }

    // Read back through the restarted program.
    void checkRestarted(SimProgram& sim, const TempRoot& root, int told, const FileSnapshot&,
                        std::vector<std::string>& failures) override
    {
        checkFiles(root, told, failures);
        if (!root.exists("/mnt/shared/OUT.BIN")) {
            return;
        }
        std::string file = root.readFile("/mnt/shared/OUT.BIN");
        SimReply r = call(sim, GEMDOS_Fopen, {}, pathBlock("\\OUT.BIN"));
        if (!r.ok || r.status >= 40) {
            failures.push_back("the restarted program does not open the file");
            return;
        }
        uint8_t handle = r.status;
        Bytes read;
        // Reads as many chunks as the file on the host needs; an empty file needs none.
        for (size_t at = 0; at < file.size(); at += kChunk) {
            r = call(sim, GEMDOS_Fread, {handle, 0, (uint8_t)(kChunk >> 8), (uint8_t)(kChunk & 0xFF), 0});
            // A reply can be longer than what is left of the file, so the excess is cut off: of
            // 20000 bytes, the fourth read at 18000 adds at most 2000.
            read.insert(read.end(), r.in.begin(), r.in.begin() + std::min(r.in.size(), file.size() - at));
        }
        call(sim, GEMDOS_Fclose, {handle}, Bytes(16, 0));
        // Compared with the host's file, whose contents checkFiles has already judged.
        if (read != Bytes(file.begin(), file.end())) {
            failures.push_back("Fread of the restarted program does not give the file's bytes");
        }
    }

private:
    static SimReply call(SimProgram& sim, uint8_t function, const Bytes& params, const Bytes& out = {})
    {
        return sim.st(StClient::tagged(1, MODULE_TRANSLATED_DISK, function, params), out);
    }
    // The attributes (Fcreate) or the mode (Fopen, 0: read), then the path.
    static Bytes pathBlock(const std::string& path)
    {
        Bytes b(512, 0);
        // Starts at byte 1, after the attribute or mode byte; the zeros behind the path end it.
        std::copy(path.begin(), path.end(), b.begin() + 1);
        return b;
    }
    // Built once and returned by reference. Callers take begin() from separate calls for one
    // range, which works because both refer to the same object.
    static const Bytes& data()
    {
        static const Bytes bytes = [] {
            Bytes b(kChunks * kChunk);
            for (size_t i = 0; i < b.size(); i++) {
                b[i] = newByte(i);
            }
            return b;
        }();
        return bytes;
    }
};

}  // namespace

TEST(DiskWriteCrash, ScsiWriteToAnImage)
{
    ScsiWriteCrash c;
    // The case object supplies the steps and checks, runCrashTries the runs, and the failures it
    // gathers are reported here.
    expectCrashTriesPassed(runCrashTries(c));
}

TEST(DiskWriteCrash, FwriteOnTheTranslatedDrive)
{
    FwriteCrash c;
    expectCrashTriesPassed(runCrashTries(c));
}
