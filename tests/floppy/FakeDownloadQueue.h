#pragma once
#include <string>
#include <vector>

#include "floppy/IDownloadQueue.h"

// Records what the floppy code queues; counts and progress are set by the test.
struct FakeDownloadQueue : IDownloadQueue {
    struct Request {
        std::string srcUrl;
        std::string dstDir;
        uint32_t type;
        uint16_t checksum;
    };
    void add(const std::string& srcUrl, const std::string& dstDir, uint32_t type, uint16_t checksum) override
    {
        requests.push_back({srcUrl, dstDir, type, checksum});
    }
    int count(uint32_t mask) override { return (mask & kTypeImageList) ? listCount : floppyCount; }
    int progressOfCurrentDownload() override { return progress; }

    std::vector<Request> requests;
    int listCount = 0;
    int floppyCount = 0;
    int progress = 100;
};
