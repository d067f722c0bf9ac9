/*
 * Loads a raw sector image whole into memory, closes the file again and works the geometry out
 * from the byte count alone. open() sets loadedFlag last and save() refuses to run without it, so
 * a failed open can't lead to a write. A size that fits no geometry still counts as opened.
 */
#include "floppy/FloppyImageSt.h"

#include "core/Debug.h"

FloppyImageSt::~FloppyImageSt()
{
    clear();
}

bool FloppyImageSt::geometryFromSize(int size, int& outTracks, int& outSides, int& outSectors)
{
    int n = size / kSectorSize;
    outTracks = 0;
    outSectors = 0;
    if (n == 1440) {
        outTracks = 80;
        outSides = 2;
        outSectors = 9;
        return true;
    }
    // 750 sectors is the smallest two-sided disk the search covers, 2 * 75 * 5.
    outSides = (n >= 750) ? 2 : 1;
    for (int t = 75; t <= 85; t++) {
        for (int s = 5; s <= 15; s++) {
            // The lowest fitting track count wins: 1600 sectors give 2 sides, 80 tracks, 10
            // sectors.
            if (n == outSides * t * s) {
                outTracks = t;
                outSectors = s;
                return true;
            }
        }
    }
    return false;
}

bool FloppyImageSt::open(const char* path)
{
    loadedFlag = false;
    if (!FloppyImage::open(path)) {
        return false;
    }
    bool loaded = loadImageIntoMemory();
    close();
    if (!loaded) {
        clear();
        return false;
    }
    tracks = sides = sectorsPerTrack = 0;
    if (!geometryFromSize(imageSize, tracks, sides, sectorsPerTrack)) {
        Debug::out(LOG_ERROR, "Couldn't guess the floppy params :(");
    }
    loadedFlag = true;
    Debug::out(LOG_DEBUG, "ST Image opened: %s", fileName.c_str());
    Debug::out(LOG_DEBUG, "ST Image params - %d tracks, %d sides, %d sectors per track", tracks, sides, sectorsPerTrack);
    return true;
}

bool FloppyImageSt::save()
{
    if (!loadedFlag) {
        return false;
    }
    // A failed save keeps the count, so the next round tries again.
    if (!writeFileSafely(fileName, imageData, (size_t)imageSize)) {
        return false;
    }
    markSaved();
    return true;
}
