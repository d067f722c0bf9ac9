#pragma once
#include "drives/FdMedia.h"

// A hard-disk image file. A read-only image is opened O_RDONLY so that nothing
// can write it; only regular files are taken (a FIFO would block the core thread).
class ImageFileMedia : public FdMedia {
public:
    explicit ImageFileMedia(bool readOnly = false) : FdMedia("ImageFileMedia"), readOnly(readOnly) {}

    bool open(const char* path, bool createIfNotExists) override;
    bool readSectors(int64_t sectorNo, uint32_t count, uint8_t* data) override;
    bool writeSectors(int64_t sectorNo, uint32_t count, const uint8_t* data) override;

private:
    bool fillWithZeros(const char* path);

    bool readOnly;
};
