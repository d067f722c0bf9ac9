#include "floppy/FloppySetup.h"

#include <cstdio>
#include <cstring>

#include "core/Debug.h"

namespace {
// Boot sector of a blank 720 KB disk: branch, serial, 512 bytes per sector, 2 sectors
// per cluster, 1 reserved sector, 2 FATs, 112 root entries, 1440 sectors, media
// 0xF9, 5 sectors per FAT, 9 sectors per track, 2 sides.
const unsigned char kBootStart[32] = {0xEB, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x82, 0x75,
                                      0x00, 0x02, 0x02, 0x01, 0x00, 0x02, 0x70, 0x00, 0xA0, 0x05, 0xF9,
                                      0x05, 0x00, 0x09, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
const unsigned char kBootEnd[3] = {0x00, 0x97, 0xC7};   // bytes 509..511
const int kSectors = 1440;
}

bool FloppySetup::newImage(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        Debug::out(LOG_ERROR, "FloppySetup::newImage - failed to open file %s", path.c_str());
        return false;
    }
    unsigned char sector[512];
    memset(sector, 0, sizeof(sector));
    memcpy(sector, kBootStart, sizeof(kBootStart));
    memcpy(sector + 509, kBootEnd, sizeof(kBootEnd));
    bool ok = fwrite(sector, 1, sizeof(sector), f) == sizeof(sector);
    memset(sector, 0, sizeof(sector));
    for (int i = 1; ok && i < kSectors; i++) {
        ok = fwrite(sector, 1, sizeof(sector), f) == sizeof(sector);
    }
    if (fclose(f) != 0) {
        ok = false;
    }
    if (!ok) {
        Debug::out(LOG_ERROR, "FloppySetup::newImage - failed to write file %s", path.c_str());
    }
    return ok;
}
