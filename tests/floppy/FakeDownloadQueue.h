/*
 * Replaces the three handlers of DownloadQueue for as long as the object lives. Requests are
 * recorded, while counts and progress come from whatever the test last passed to set(). One mutex
 * guards all of it, so the code under test may call from another thread.
 */
#pragma once
#include <mutex>
#include <vector>

#include "core/DownloadQueue.h"

// Stands in for the download thread behind DownloadQueue: records what is
// queued; counts and progress are set by the test.
struct FakeDownloadQueue {
    FakeDownloadQueue()
    {
        DownloadQueue::setHandlers(
            [this](DownloadRequest& r) {
                std::lock_guard<std::mutex> lock(mtx);
                requests.push_back({r.srcUrl, r.dstDir, r.downloadType, r.checksum});
            },
            [this](int mask) {
                std::lock_guard<std::mutex> lock(mtx);
                // A mask with the image list bit gets the list count, whatever other bits it has.
                return (mask & DOWNLOAD_TYPE_IMAGE_LIST) ? listCount : floppyCount;
            },
            [this] {
                std::lock_guard<std::mutex> lock(mtx);
                return progress;
            });
    }
    // The handlers capture this, so they must be gone before the object is.
    ~FakeDownloadQueue() { DownloadQueue::setHandlers(nullptr, nullptr, nullptr); }

    struct Request {
        std::string srcUrl;
        std::string dstDir;
        uint32_t type;
        uint16_t checksum;
    };
    void set(int list, int floppy, int percent)
    {
        std::lock_guard<std::mutex> lock(mtx);
        listCount = list;
        floppyCount = floppy;
        progress = percent;
    }
    std::vector<Request> taken()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return requests;
    }

    std::mutex mtx;
    std::vector<Request> requests;
    int listCount = 0;
    int floppyCount = 0;
    int progress = 100;
};
