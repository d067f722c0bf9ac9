#pragma once
#include <cstdint>

// The storage behind one ID of the disk target. Sectors are 512 bytes; one
// transfer moves at most 2048 sectors (its byte count fits in 32 bits).
class IMedia {
public:
    static const uint32_t kSectorSize = 512;
    static const uint32_t kMaxSectorsPerCall = 2048;

    virtual ~IMedia() = default;

    virtual bool open(const char* path, bool createIfNotExists) = 0;
    virtual void close() = 0;
    virtual bool isInit() = 0;
    virtual bool mediaChanged() = 0;
    virtual void setMediaChanged(bool changed) = 0;
    virtual void getCapacity(int64_t& bytes, int64_t& sectors) = 0;
    virtual bool readSectors(int64_t sectorNo, uint32_t count, uint8_t* data) = 0;
    virtual bool writeSectors(int64_t sectorNo, uint32_t count, const uint8_t* data) = 0;
};
