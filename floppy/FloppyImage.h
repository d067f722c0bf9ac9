#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// A whole floppy disk in memory as flat 512-byte sectors, loaded from a file and
// saved back to it. Used only by the encoder thread, so it has no lock.
class FloppyImage {
public:
    static const int kSectorSize = 512;
    // Limits of the track encoder: 85 tracks (170 track sides), 19 sector offsets in a track header.
    static const int kMaxTracks = 85;
    static const int kMaxSides = 2;
    static const int kMaxSectorsPerTrack = 19;
    // Nothing the encoder can serve is bigger; larger files are refused before they are read.
    static const long kMaxFileBytes = 4L * 1024 * 1024;

    FloppyImage();
    // Subclasses call clear() in their own destructors, where save() still reaches them.
    virtual ~FloppyImage();
    FloppyImage(const FloppyImage&) = delete;
    FloppyImage& operator=(const FloppyImage&) = delete;

    virtual bool open(const char* path);
    virtual void close();
    virtual bool save() = 0;
    virtual void clear();
    virtual bool getParams(int& tracks, int& sides, int& sectorsPerTrack);
    virtual bool readSector(int track, int side, int sector, uint8_t* buffer);
    virtual bool writeSector(int track, int side, int sector, const uint8_t* buffer);
    virtual bool readNotWriteSector(bool read, int track, int side, int sector, uint8_t* buffer);
    virtual bool loadImageIntoMemory();

    bool isLoaded() const { return loadedFlag; }
    bool gotUnsavedChanges() const { return sectorsWritten > 0; }
    uint32_t getLastWriteTime() const { return lastWriteTime; }
    // First write since the last good save; bounds how long changes stay unsaved.
    uint32_t getFirstUnsavedWriteTime() const { return firstUnsavedWriteTime; }
    int getSectorsWritten() const { return sectorsWritten; }
    const std::string& getFileName() const { return fileName; }
    const uint8_t* getImageData() const { return imageData; }
    int getImageSize() const { return imageSize; }

    // Replaces the file at path without ever leaving it half written: a temporary
    // file next to it is written, synced and renamed over it.
    static bool writeFileSafely(const std::string& path, const uint8_t* data, size_t length);
    // Removes the temporary file that a save of path cut short by a crash left.
    static void removeInterruptedSave(const std::string& path);

protected:
    void freeImageData();
    // Called after a good save.
    void markSaved() { sectorsWritten = 0; }

    int tracks = 0;
    int sides = 0;
    int sectorsPerTrack = 0;
    int imageSize = 0;
    uint8_t* imageData = nullptr;
    FILE* file = nullptr;
    std::string fileName;
    bool loadedFlag = false;
    int sectorsWritten = 0;
    uint32_t lastWriteTime = 0;
    uint32_t firstUnsavedWriteTime = 0;
};
