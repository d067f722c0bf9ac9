#pragma once
#include <string>

#include "drives/IMedia.h"

// A small read-only disk in RAM that boots the translated-drive driver: the level 1
// boot sector, the level 2 boot sector and the driver program, with a configuration
// block in sector 0 patched for the driver's RAM need, the sectors to load and the
// driver's bus ID.
class TranslatedBootMedia : public IMedia {
public:
    static const uint32_t kImageSize = 131072;
    static const uint32_t kImageSectors = kImageSize / kSectorSize;
    static const uint32_t kBootSectors = 2;
    static const uint32_t kMaxDriverSize = (kImageSectors - kBootSectors) * kSectorSize;

    // Configuration block, relative to the "XX" mark in sector 0.
    static const int kCfgRam = 2;        // u32 big-endian
    static const int kCfgBusId = 6;      // ACSI ID, or SCSI ID + 8
    static const int kCfgSectors = 7;    // sectors loaded after sector 0
    // Segment sizes in the driver's program header (u32 big-endian each).
    static const int kPrgTextSize = 2;
    static const int kPrgDataSize = 6;
    static const int kPrgBssSize = 10;
    static const uint16_t kBootChecksum = 0x1234;

    static const char* const kLevel1Path;
    static const char* const kLevel2Path;
    static const char* const kDriverPath;

    TranslatedBootMedia();
    ~TranslatedBootMedia() override;
    TranslatedBootMedia(const TranslatedBootMedia&) = delete;
    TranslatedBootMedia& operator=(const TranslatedBootMedia&) = delete;

    bool open(const char*, bool) override { return loaded; }
    void close() override {}
    bool isInit() override { return loaded; }
    bool mediaChanged() override { return false; }
    void setMediaChanged(bool) override {}
    void getCapacity(int64_t& bytes, int64_t& sectors) override
    {
        bytes = capacityBytes;
        sectors = capacitySectors;
    }
    bool readSectors(int64_t sectorNo, uint32_t count, uint8_t* data) override;
    bool writeSectors(int64_t, uint32_t, const uint8_t*) override { return false; }

    void updateBootsectorConfigWithACSIid(uint8_t id);

    // Loads the files again (also done by the constructor); true when all three were read.
    bool loadDataIntoBuffer();
    const uint8_t* imageData() const { return image; }

private:
    bool loadBootSector(const std::string& path, int level, uint8_t* dst);
    bool loadDriver(const std::string& path);
    void updateBootsectorConfig();
    int findConfigPosition();
    void updateBootsectorChecksum();

    int hddIfaceAtLoad;
    int64_t capacityBytes = kImageSize;
    int64_t capacitySectors = kImageSectors;
    bool loaded = false;
    bool haveBootSector = false;   // sector 0 holds a level 1 file, patched or not
    uint8_t* image;
    uint8_t lastBusId = 255;
};
