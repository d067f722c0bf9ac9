#pragma once
#include <cstdint>
#include <string>

// How the floppy code hands a download to the download thread and follows it.
// The assembly plugs in the thread's queue; without one nothing is downloaded.
class IDownloadQueue {
public:
    // Download type bits, as the download thread counts them.
    static constexpr uint32_t kTypeImageList = 4;
    static constexpr uint32_t kTypeFloppyImage = 8;

    virtual ~IDownloadQueue() = default;
    virtual void add(const std::string& srcUrl, const std::string& dstDir, uint32_t downloadType,
                     uint16_t checksum) = 0;
    // Queued and running requests whose type has a bit in the mask.
    virtual int count(uint32_t typeMask) = 0;
    virtual int progressOfCurrentDownload() = 0;
};
