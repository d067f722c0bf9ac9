/*
 * Lays out a FAT12 disk in one memory block and saves it as an MSA file. Create must run first: it
 * sizes the image, writes the boot sector and sets up the cluster count. Fill then walks the tree
 * through BuildDirectory, which takes clusters from a rising counter and copies file data in. The
 * FAT is kept as plain integers meanwhile and packed into its 12-bit form only when WriteMsa runs,
 * so the image has no valid FAT before that.
 */
#include "floppy/CFloppy.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "core/Debug.h"
#include "floppy/CDirEntry.h"
#include "floppy/CDirectory.h"

namespace {
// Whatever is not overwritten later keeps this value, including the tail of a file's last cluster.
const uint8_t kFill = 0xE5;

// Boot sector fields (little-endian).
const int kBootBytesPerSector = 11;
// The fields at 13, 16 and 21 are single bytes; the others are words written with putLe16.
const int kBootSectorsPerCluster = 13;
const int kBootReserved = 14;
const int kBootFats = 16;
const int kBootRootEntries = 17;
const int kBootSectors = 19;
const int kBootMedia = 21;
const int kBootSectorsPerFat = 22;
const int kBootSectorsPerTrack = 24;
const int kBootSides = 26;
const int kBootHidden = 28;
const int kBootFillerStart = 30;
const int kBootFillerEnd = 60;

// MSA header: magic, sectors per track, sides - 1, first and last track (big-endian words).
const uint16_t kMsaMagic = 0x0E0F;

void putLe16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v)
{
    putLe16(p, (uint16_t)v);
    putLe16(p + 2, (uint16_t)(v >> 16));
}

bool putBe16(FILE* f, uint16_t v)
{
    uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    return fwrite(b, 1, 2, f) == 2;
}

void writeEntry(uint8_t* e, const char* name, const char* ext, bool isDir, uint16_t time, uint16_t date, int cluster,
                uint32_t size)
{
    memset(e, 0, CFloppy::kEntrySize);
    // Name and extension share one run of 11 blanks, so shorter ones come out padded.
    memset(e + CFloppy::kDirName, ' ', 11);
    memcpy(e + CFloppy::kDirName, name, strnlen(name, 8));
    memcpy(e + CFloppy::kDirExt, ext, strnlen(ext, 3));
    e[CFloppy::kDirAttr] = isDir ? CFloppy::kAttrDir : 0;
    putLe16(e + CFloppy::kDirTime, time);
    putLe16(e + CFloppy::kDirDate, date);
    putLe16(e + CFloppy::kDirCluster, (uint16_t)cluster);
    // The size field of a directory stays 0.
    if (!isDir) {
        putLe32(e + CFloppy::kDirSize, size);
    }
}

// Two host names can give the same 8.3 name; the later one gets a ~N tail.
void makeUnique(std::set<std::string>& used, char* name, const char* ext)
{
    auto key = [&](const char* n) { return std::string(n) + "." + ext; };
    if (used.insert(key(name)).second) {
        return;
    }
    for (int n = 1; n < 1000; n++) {
        char tail[8];
        int tailLen = snprintf(tail, sizeof(tail), "~%d", n);
        char candidate[9];
        // The tail replaces the end of a long name and extends a short one: "LONGNAME" becomes
        // "LONGNA~1" and "AB" becomes "AB~1".
        size_t keep = std::min(strnlen(name, 8), (size_t)(8 - tailLen));
        memcpy(candidate, name, keep);
        memcpy(candidate + keep, tail, (size_t)tailLen + 1);
        if (used.insert(key(candidate)).second) {
            memcpy(name, candidate, strlen(candidate) + 1);
            return;
        }
    }
}
}

