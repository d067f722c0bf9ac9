#pragma once
#include "drives/IMedia.h"

// What image files and whole block devices share: one descriptor, the capacity
// taken at open, and a flush on close when something was written.
class FdMedia : public IMedia {
public:
    explicit FdMedia(const char* className) : className(className) {}
    ~FdMedia() override;
    FdMedia(const FdMedia&) = delete;
    FdMedia& operator=(const FdMedia&) = delete;

    void close() override;
    bool isInit() override { return fd >= 0; }
    bool mediaChanged() override { return changed; }
    void setMediaChanged(bool value) override { changed = value; }
    void getCapacity(int64_t& bytes, int64_t& sectors) override
    {
        bytes = capacityBytes;
        sectors = capacitySectors;
    }

protected:
    const char* className;
    int64_t capacityBytes = 0;
    int64_t capacitySectors = 0;
    bool changed = false;
    int fd = -1;
    bool dirty = false;   // written since open: flushed on close
};
