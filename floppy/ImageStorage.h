#pragma once
#include <cstdint>
#include <string>

// The folder on USB or network storage that holds downloaded floppy images.
// Used with shared.mtxFloppy held, which also guards the cached answer.
class ImageStorage {
public:
    static const uint32_t kCacheMs = 3000;

    bool doWeHaveStorate();
    bool getStoragePath(std::string& path);
    bool getImageLocalPath(const char* name, std::string& path);
    bool doWeHaveImage(const char* name);

    // A name from the image list or the web becomes a file name inside the store.
    static bool isPlainFileName(const char* name);

private:
    // The store lookup takes mtxTranslatedDisk and touches the disk; its answer
    // (also a failure) holds for kCacheMs.
    std::string cachedPath;
    bool cachedAnswer = false;
    bool checked = false;
    uint32_t lastCheck = 0;
};
