// Floppy image files (ST, MSA, ZIP archives holding them) as a slot loads them:
// opened, its first track sides encoded and served; then opened again, every sector
// read (and some beyond the edges), one written and the image saved.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "floppy/FloppyImage.h"
#include "floppy/FloppyImageFactory.h"
#include "floppy/MfmCachedImage.h"
#include "fuzz/support/FuzzEnvironment.h"

namespace {

// Byte 0 picks the file's kind. An ST image of a real size is mostly padding,
// so one kind takes sides, tracks and sectors per track from bytes 1-3 and pads
// the rest of the input up to that size. The rest is the file.
enum Kind { KIND_ST, KIND_ST_SIZED, KIND_MSA, KIND_ZIP, KIND_COUNT };

std::mutex encoderMutex;
MfmCachedImage* encoded = nullptr;

std::string writeImage(const uint8_t* data, size_t size)
{
    int kind = size > 0 ? data[0] % KIND_COUNT : KIND_ST;
    size_t skip = size > 0 ? 1 : 0;
    size_t padTo = 0;
    if (kind == KIND_ST_SIZED && size >= 4) {
        size_t sides = 1 + data[1] % 2, tracks = 75 + data[2] % 12, sectors = 5 + data[3] % 12;
        padTo = sides * tracks * sectors * FloppyImage::kSectorSize;
        skip = 4;
    }
    std::vector<uint8_t> bytes(data + skip, data + size);
    if (bytes.size() < padTo) {
        bytes.resize(padTo, 0xE5);
    }
    std::string path = FuzzEnvironment::get().root().at(kind == KIND_MSA   ? "/data/image.msa"
                                                         : kind == KIND_ZIP ? "/data/image.zip"
                                                                            : "/data/image.st");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
    return path;
}

// What a slot does with it: open it through the factory, encode every track
// side (the encoder's own steps, without its thread's waits), hand out each one.
void loadAndEncode(const std::string& path)
{
    FloppyImage* image = FloppyImageFactory::getImage(path.c_str());
    if (!image) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(encoderMutex);
        encoded->clearWholeCachedImage();
        encoded->encodeAndCacheImage(image);
    }
    // Every track side is encoded the same way: a few show it, all would
    // take the time of a hundred inputs.
    int track = 0, side = 0;
    for (int i = 0; i < 3 && encoded->encodeSingleTrack(image, track, side); i++) {
    }
    std::lock_guard<std::mutex> lock(encoderMutex);
    for (int t = -1; t <= mfm::kMaxTracks; t++) {
        for (int s = -1; s <= 2; s++) {
            int bytes = 0;
            if (encoded->isTrackReady(t, s)) {
                encoded->getEncodedTrack(t, s, bytes);
            }
        }
    }
    delete image;
}

void readWriteAndSave(const std::string& path)
{
    FloppyImage* image = FloppyImageFactory::getImage(path.c_str());
    if (!image) {
        return;
    }
    if (image->isLoaded()) {
        int tracks = 0, sides = 0, spt = 0;
        image->getParams(tracks, sides, spt);
        uint8_t sector[FloppyImage::kSectorSize];
        // One past each edge as well: the ST asks for what it likes.
        for (int t = -1; t <= tracks; t++) {
            for (int s = -1; s <= sides; s++) {
                for (int n = 0; n <= spt + 1; n++) {
                    image->readSector(t, s, n, sector);
                }
            }
        }
        memset(sector, 0x5A, sizeof(sector));
        image->writeSector(0, 0, 1, sector);
        image->save();
    }
    delete image;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // ZIP archives are unpacked by unzip, for real, inside the walls.
    FuzzEnvironment& env = FuzzEnvironment::start(argc, argv, true);
    env.root().mkdirs("/data");
    encoded = new MfmCachedImage(&encoderMutex);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzEnvironment::get().host().clear();
    std::string path = writeImage(data, size);
    loadAndEncode(path);
    readWriteAndSave(path);
    return 0;
}
