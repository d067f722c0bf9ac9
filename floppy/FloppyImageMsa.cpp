/*
 * Unpacks an MSA disk image, which is run-length packed per track side, into flat sectors on open,
 * and packs it again on save. Opening checks the header, takes the geometry from it and then loads
 * and unpacks the whole file. Saving builds the complete file in memory before it is written.
 * Reader and writer share one convention: a length word equal to the raw track size means that the
 * track side is stored unpacked.
 */
#include "floppy/FloppyImageMsa.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/Debug.h"
#include "core/Utils.h"

FloppyImageMsa::~FloppyImageMsa()
{
    clear();
}

bool FloppyImageMsa::open(const char* path)
{
    loadedFlag = false;
    if (!FloppyImage::open(path)) {
        return false;
    }
    // The header is read on its own first, so a wrong ID or geometry is refused before the whole
    // file is loaded. loadImageIntoMemory() seeks back to the start, so these bytes are read
    // again.
    uint8_t head[msa::kHeaderSize];
    MsaHeader header;
    if (fread(head, 1, sizeof(head), file) != sizeof(head) || !MSA_readHeader(head, sizeof(head), header)) {
        close();
        clear();
        return false;
    }
    tracks = header.lastTrack + 1;
    sides = header.sides;
    sectorsPerTrack = header.sectorsPerTrack;

    bool loaded = loadImageIntoMemory();
    close();
    // imageSize is the unpacked size by now. 80 tracks, 2 sides and 9 sectors per track must give
    // exactly 737280 bytes.
    if (!loaded || imageSize != tracks * sides * sectorsPerTrack * kSectorSize) {
        clear();
        return false;
    }
    loadedFlag = true;
    Debug::out(LOG_DEBUG, "MSA Image opened: %s", fileName.c_str());
    Debug::out(LOG_DEBUG, "MSA Image params - %d tracks, %d sides, %d sectors per track", tracks, sides,
               sectorsPerTrack);
    return true;
}

bool FloppyImageMsa::loadImageIntoMemory()
{
    if (!FloppyImage::loadImageIntoMemory()) {
        return false;
    }
    int outSize = 0;
    // The base class has left the packed file in imageData. It is the input here, so it can be
    // freed only after unpacking, and then the new buffer takes its place.
    uint8_t* unpacked = MSA_UnCompress(imageData, imageSize, outSize);
    freeImageData();
    if (!unpacked) {
        return false;
    }
    imageData = unpacked;
    imageSize = outSize;
    return true;
}

bool FloppyImageMsa::save()
{
    if (!loadedFlag) {
        return false;
    }
    // Pack with the geometry the file had, not with what the boot sector claims.
    if (!MSA_WriteDisk(fileName.c_str(), imageData, imageSize, sectorsPerTrack, sides)) {
        // A failed write returns before markSaved(), so the changes still count as unsaved and a
        // caller can try again.
        return false;
    }
    markSaved();
    return true;
}

bool MSA_readHeader(const uint8_t* p, int fileSize, MsaHeader& header)
{
    if (!p || fileSize < msa::kHeaderSize) {
        Debug::out(LOG_ERROR, "MSA_readHeader -- file too short for a header");
        return false;
    }
    if (Utils::getWord(p + msa::kOffId) != msa::kId) {
        Debug::out(LOG_ERROR, "MSA_readHeader -- not an MSA file (ID %04x)", Utils::getWord(p + msa::kOffId));
        return false;
    }
    header.sectorsPerTrack = Utils::getWord(p + msa::kOffSectorsPerTrack);
    header.sides = Utils::getWord(p + msa::kOffSidesMinusOne) + 1;
    header.firstTrack = Utils::getWord(p + msa::kOffFirstTrack);
    header.lastTrack = Utils::getWord(p + msa::kOffLastTrack);
    // These limits also bound the unpacked size: at most 85 * 2 * 19 * 512 = 1653760 bytes, so the
    // int arithmetic in MSA_UnCompress() cannot overflow.
    if (header.sides < 1 || header.sides > FloppyImage::kMaxSides || header.sectorsPerTrack < 1 ||
        header.sectorsPerTrack > FloppyImage::kMaxSectorsPerTrack || header.firstTrack > header.lastTrack ||
        header.lastTrack >= FloppyImage::kMaxTracks) {
        Debug::out(LOG_ERROR,
                   "MSA_readHeader -- unsupported geometry: %d sectors per track, %d sides, tracks %d to %d",
                   header.sectorsPerTrack, header.sides, header.firstTrack, header.lastTrack);
        return false;
    }
    return true;
}