bool CFloppy::Create(int sidesCount, int spt, int trackCount)
{
    sides = sidesCount;
    sectorsPerTrack = spt;
    tracks = trackCount;
    int sectors = sides * tracks * sectorsPerTrack;
    if (sectors <= kDataSector) {
        return false;
    }
    image.assign((size_t)sectors * kSectorSize, kFill);

    uint8_t* boot = image.data();
    boot[0] = 0xE9;
    boot[1] = 0x00;
    putLe16(boot + kBootBytesPerSector, kSectorSize);
    boot[kBootSectorsPerCluster] = kSectorsPerCluster;
    putLe16(boot + kBootReserved, kReservedSectors);
    boot[kBootFats] = kFatCount;
    putLe16(boot + kBootRootEntries, kRootEntries);
    putLe16(boot + kBootSectors, (uint16_t)sectors);
    boot[kBootMedia] = kMedia;
    putLe16(boot + kBootSectorsPerFat, kFatSectors);
    putLe16(boot + kBootSectorsPerTrack, (uint16_t)sectorsPerTrack);
    putLe16(boot + kBootSides, (uint16_t)sides);
    putLe16(boot + kBootHidden, 0);
    memset(boot + kBootFillerStart, 'N', kBootFillerEnd - kBootFillerStart);

    // The 720 KB disk has 1440 sectors, so (1440 - 18) / 2 = 711 clusters are free, numbered 2 to
    // 712.
    freeClusters = (sectors - kDataSector) / kSectorsPerCluster;
    nextFreeCluster = kFirstCluster;
    fat.assign((size_t)(kFirstCluster + freeClusters), 0);
    return true;
}

bool CFloppy::Fill(CDirectory* root, const char* volumeLabel)
{
    label = volumeLabel ? volumeLabel : "";
    // At most 111 entries pass, which leaves one of the 112 root entries zeroed.
    if (root->entries + 1 > kRootEntries) {
        Debug::out(LOG_ERROR, "CFloppy::Fill - ERROR: Too much files in root directory (%d > %d)\n", root->entries,
                   kRootEntries);
        return false;
    }
    // The root is a fixed area outside the clusters, so it gets cluster number 0 for itself and
    // for its parent.
    return BuildDirectory(&image[(size_t)kRootSector * kSectorSize], root, 0, 0, kRootSectors * kSectorSize);
}

// Takes a run of consecutive clusters and links them: 3 clusters from 5 on set fat[5] = 6, fat[6]
// = 7 and fat[7] = -1. BuildDirectory relies on the run being unbroken, since it treats it as one
// flat buffer. A request that does not fit changes nothing, and a count of 0 succeeds with first
// cluster 0.
bool CFloppy::takeClusters(int count, int& firstCluster)
{
    firstCluster = 0;
    if (count == 0) {
        return true;
    }
    if (count > freeClusters) {
        return false;
    }
    firstCluster = nextFreeCluster;
    for (int i = 0; i < count; i++) {
        int c = nextFreeCluster + i;
        fat[c] = (i == count - 1) ? -1 : c + 1;
    }
    nextFreeCluster += count;
    freeClusters -= count;
    return true;
}

// Fills one directory area and recurses into subfolders. area must hold areaBytes bytes; an
// ownCluster above 0 marks a subfolder, which starts with the "." and ".." entries. Below the
// root, ".." gets cluster 0.
bool CFloppy::BuildDirectory(uint8_t* area, CDirectory* dir, int ownCluster, int parentCluster, int areaBytes)
{
    memset(area, 0, (size_t)areaBytes);
    int slot = 0;
    if (ownCluster > 0) {
        writeEntry(area, ".", "", true, 0, 0, ownCluster, 0);
        writeEntry(area + kEntrySize, "..", "", true, 0, 0, parentCluster, 0);
        slot = 2;
    }
    std::set<std::string> used;
    for (CDirEntry* e = dir->first; e; e = e->next) {
        if ((slot + 1) * kEntrySize > areaBytes) {
            return false;   // cannot happen: areas are sized from the entry count
        }
        uint8_t* entry = area + slot * kEntrySize;
        slot++;
        makeUnique(used, e->name, e->ext);
        if (e->isDir) {
            // Rounds up with room for "." and "..": 1087 is 1023 + 2 * 32. With 30 entries the sum
            // is 2047 and gives 1 cluster, with 31 it is 2079 and gives 2. An empty folder still
            // gets one.
            int count = (e->subdir->entries * kEntrySize + 1087) / kClusterSize;
            int start = 0;
            if (!takeClusters(count, start)) {
                Debug::out(LOG_ERROR, "CFloppy::BuildDirectory: ERROR - No more space on the disk.");
                return false;
            }
            writeEntry(entry, e->name, e->ext, true, e->atariTime, e->atariDate, start, 0);
            if (!BuildDirectory(clusterData(start), e->subdir, start, ownCluster, count * kClusterSize)) {
                return false;
            }
        } else {
            // Rounds up to whole clusters: 1024 bytes take 1, 1025 take 2, and an empty file takes
            // none and keeps start 0.
            int count = (int)((e->size + kClusterSize - 1) / kClusterSize);
            int start = 0;
            if (!takeClusters(count, start)) {
                Debug::out(LOG_ERROR, "CFloppy::BuildDirectory - ERROR: No more space on the disk.");
                return false;
            }
            writeEntry(entry, e->name, e->ext, false, e->atariTime, e->atariDate, start, e->size);
            if (count > 0 && e->data) {
                memcpy(clusterData(start), e->data, e->size);
            }
        }
    }
    return true;
}

