#pragma once
#include "drives/FdMedia.h"

// A whole block device (/dev/sdX). Opened exclusively, so the kernel refuses it
// while one of its partitions is mounted; falls back to read-only when the
// device refuses writing.
class DeviceMedia : public FdMedia {
public:
    DeviceMedia() : FdMedia("DeviceMedia") {}

    bool open(const char* path, bool createIfNotExists) override;
    bool readSectors(int64_t sectorNo, uint32_t count, uint8_t* data) override;
    bool writeSectors(int64_t sectorNo, uint32_t count, const uint8_t* data) override;
};
