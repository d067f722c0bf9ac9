/*
 * Reports a size set from outside and a change flag, and refuses sector transfers through this
 * class.
 */
#pragma once
#include "drives/IMedia.h"

// Stands for the SD card that Ruvo serves itself; the host never moves its data.
class SdMedia : public IMedia {
public:
    bool open(const char*, bool) override { return true; }
    void close() override {}
    bool isInit() override { return sectorCount != 0; }
    bool mediaChanged() override { return changed; }
    void setMediaChanged(bool value) override { changed = value; }
    void getCapacity(int64_t& bytes, int64_t& sectors) override
    {
        bytes = sectorCount * kSectorSize;
        sectors = sectorCount;
    }
    bool readSectors(int64_t, uint32_t, uint8_t*) override { return false; }
    bool writeSectors(int64_t, uint32_t, const uint8_t*) override { return false; }

    // A new size counts as a medium change, also when it goes to or from 0. The same size leaves
    // the flag as it is; setMediaChanged(false) clears it.
    void setCapacity(int64_t sectors)
    {
        if (sectors != sectorCount) {
            changed = true;
        }
        sectorCount = sectors;
    }

private:
    int64_t sectorCount = 0;
    bool changed = false;
};
