/*
 * Builds a boot disk image in RAM from three host files and serves sectors from it.
 * loadDataIntoBuffer puts the level 1 sector at 0, the level 2 sector at 1 and the driver from
 * sector 2 on, then patches the configuration block in sector 0. The patch needs the driver in
 * place, since it reads the program header and the sector count found by loadDriver. Each change
 * to sector 0 has to be followed by a new checksum. A read of sector 0 after a change of hard disk
 * interface repeats the whole load.
 */
#include "drives/TranslatedBootMedia.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "core/Debug.h"
#include "core/HwInfo.h"
#include "core/PathRoot.h"
#include "core/Utils.h"

const char* const TranslatedBootMedia::kLevel1Path = "/qv/app/configdrive/drivers/qv_dd.bs";
const char* const TranslatedBootMedia::kLevel2Path = "/qv/app/configdrive/drivers/qv_dd_l2.bs";
const char* const TranslatedBootMedia::kDriverPath = "/qv/app/configdrive/drivers/qv_dd.prg";

TranslatedBootMedia::TranslatedBootMedia() : hddIfaceAtLoad(hwInfo.hddIface.load())
{
    image = new uint8_t[kImageSize];
    memset(image, 0, kImageSize);
    if (loadDataIntoBuffer()) {
        loaded = true;
    }
}

TranslatedBootMedia::~TranslatedBootMedia()
{
    delete[] image;
}

// dst needs room for one sector. A file shorter than that fails, and may already have overwritten
// part of dst; bytes past the first sector of a longer file are ignored.
bool TranslatedBootMedia::loadBootSector(const std::string& path, int level, uint8_t* dst)
{
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) {
        Debug::out(LOG_ERROR, "TranslatedBootMedia - failed to open Level %d bootsector file: %s", level,
                   path.c_str());
        return false;
    }
    Debug::out(LOG_DEBUG, "TranslatedBootMedia - loaded Level %d bootsector file: %s", level, path.c_str());
    size_t got = fread(dst, 1, kSectorSize, f);
    fclose(f);
    if (got != kSectorSize) {
        Debug::out(LOG_ERROR, "TranslatedBootMedia - didn't read 512 bytes from Level %d bootsector file: %s", level,
                   path.c_str());
        return false;
    }
    return true;
}

bool TranslatedBootMedia::loadDriver(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) {
        Debug::out(LOG_ERROR, "TranslatedBootMedia - failed to open %s", path.c_str());
        return false;
    }
    // Refuse a driver that does not fit before touching the image.
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (off_t)kMaxDriverSize) {
        Debug::out(LOG_ERROR, "TranslatedBootMedia - %s is not a driver file of at most %u bytes, not loading it",
                   path.c_str(), kMaxDriverSize);
        fclose(f);
        return false;
    }

    // Each sector is cleared before it is filled, so the last one is zero-padded. A driver of 1300
    // bytes takes sectors 2, 3 and 4 and leaves sector at 5, a capacity of 2560 bytes.
    uint32_t sector = kBootSectors;
    while (sector < kImageSectors) {
        uint8_t* dst = image + sector * kSectorSize;
        memset(dst, 0, kSectorSize);
        size_t got = fread(dst, 1, kSectorSize, f);
        // A file that ends exactly on a sector border gets here with nothing read, and that sector
        // is not counted.
        if (got == 0) {
            break;
        }
        sector++;
        if (got < kSectorSize) {
            break;
        }
    }
    // The file may have grown since fstat: anything left over does not fit.
    bool fits = (sector < kImageSectors) || fgetc(f) == EOF;
    fclose(f);
    if (!fits) {
        Debug::out(LOG_ERROR, "TranslatedBootMedia - %s is larger than %u bytes, not loading it", path.c_str(),
                   kMaxDriverSize);
        return false;
    }

    // The capacity changes only after a complete load; a refused driver leaves the former values.
    capacitySectors = sector;
    capacityBytes = (int64_t)sector * kSectorSize;
    return true;
}

bool TranslatedBootMedia::loadDataIntoBuffer()
{
    if (!loadBootSector(PathRoot::apply(kLevel1Path), 1, image)) {
        return false;
    }
    // From here on sector 0 can be patched, even if one of the next two files fails. The interface
    // is noted now too, so readSectors does not repeat a failed load on each read of sector 0.
    haveBootSector = true;
    hddIfaceAtLoad = hwInfo.hddIface.load();
    if (!loadBootSector(PathRoot::apply(kLevel2Path), 2, image + kSectorSize)) {
        return false;
    }
    if (!loadDriver(PathRoot::apply(kDriverPath))) {
        return false;
    }
    updateBootsectorConfig();
    return true;
}

