#pragma once
#include "drives/IMedia.h"

// A hard-disk image file. A read-only image is opened O_RDONLY so that nothing
// can write it; only regular files are taken (a FIFO would block the core thread).
class ImageFileMedia : public IMedia {
public:
    explicit ImageFileMedia(bool readOnly = false) : readOnly(readOnly) {}
    ~ImageFileMedia() override;
    ImageFileMedia(const ImageFileMedia&) = delete;
    ImageFileMedia& operator=(const ImageFileMedia&) = delete;

    bool open(const char* path, bool createIfNotExists) override;
    void close() override;
    bool isInit() override { return fd >= 0; }
    bool mediaChanged() override { return changed; }
    void setMediaChanged(bool value) override { changed = value; }
    void getCapacity(int64_t& bytes, int64_t& sectors) override
    {
        bytes = capacityBytes;
        sectors = capacitySectors;
    }
    bool readSectors(int64_t sectorNo, uint32_t count, uint8_t* data) override;
    bool writeSectors(int64_t sectorNo, uint32_t count, const uint8_t* data) override;

private:
    bool fillWithZeros(const char* path);

    int64_t capacityBytes = 0;
    int64_t capacitySectors = 0;
    bool changed = false;
    int fd = -1;
    bool readOnly;
    bool dirty = false;   // written since open: flushed on close
};
