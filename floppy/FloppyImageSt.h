#pragma once
#include "floppy/FloppyImage.h"

// .ST: the raw sectors, geometry taken from the file size.
class FloppyImageSt : public FloppyImage {
public:
    ~FloppyImageSt() override;
    bool open(const char* path) override;
    bool save() override;

    // Geometry for a file of imageSize bytes; false when no known geometry fits
    // (sides is set anyway, tracks and sectors stay 0).
    static bool geometryFromSize(int imageSize, int& tracks, int& sides, int& sectorsPerTrack);
};