int TranslatedBootMedia::findConfigPosition()
{
    // The second 'X' may be the first byte of sector 1.
    for (uint32_t i = 0; i < kSectorSize; i++) {
        if (image[i] == 'X' && image[i + 1] == 'X') {
            return (int)i;
        }
    }
    return -1;
}

void TranslatedBootMedia::updateBootsectorConfig()
{
    const uint8_t* prg = image + kBootSectors * kSectorSize;
    uint32_t sum = Utils::getDword(prg + kPrgTextSize) + Utils::getDword(prg + kPrgDataSize) +
                   Utils::getDword(prg + kPrgBssSize);
    // Rounds the segment sum down to a full kB and adds 2 kB, so more than 1 kB stays spare: a sum
    // of 5000 gives 4096 + 2048 = 6144 bytes.
    uint32_t ram = (sum & ~0x3FFu) + 2048;

    int m = findConfigPosition();
    if (m < 0) {
        Debug::out(LOG_ERROR, "TranslatedBootMedia - didn't find the config position in bootsector.");
        return;
    }
    // Sector 0 is already in memory when this count is used, so it is left out. A full image of
    // 256 sectors gives 255, which still fits the byte.
    image[m + kCfgSectors] = (uint8_t)(capacitySectors - 1);
    Utils::storeDword(image + m + kCfgRam, ram);
    updateBootsectorChecksum();
    Debug::out(LOG_DEBUG, "TranslatedBootMedia - bootsector will read %d sectors, the driver will take %d kB of RAM.",
               image[m + kCfgSectors], (int)(ram / 1024));
    // The freshly read file has lost the bus ID, so the last one is written again.
    updateBootsectorConfigWithACSIid(lastBusId);
}

void TranslatedBootMedia::updateBootsectorConfigWithACSIid(uint8_t id)
{
    // Remembered before any check, so that an ID given before a successful load is not lost.
    lastBusId = id;
    if (!haveBootSector) {
        return;   // no file was read: the load has said why, and the next load writes the ID
    }
    int m = findConfigPosition();
    if (m < 0) {
        Debug::out(LOG_ERROR, "TranslatedBootMedia - didn't find the config position in bootsector.");
        return;
    }
    if (hwInfo.hddIface.load() == HDD_IFACE_ACSI) {
        image[m + kCfgBusId] = id;
        Debug::out(LOG_DEBUG,
                   "TranslatedBootMedia::updateBootsectorConfigWithACSIid() - hddIface is ACSI, bootsector ID set to: %d",
                   id);
    } else {
        // The offset of 8 tells the buses apart: ID 3 is stored as 3 for ACSI and as 11 for SCSI.
        image[m + kCfgBusId] = (uint8_t)(id + 8);
        Debug::out(LOG_DEBUG,
                   "TranslatedBootMedia::updateBootsectorConfigWithACSIid() - hddIface is SCSI, bootsector ID set to: %d",
                   (uint8_t)(id + 8));
    }
    updateBootsectorChecksum();
}

// The ST runs a boot sector only if its 256 big-endian words add up to 0x1234 modulo 65536. The
// last word makes up the difference: if the others sum to 0x2000, it becomes 0xF234.
void TranslatedBootMedia::updateBootsectorChecksum()
{
    uint16_t sum = 0;
    for (uint32_t i = 0; i < kSectorSize - 2; i += 2) {
        sum = (uint16_t)(sum + Utils::getWord(image + i));
    }
    Utils::storeWord(image + kSectorSize - 2, (uint16_t)(kBootChecksum - sum));
}

bool TranslatedBootMedia::readSectors(int64_t sectorNo, uint32_t count, uint8_t* data)
{
    if (!loaded || sectorNo < 0 || sectorNo >= capacitySectors) {
        return false;
    }
    // The boot ROM reads sector 0 first: a bus change since loading rewrites the bus ID.
    if (sectorNo == 0 && hwInfo.hddIface.load() != hddIfaceAtLoad) {
        loadDataIntoBuffer();
    }
    // Sectors past the end read as zeros. With a capacity of 10, a read of 4 sectors from sector 8
    // copies 2 and leaves 2 zeroed. The capacity is looked up after the reload above, which may
    // have changed it.
    memset(data, 0, (size_t)count * kSectorSize);
    int64_t avail = capacitySectors - sectorNo;
    int64_t n = (int64_t)count < avail ? (int64_t)count : avail;
    if (n > 0) {
        memcpy(data, image + sectorNo * kSectorSize, (size_t)n * kSectorSize);
    }
    return true;
}
