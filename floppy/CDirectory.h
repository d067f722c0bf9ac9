#pragma once

class CDirEntry;

// A host directory tree read for the floppy builder: entries newest first.
class CDirectory {
public:
    CDirectory() = default;
    ~CDirectory();
    CDirectory(const CDirectory&) = delete;
    CDirectory& operator=(const CDirectory&) = delete;

    // Builds a 720 KB FAT12 image of sourceDir and writes it as an uncompressed MSA file.
    static bool dir2fdd(const char* sourceDir, const char* msaPath);

    bool read(const char* path, int depth = 0);
    void add(CDirEntry* entry);   // at the head; takes ownership

    int entries = 0;
    CDirEntry* first = nullptr;
};
