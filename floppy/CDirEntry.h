#pragma once
#include <cstdint>
#include <dirent.h>
#include <string>

class CDirectory;

// One file or subdirectory read from a host folder for the floppy builder.
class CDirEntry {
public:
    static const uint32_t kMaxSize = 737280;   // a file larger than the disk is cut

    CDirEntry() = default;
    ~CDirEntry();
    CDirEntry(const CDirEntry&) = delete;
    CDirEntry& operator=(const CDirEntry&) = delete;

    // Takes ownership of subdirectory (nullptr for a file).
    void Create(const struct dirent* entry, CDirectory* subdirectory, const char* path);

    std::string hostPath;
    uint8_t* data = nullptr;            // file contents, or none
    CDirectory* subdir = nullptr;
    CDirEntry* next = nullptr;
    char name[9] = {0};                 // 8.3 name, blank-padded by the writer
    char ext[4] = {0};
    bool isDir = false;
    uint16_t atariTime = 0;
    uint16_t atariDate = 0;
    uint32_t size = 0;
};
