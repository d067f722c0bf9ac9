/*
 * Fixes the geometry of the floppy image and the byte layout of its directory entries. The sector
 * constants build on one another: boot sector, two FATs, root directory, then the data area from
 * sector 18. Callers go through Create, Fill and WriteMsa in that order, all working on the same
 * image vector.
 */
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CDirectory;

// A FAT12 floppy built in memory from a directory tree, written as MSA.
class CFloppy {
public:
    static constexpr int kSectorSize = 512;
    static constexpr int kSectorsPerCluster = 2;
    static constexpr int kClusterSize = kSectorSize * kSectorsPerCluster;
    static constexpr int kReservedSectors = 1;
    static constexpr int kFatSectors = 5;
    static constexpr int kFatCount = 2;
    static constexpr int kRootEntries = 112;
    // 112 entries of 32 bytes are 3584 bytes, exactly 7 sectors. Another entry count has to fill
    // whole sectors too, or the root area comes out too short.
    static constexpr int kRootSectors = kRootEntries * 32 / kSectorSize;   // 7
    static constexpr int kFat1Sector = kReservedSectors;                  // 1
    static constexpr int kFat2Sector = kFat1Sector + kFatSectors;         // 6
    static constexpr int kRootSector = kFat2Sector + kFatSectors;         // 11
    static constexpr int kDataSector = kRootSector + kRootSectors;        // 18
    static constexpr int kFirstCluster = 2;
    static constexpr int kEntrySize = 32;
    static constexpr uint8_t kMedia = 0xF7;
    static constexpr uint8_t kAttrDir = 0x10;

    // Directory entry layout.
    static constexpr int kDirName = 0;
    static constexpr int kDirExt = 8;
    static constexpr int kDirAttr = 11;
    static constexpr int kDirTime = 22;
    static constexpr int kDirDate = 24;
    static constexpr int kDirCluster = 26;
    static constexpr int kDirSize = 28;

    bool Create(int sides, int sectorsPerTrack, int tracks);
    bool Fill(CDirectory* root, const char* label);
    bool BuildDirectory(uint8_t* area, CDirectory* dir, int ownCluster, int parentCluster, int areaBytes);
    bool WriteMsa(const char* path);

    const std::vector<uint8_t>& getImage() const { return image; }
    int getFreeClusters() const { return freeClusters; }
    // The index is not checked; valid clusters run from kFirstCluster to the end of fat.
    int fatEntry(int cluster) const { return fat[cluster]; }

private:
    // Cluster n starts at byte 7168 + n * 1024 (clusters count from 2).
    uint8_t* clusterData(int cluster)
    {
        // Cluster 2 must land on the first data sector: 7168 + 2 * 1024 = 9216 = 18 * 512.
        size_t base = (size_t)(kDataSector - kFirstCluster * kSectorsPerCluster) * kSectorSize;
        return &image[base + (size_t)cluster * kClusterSize];
    }
    bool takeClusters(int count, int& first);
    void packFat();

    int sides = 0;
    int tracks = 0;
    int sectorsPerTrack = 0;
    std::vector<uint8_t> image;
    int freeClusters = 0;
    // Only rises, as clusters are not given back; Create sets it to the start again.
    int nextFreeCluster = kFirstCluster;
    std::string label;
    std::vector<int> fat;   // -1 ends a chain
};
