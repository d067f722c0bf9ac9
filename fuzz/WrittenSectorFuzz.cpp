// Sectors the ST writes, as Tilka reports them (track and side, sector number,
// pulse codes), into an image in the current slot: the encoder decodes each
// record, writes the sector (or formats the track) and encodes the track again.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "core/CCoreThread.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/FloppyImage.h"
#include "floppy/MfmCachedImage.h"
#include "fuzz/support/FuzzEnvironment.h"

namespace {

FloppyEncoder* encoder = nullptr;

void pump()
{
    for (int i = 0; i < 100000 && !encoder->isIdle(); i++) {
        encoder->runPass();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzEnvironment& env = FuzzEnvironment::start(argc, argv);
    // An 80-track double-sided image, 9 sectors per track.
    env.root().writeFile("/data/disk.st", std::string(80 * 2 * 9 * FloppyImage::kSectorSize, '\0'));
    encoder = new FloppyEncoder();
    // Saves stay out of the way: changes live in memory only.
    encoder->setSaveTiming(1u << 30, 1u << 30, 1u << 30);
    encoder->begin();
    encoder->addEncodeWholeImageRequest(0, env.root().at("/data/disk.st").c_str());
    encoder->setCurrentSlot(0);
    pump();
    return 0;
}

// Each record: a 16-bit length (big-endian, taken up to SECTOR_WRITTEN_MAX),
// then the record (its first two bytes the track and side, and the sector
// number, as the core reads them).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static uint8_t track[mfm::kTrackBufferSize];
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t length = std::min<size_t>((size_t)(data[pos] << 8 | data[pos + 1]), SECTOR_WRITTEN_MAX);
        pos += 2;
        std::vector<uint8_t> record(data + pos, data + std::min(size, pos + length));
        pos += record.size();
        if (record.size() < 2) {
            break;   // the core drops a record without its two head bytes
        }
        int trackNo = record[0] & 0x7F;
        int side = record[0] >> 7;
        int sector = record[1];
        encoder->decodeMfmWrittenSector(trackNo, side, sector, record.data(), (int)record.size());
        pump();
        int bytes = 0;
        encoder->copyCurrentTrack(trackNo, side, track, bytes, 0);
    }
    return 0;
}