// Returns a new[] buffer that the caller must delete[], or null with outSize 0. The buffer starts
// at track 0 even when the file's first track is higher.
uint8_t* MSA_UnCompress(const uint8_t* fileBytes, int fileSize, int& outSize)
{
    outSize = 0;
    MsaHeader h;
    if (!MSA_readHeader(fileBytes, fileSize, h)) {
        return nullptr;
    }
    const int trackBytes = h.sectorsPerTrack * FloppyImage::kSectorSize;
    const int total = (h.lastTrack + 1) * h.sides * trackBytes;
    uint8_t* out = new (std::nothrow) uint8_t[total];
    if (!out) {
        Debug::out(LOG_ERROR, "MSA_UnCompress");
        return nullptr;
    }
    // Tracks before firstTrack are not in the file and stay zero.
    memset(out, 0, total);

    int pos = msa::kHeaderSize;
    for (int track = h.firstTrack; track <= h.lastTrack; track++) {
        for (int side = 0; side < h.sides; side++) {
            uint8_t* dst = out + (track * h.sides + side) * trackBytes;
            if (pos + 2 > fileSize) {
                goto truncated;
            }
            int length = Utils::getWord(fileBytes + pos);
            pos += 2;
            // Any other length means packed data. Its value is not used further: unpacking ends
            // when the track side is full, not after that many bytes.
            if (length == trackBytes) {
                if (pos + trackBytes > fileSize) {
                    goto truncated;
                }
                memcpy(dst, fileBytes + pos, trackBytes);
                pos += trackBytes;
                continue;
            }
            int produced = 0;
            while (produced < trackBytes) {
                if (pos >= fileSize) {
                    goto truncated;
                }
                uint8_t b = fileBytes[pos++];
                if (b != msa::kRunMarker) {
                    dst[produced++] = b;
                    continue;
                }
                if (pos + 3 > fileSize) {
                    goto truncated;
                }
                // After the marker come the value and a two-byte count, high byte first: 00 02 00
                // stands for 512 zero bytes.
                uint8_t value = fileBytes[pos];
                int run = Utils::getWord(fileBytes + pos + 1);
                pos += 3;
                // Cutting the run keeps it from spilling into the next track side or past the
                // buffer. A count of zero produces nothing, but pos has moved on, so the loop
                // still ends.
                if (run > trackBytes - produced) {
                    Debug::out(LOG_ERROR, "MSA_UnCompress: Illegal run length -> corrupted disk image?\n");
                    run = trackBytes - produced;
                }
                memset(dst + produced, value, run);
                produced += run;
            }
        }
    }
    outSize = total;
    return out;

truncated:
    Debug::out(LOG_ERROR, "MSA_UnCompress -- file ends before all tracks are decoded");
    delete[] out;
    return nullptr;
}

// Returns how many bytes to pack as a run, or 0 to copy one byte as it is. A run takes four bytes,
// so three equal bytes give 0. The marker byte gives at least 1, because a plain copy of it would
// be read back as the start of a run.
int MSA_runLength(const uint8_t* p, int remaining)
{
    if (remaining <= 1) {
        return (remaining == 1 && p[0] == msa::kRunMarker) ? 1 : 0;
    }
    int count = 1;
    // The count is stored in two bytes, so a longer run has to be split.
    while (count < remaining && count < 0xFFFF && p[count] == p[0]) {
        count++;
    }
    return (count >= 4 || p[0] == msa::kRunMarker) ? count : 0;
}

// The table holds sectors per side for 80 to 84 tracks. 737280 bytes is 1440 sectors on 2 sides,
// which matches 720 and gives 9 sectors per track. Without a match sectorsPerTrack keeps the
// caller's value, so the caller must set it beforehand.
void MSA_guessGeometryFromSize(int imageSize, uint16_t* sides, uint16_t* sectorsPerTrack)
{
    *sides = (imageSize >= 512000) ? 2 : 1;
    int n = imageSize / FloppyImage::kSectorSize;
    static const struct {
        int sectors;
        int totals[5];
    } table[] = {
        {9, {720, 729, 738, 747, 756}},
        {10, {800, 810, 820, 830, 840}},
        {11, {880, 891, 902, 913, 924}},
        {12, {960, 972, 984, 996, 1008}},
    };
    for (const auto& row : table) {
        for (int total : row.totals) {
            if (n == *sides * total) {
                *sectorsPerTrack = (uint16_t)row.sectors;
                return;
            }
        }
    }
}