// 12-bit FAT entries; entries 0 and 1 carry the media byte, as FAT readers expect.
void CFloppy::packFat()
{
    uint8_t* fat1 = &image[(size_t)kFat1Sector * kSectorSize];
    memset(fat1, 0, (size_t)kFatSectors * kSectorSize);
    fat1[0] = kMedia;
    fat1[1] = 0xFF;
    fat1[2] = 0xFF;
    int count = (int)fat.size();
    // Two entries share three bytes, and starting at an even cluster puts each pair on a whole
    // byte offset. With fat[2] = 3 and fat[3] = -1, bytes 3 to 5 become 03 F0 FF; the masks turn
    // -1 into FFF, the end of a chain.
    for (int c = kFirstCluster; c < count; c += 2) {
        int a = fat[c];
        // With 713 entries the last one, 712, has no partner and is paired with 0.
        int b = (c + 1 < count) ? fat[c + 1] : 0;
        uint8_t* p = fat1 + c * 3 / 2;
        p[0] = (uint8_t)(a & 0xFF);
        p[1] = (uint8_t)(((b & 0xF) << 4) | ((a >> 8) & 0xF));
        p[2] = (uint8_t)((b >> 4) & 0xFF);
    }
    memcpy(&image[(size_t)kFat2Sector * kSectorSize], fat1, (size_t)kFatSectors * kSectorSize);
}

bool CFloppy::WriteMsa(const char* path)
{
    FILE* f = fopen(path, "wbe");
    if (!f) {
        Debug::out(LOG_ERROR, "CFloppy::WriteMsa - failed to create %s", path);
        return false;
    }
    packFat();
    bool ok = putBe16(f, kMsaMagic) && putBe16(f, (uint16_t)sectorsPerTrack) && putBe16(f, (uint16_t)(sides - 1)) &&
              putBe16(f, 0) && putBe16(f, (uint16_t)(tracks - 1));
    size_t trackBytes = (size_t)sectorsPerTrack * kSectorSize;
    for (int t = 0; ok && t < tracks; t++) {
        for (int s = 0; ok && s < sides; s++) {
            // Tracks are stored side by side: track 1, side 0 of a two-sided disk is the third
            // block, at 2 * 4608 bytes.
            const uint8_t* data = &image[(size_t)(t * sides + s) * trackBytes];
            // A length word equal to the full track size marks the track as uncompressed.
            ok = putBe16(f, (uint16_t)trackBytes) && fwrite(data, 1, trackBytes, f) == trackBytes;
        }
    }
    // Buffered data may reach the disk only here, so a failing fclose counts as a failed write. A
    // partial file is removed below.
    if (fclose(f) != 0) {
        ok = false;
    }
    if (!ok) {
        Debug::out(LOG_ERROR, "CFloppy::WriteMsa - failed to write %s", path);
        remove(path);
    }
    return ok;
}
