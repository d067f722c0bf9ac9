#pragma once
#include "drives/IMedia.h"

// Always ready, holds nothing: reads leave the buffer alone, writes are dropped.
class NoMedia : public IMedia {
public:
    bool open(const char*, bool) override { return true; }
    void close() override {}
    bool isInit() override { return true; }
    bool mediaChanged() override { return false; }
    void setMediaChanged(bool) override {}
    void getCapacity(int64_t& bytes, int64_t& sectors) override
    {
        bytes = 0;
        sectors = 0;
    }
    bool readSectors(int64_t, uint32_t, uint8_t*) override { return true; }
    bool writeSectors(int64_t, uint32_t, const uint8_t*) override { return true; }
};