void MSA_geometryFromBootSector(const uint8_t* image, int imageSize, uint16_t* sectorsPerTrack, uint16_t* sides)
{
    if (!image || imageSize < FloppyImage::kSectorSize) {
        *sectorsPerTrack = 0;
        *sides = 0;
        MSA_guessGeometryFromSize(imageSize, sides, sectorsPerTrack);
        return;
    }
    *sectorsPerTrack = (uint16_t)(image[24] | (image[25] << 8));
    *sides = (uint16_t)(image[26] | (image[27] << 8));
    int totalSectors = image[19] | (image[20] << 8);
    // The boot sector's geometry is believed only if its sector total fits the image size.
    // Otherwise sides is replaced, and sectorsPerTrack too if the size is in the table.
    if (totalSectors != imageSize / FloppyImage::kSectorSize) {
        MSA_guessGeometryFromSize(imageSize, sides, sectorsPerTrack);
    }
}

// For callers that don't know the geometry. If none can be found, sectorsPerTrack may be 0, which
// the overload below refuses.
bool MSA_WriteDisk(const char* path, const uint8_t* image, int imageSize)
{
    uint16_t spt = 0, sides = 0;
    MSA_geometryFromBootSector(image, imageSize, &spt, &sides);
    return MSA_WriteDisk(path, image, imageSize, spt, sides);
}

bool MSA_WriteDisk(const char* path, const uint8_t* image, int imageSize, int sectorsPerTrack, int sides)
{
    if (!image || sectorsPerTrack < 1 || sides < 1 || sides > FloppyImage::kMaxSides) {
        Debug::out(LOG_ERROR, "MSA_WriteDisk -- can't pack a geometry of %d sectors per track, %d sides",
                   sectorsPerTrack, sides);
        return false;
    }
    const int trackBytes = sectorsPerTrack * FloppyImage::kSectorSize;
    // The divisions round down, so sectors after the last whole track are not written.
    const int tracks = imageSize / FloppyImage::kSectorSize / sectorsPerTrack / sides;
    if (tracks < 1 || tracks > 0xFFFF) {
        Debug::out(LOG_ERROR, "MSA_WriteDisk -- image of %d bytes holds no whole track", imageSize);
        return false;
    }
    // Worst case: every track side stored raw after its length word.
    const size_t capacity = msa::kHeaderSize + (size_t)tracks * sides * (2 + trackBytes);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity]);
    if (!buffer) {
        Debug::out(LOG_ERROR, "MSA_WriteDisk");
        return false;
    }
    uint8_t* b = buffer.get();
    Utils::storeWord(b + msa::kOffId, msa::kId);
    Utils::storeWord(b + msa::kOffSectorsPerTrack, (uint16_t)sectorsPerTrack);
    Utils::storeWord(b + msa::kOffSidesMinusOne, (uint16_t)(sides - 1));
    Utils::storeWord(b + msa::kOffFirstTrack, 0);
    Utils::storeWord(b + msa::kOffLastTrack, (uint16_t)(tracks - 1));
    size_t used = msa::kHeaderSize;

    for (int track = 0; track < tracks; track++) {
        for (int side = 0; side < sides; side++) {
            const uint8_t* src = image + (size_t)(track * sides + side) * trackBytes;
            uint8_t* lengthWord = b + used;
            uint8_t* packed = lengthWord + 2;
            int out = 0;
            int pos = 0;
            // Packing stops as soon as it is no shorter than the raw track, so it
            // never passes the room that the raw track needs.
            while (pos < trackBytes && out < trackBytes) {
                int run = MSA_runLength(src + pos, trackBytes - pos);
                if (run > 0) {
                    // A run that doesn't fit sets out to the raw size, which marks this track side
                    // for raw storage below.
                    if (out + 4 > trackBytes) {
                        out = trackBytes;
                        break;
                    }
                    packed[out++] = msa::kRunMarker;
                    packed[out++] = src[pos];
                    packed[out++] = (uint8_t)(run >> 8);
                    packed[out++] = (uint8_t)run;
                    pos += run;
                } else {
                    packed[out++] = src[pos++];
                }
            }
            // Packed data must be strictly shorter, as an equal length would be read back as raw.
            // A zeroed side of 9 sectors is one run of 4608 bytes: four bytes after a length word
            // of 4.
            if (out < trackBytes) {
                Utils::storeWord(lengthWord, (uint16_t)out);
                used += 2 + out;
            } else {
                Utils::storeWord(lengthWord, (uint16_t)trackBytes);
                // This overwrites the abandoned packing attempt, which began at the same place.
                memcpy(packed, src, trackBytes);
                used += 2 + trackBytes;
            }
        }
    }
    return MSA_writeBufferToFile(path, b, (int)used);
}

bool MSA_writeBufferToFile(const char* path, const uint8_t* buffer, int length)
{
    if (!path || !buffer || length < 0) {
        return false;
    }
    return FloppyImage::writeFileSafely(path, buffer, (size_t)length);
}
