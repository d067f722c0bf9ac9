#pragma once
#include <cstdint>

#include "floppy/FloppyImage.h"

// .MSA: a header, then one record per track side, each raw or run-length packed.
class FloppyImageMsa : public FloppyImage {
public:
    ~FloppyImageMsa() override;
    bool open(const char* path) override;
    bool save() override;
    bool loadImageIntoMemory() override;
};

// File layout, all words big-endian.
namespace msa {
const uint16_t kId = 0x0E0F;
const int kOffId = 0;
const int kOffSectorsPerTrack = 2;
const int kOffSidesMinusOne = 4;
const int kOffFirstTrack = 6;
const int kOffLastTrack = 8;
const int kHeaderSize = 10;
const uint8_t kRunMarker = 0xE5;   // followed by the byte value and a 16-bit count
}

struct MsaHeader {
    int sectorsPerTrack = 0;
    int sides = 0;
    int firstTrack = 0;
    int lastTrack = 0;
};

// Reads and checks the header: the ID, 1-2 sides, sectors per track and tracks
// within what the track encoder can serve. Logs why a header is refused.
bool MSA_readHeader(const uint8_t* fileBytes, int fileSize, MsaHeader& header);

// Raw sectors of a whole MSA file (new[], owned by the caller) or null. Each track
// lands at its own position, so a file starting past track 0 keeps its numbering.
uint8_t* MSA_UnCompress(const uint8_t* fileBytes, int fileSize, int& outSize);

// Packs with the given geometry; the variant without it reads the boot sector.
bool MSA_WriteDisk(const char* path, const uint8_t* image, int imageSize, int sectorsPerTrack, int sides);
bool MSA_WriteDisk(const char* path, const uint8_t* image, int imageSize);

int MSA_runLength(const uint8_t* p, int remaining);
void MSA_geometryFromBootSector(const uint8_t* image, int imageSize, uint16_t* sectorsPerTrack, uint16_t* sides);
void MSA_guessGeometryFromSize(int imageSize, uint16_t* sides, uint16_t* sectorsPerTrack);
bool MSA_writeBufferToFile(const char* path, const uint8_t* buffer, int length);
