#pragma once
#include "drives/IMedia.h"

// A whole block device (/dev/sdX). Opened exclusively, so the kernel refuses it
// while one of its partitions is mounted; falls back to read-only when the
// device refuses writing.
class DeviceMedia : public IMedia {
public:
    DeviceMedia() = default;
    ~DeviceMedia() override;
    DeviceMedia(const DeviceMedia&) = delete;
    DeviceMedia& operator=(const DeviceMedia&) = delete;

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
    int64_t capacityBytes = 0;
    int64_t capacitySectors = 0;
    bool changed = false;
    int fd = -1;
    bool dirty = false;   // written since open: flushed on close
};
