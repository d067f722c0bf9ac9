#pragma once
#include "drives/IMedia.h"

// One sector of a fixed pattern (byte i holds i & 0xFF); writes are dropped.
class TestMedia : public IMedia {
public:
    bool open(const char*, bool) override { return true; }
    void close() override {}
    bool isInit() override { return true; }
    bool mediaChanged() override { return false; }
    void setMediaChanged(bool) override {}
    void getCapacity(int64_t& bytes, int64_t& sectors) override
    {
        bytes = kSectorSize;
        sectors = 1;
    }
    bool readSectors(int64_t sectorNo, uint32_t count, uint8_t* data) override;
    bool writeSectors(int64_t, uint32_t, const uint8_t*) override { return true; }
};
