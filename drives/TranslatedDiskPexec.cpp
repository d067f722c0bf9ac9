// The Pexec RAM disk of the translated drive: the ST starts a program by
// reading it from a small FAT16 image built here, not through GEMDOS calls.
#include "drives/TranslatedDisk.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "core/AcsiDataTrans.h"
#include "core/Debug.h"
#include "core/Utils.h"
#include "drives/FilenameShortener.h"

using namespace pexecimage;

// Sub-command (CDB byte 5) -> handler. Other values answer TRAN_STATUS_NOT_HANDLED.
struct PexecSubCommandTable {
    // Pairs a sub-command byte with the member function that serves it; the handler receives the
    // whole command, as the sector handlers read their arguments from it.
    struct Row {
        uint8_t subCommand;
        void (TranslatedDisk::*handler)(uint8_t*);
    };
    static const Row rows[];
};

// onPexec searches these rows from the top and runs the first match, so a new sub-command needs
// just a row here and a handler.
const PexecSubCommandTable::Row PexecSubCommandTable::rows[] = {
    {PEXEC_CREATE_IMAGE, &TranslatedDisk::onPexec_createImage},
    {PEXEC_GET_BPB, &TranslatedDisk::onPexec_getBpb},
    {PEXEC_READ_SECTOR, &TranslatedDisk::onPexec_readSector},
    {PEXEC_WRITE_SECTOR, &TranslatedDisk::onPexec_writeSector},
};

namespace {

const int kPathOffset = 2;   // after the mode word
const uint32_t kImageBytes = (uint32_t)PEXEC_DRIVE_SIZE_SECTORS * kSectorSize;
// Size of one FAT, used to copy the finished first FAT over the second.
const uint32_t kFatBytes = (uint32_t)PEXEC_FAT_SECTORS_NEEDED * kSectorSize;
// Everything ahead of the program data. createImage clears this range after the program has been
// loaded, so kDataSector must not lie inside it.
const uint32_t kHeadBytes = (uint32_t)kRootDirSector * kSectorSize + kSectorSize;   // sectors 0-84

// The first nine words are the TOS BIOS parameter block in its own order.
const uint16_t kBpbWords[] = {
    (uint16_t)kSectorSize,        // bytes per sector
    1,                            // sectors per cluster
    (uint16_t)kSectorSize,        // bytes per cluster
    1,                            // root directory sectors
    PEXEC_FAT_SECTORS_NEEDED,     // sectors per FAT
    kFat2Sector,                  // first sector of the second FAT
    kDataSector,                  // first data sector
    PEXEC_DRIVE_SIZE_SECTORS,     // clusters
    1,                            // flags: 16-bit FAT
};

// FAT structures are little-endian whatever the host's byte order: 0x1234 is stored as 34 12.
void putLe16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Low word first, so 0x00012345 becomes 45 23 01 00.
void putLe32(uint8_t* p, uint32_t v)
{
    putLe16(p, (uint16_t)v);
    putLe16(p + 2, (uint16_t)(v >> 16));
}

// Sector range of a read or write; false when it leaves the image or the buffers.
bool sectorRangeFits(uint32_t start, uint32_t count)
{
    // Both values come from 16-bit words, so the 32-bit sum is at most 131070 and cannot wrap
    // around. A count of 0 passes as long as start is not beyond the end of the image.
    return start + count <= PEXEC_DRIVE_SIZE_SECTORS && count <= kMaxSectorsPerTransfer;
}

}   // namespace

void TranslatedDisk::onPexec(uint8_t* cmd)
{
    for (const PexecSubCommandTable::Row& row : PexecSubCommandTable::rows) {
        if (row.subCommand == cmd[5]) {
            (this->*(row.handler))(cmd);
            return;
        }
    }
    dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
}

// Finds the program on the host, remembers its names and drive for onPexec_getBpb and has
// createImage put it into the RAM image. The ST must call this before it reads sectors, and call
// it again after a wait-for-mount answer, since nothing is built in that case. Each way out sets
// exactly one status.
void TranslatedDisk::onPexec_createImage(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onPexec_createImage() - failed to receive data...")) {
        return;
    }
    uint16_t mode = Utils::getWord(dataBuffer);
    char* atariPath = (char*)dataBuffer + kPathOffset;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_createImage() - mode: %04x, path: %s", mode, atariPath);

    std::string fullAtariPath, hostPath;
    int driveIndex = -1, zipLevel = 0;
    uint8_t res = translateFromSt(atariPath, fullAtariPath, driveIndex, hostPath, zipLevel);
    // translateFromSt can leave a valid index behind when it fails, for example for a path leading
    // out of the drive, so the index is dropped here. A pending mount keeps it, because the drive
    // is already known.
    if (res != E_OK && res != TRAN_STATUS_WAIT_FOR_MOUNT) {
        driveIndex = -1;
    }

    pexecDriveIndex = driveIndex;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_createImage() - will fake raw drive %c:", driveLetter(driveIndex));
    if (driveIndex >= 0 && driveIndex < kDriveCount) {
        // Raised before the checks below, so it is also set when the call ends with a wait or a
        // missing file.
        drives[driveIndex].mediaChanged = true;
    } else {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_createImage() - drive %c: seems to be invalid!",
                   driveLetter(driveIndex));
    }

    if (res == TRAN_STATUS_WAIT_FOR_MOUNT) {
        Debug::out(LOG_DEBUG,
                   "TranslatedDisk::onPexec_createImage() -- waiting for mount, call this function again to succeed later.");
        dataTrans->setStatus(res);
        return;
    }
    if (res != E_OK) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_createImage() - %s - createFullAtariPath failed", atariPath);
        dataTrans->setStatus(res);
        return;
    }

    // Only a regular file: opening a pipe would stall the core thread, and a
    // folder or device node is no program.
    struct stat st;
    if (!hostPathExists(hostPath) || stat(hostPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Debug::out(LOG_DEBUG,
                   "TranslatedDisk::onPexec_createImage() - %s - fopen mode is just read, but the file does not exist, "
                   "failed!",
                   atariPath);
        dataTrans->setStatus(EFILNF);
        return;
    }

    std::string dir, filename;
    Utils::splitFilenameFromPath(fullAtariPath, dir, filename);
    // A trailing slash is cut off, but a lone "/" stays, as it is the root folder: "/AUTO/"
    // becomes "\\AUTO" and "/" becomes "\\".
    if (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    pathSeparatorHostToAtari(dir);
    pexecPrgPath = dir;
    pexecPrgFilename = filename;
    pexecFakeRootPath = "X:\\";
    // The X only holds the place for the drive letter. The image has nothing but a root directory,
    // so a program in "\\AUTO" on C: is presented as "C:\\" plus its file name.
    pexecFakeRootPath[0] = driveLetter(pexecDriveIndex);
    pexecFakeRootPath += pexecPrgFilename;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_createImage() - pexecPrgPath: %s, pexecFakeRootPath: %s",
               pexecPrgPath.c_str(), pexecFakeRootPath.c_str());

    // The 'e' asks the C library for close-on-exec, so processes started by this program do not
    // inherit the file.
    FILE* f = fopen(hostPath.c_str(), "rbe");
    if (!f) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_createImage() - %s - fopen failed!", atariPath);
        dataTrans->setStatus(EACCDN);
        return;
    }

    // Without the file's times the entry carries 1980-01-01 00:00.
    uint16_t atariTime = 0;
    // FAT date layout: day 1 in the low five bits, month 1 from bit 5, and year 0, counted from
    // 1980, above them; together 33.
    uint16_t atariDate = (1 << 5) | 1;
    struct tm local;
    // Asks the open file rather than the path, so the times belong to the very file being read. A
    // failure is not fatal, as the defaults above remain.
    if (fstat(fileno(f), &st) != 0) {
        Debug::out(LOG_ERROR, "TranslatedDisk::onPexec_createImage -- stat() failed, errno %d", errno);
    } else if (localtime_r(&st.st_mtime, &local)) {
        atariTime = Utils::fileTimeToAtariTime(&local);
        atariDate = Utils::fileTimeToAtariDate(&local);
    }

    // Stays -1 if the seek fails, which the next test catches together with an ftello() error.
    off_t size = -1;
    if (fseeko(f, 0, SEEK_END) == 0) {
        size = ftello(f);
    }
    // The rewind matters because createImage reads from the current position.
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0) {
        fclose(f);
        Debug::out(LOG_ERROR, "TranslatedDisk::onPexec_createImage() - %s - cannot find the file size", atariPath);
        dataTrans->setStatus(EINTRN);
        return;
    }
    // Compared as off_t before the size is narrowed to 32 bits; a file of over 4 GB would
    // otherwise wrap to a small number and pass.
    if (size > (off_t)kMaxProgramSize) {
        fclose(f);
        Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_createImage() - the file is too big to fit in our image!");
        dataTrans->setStatus(EINTRN);
        return;
    }

    // createImage reads from f but does not close it; the file stays owned by this method.
    bool built = createImage(fullAtariPath, f, (uint32_t)size, atariTime, atariDate);
    fclose(f);
    dataTrans->setStatus(built ? E_OK : EINTRN);
}

// Lays out the image around a single program: data area, root directory entry, FAT chain, copy of
// the FAT. The caller must have set pexecPrgFilename and checked that the size is within
// kMaxProgramSize, because neither is tested here.
bool TranslatedDisk::createImage(const std::string& fullAtariPath, FILE* f, uint32_t fileSizeBytes,
                                 uint16_t atariTime, uint16_t atariDate)
{
    // Rounds up to whole sectors: two full sectors plus one byte need 3, exactly two full sectors
    // need 2.
    uint32_t fileSizeSectors = fileSizeBytes / kSectorSize + (fileSizeBytes % kSectorSize ? 1 : 0);
    Debug::out(LOG_DEBUG, "TranslatedDisk::createImage() - fullAtariPath: %s, fileSizeBytes: %d, fileSizeSectors: %d",
               fullAtariPath.c_str(), (int)fileSizeBytes, (int)fileSizeSectors);

    // The program first: a file that cannot be read whole leaves no image that
    // claims to hold it.
    uint8_t* data = pexecImage + (size_t)kDataSector * kSectorSize;
    if (fileSizeBytes > 0 && fread(data, 1, fileSizeBytes, f) != fileSizeBytes) {
        Debug::out(LOG_ERROR, "TranslatedDisk::createImage() - %s - reading the file failed", fullAtariPath.c_str());
        // The failed read may have overwritten part of the previous program, so its directory
        // entry and chains are wiped too.
        memset(pexecImage, 0, kHeadBytes);
        return false;
    }

    // Removes the last program's entry and chain. Without this, a shorter program would leave
    // clusters of a longer one marked as in use.
    memset(pexecImage, 0, kHeadBytes);

    // Eight name characters, the dot, three for the extension and the terminating zero.
    char padded[13];
    FilenameShortener::extendWithSpaces(pexecPrgFilename.c_str(), padded);
    // Short names on FAT are upper case; TOS compares against upper case, so a
    // program the ST named in lower case must not stay that way here.
    char name11[11];
    // The dot at index 8 is left out, as a directory entry stores 8 + 3 characters without it:
    // "game.prg" ends up as "GAME    PRG".
    memcpy(name11, padded, 8);
    memcpy(name11 + 8, padded + 9, 3);
    for (char& c : name11) {
        // The cast is needed because toupper() is undefined for negative values, which a plain
        // char may hold.
        c = (char)toupper((unsigned char)c);
    }
    uint8_t* rootDir = pexecImage + (size_t)kRootDirSector * kSectorSize;
    storeDirEntry(rootDir, name11, false, atariTime, atariDate, kFirstCluster, fileSizeBytes);
    Debug::out(LOG_DEBUG,
               "TranslatedDisk::createImage() - storing PRG as DIR ENTRY to root: %s on curSectorAbs: %d, curSectorRel: %d",
               pexecPrgFilename.c_str(), kRootDirSector, 1);

    prgSectorStart = kFirstCluster;
    // One sector makes one cluster, so the sector count can be used for cluster numbers: 3 sectors
    // end at kFirstCluster + 2.
    prgSectorEnd = (uint16_t)(kFirstCluster + fileSizeSectors - 1);
    Debug::out(LOG_DEBUG,
               "TranslatedDisk::createImage() - storing PRG on relative sectors %d - %d (absolute starting sector: %d)",
               prgSectorStart, prgSectorEnd, kDataSector);

    uint8_t* fat1 = pexecImage + (size_t)kFat1Sector * kSectorSize;
    storeFatChain(fat1, prgSectorStart, prgSectorEnd);
    // Copied once the chain is complete, so that both FATs agree.
    memcpy(pexecImage + (size_t)kFat2Sector * kSectorSize, fat1, kFatBytes);
    return true;
}

// Links the clusters in ascending order. For 2 to 4, entry 2 holds 3, entry 3 holds 4 and entry 4
// holds the end mark. With first and last equal the loop does nothing and the one entry gets the
// end mark.
void TranslatedDisk::storeFatChain(uint8_t* fat, uint16_t firstCluster, uint16_t lastCluster)
{
    Debug::out(LOG_DEBUG, "TranslatedDisk::storeFatChain() - storing chain %d .. %d", firstCluster, lastCluster);
    if (firstCluster > kLastFatEntry) {
        firstCluster = kLastFatEntry;
    }
    // Keeps the writes below within the FAT, as the cluster number is used directly as an index.
    if (lastCluster > kLastFatEntry) {
        lastCluster = kLastFatEntry;
    }
    for (uint32_t n = firstCluster; n < lastCluster; n++) {
        putLe16(fat + n * 2, (uint16_t)(n + 1));
    }
    putLe16(fat + (size_t)lastCluster * 2, kEndOfChain);
}

// name11 is exactly 11 bytes, padded with spaces and without a terminating zero.
void TranslatedDisk::storeDirEntry(uint8_t* entry, const char* name11, bool isDir, uint16_t atariTime,
                                   uint16_t atariDate, uint16_t firstCluster, uint32_t size)
{
    // Fields not set below read as zero instead of keeping old bytes.
    memset(entry, 0, kDirEntrySize);
    memcpy(entry + kDirName, name11, 11);
    // 0x10 is the FAT attribute bit for a folder.
    entry[kDirAttributes] = isDir ? 0x10 : 0x00;
    putLe16(entry + kDirTime, atariTime);
    putLe16(entry + kDirDate, atariDate);
    putLe16(entry + kDirFirstCluster, firstCluster);
    putLe32(entry + kDirSize, size);
}

// Also the answer of BIOS Getbpb for every translated drive.
void TranslatedDisk::onPexec_getBpb(uint8_t*)
{
    Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_getBpb() - PEXEC_FAT_SECTORS_NEEDED: %d, PEXEC_DRIVE_SIZE_SECTORS: %d",
               PEXEC_FAT_SECTORS_NEEDED, PEXEC_DRIVE_SIZE_SECTORS);
    for (uint16_t word : kBpbWords) {
        dataTrans->addDataWord(word);
    }
    // Follows the 18 bytes of parameter words. An index of -1, left by a failed
    // onPexec_createImage, goes out as 255.
    dataTrans->addDataByte((uint8_t)pexecDriveIndex);
    // From here on each item sits at a fixed offset of the reply, filled up by padding.
    dataTrans->padDataToCount(kBpbQuote);
    dataTrans->addDataByte('"');
    dataTrans->addDataByte(0);
    // Each text keeps to its field, so the next one stays where the ST looks for it.
    dataTrans->padDataToCount(kBpbFilename);
    dataTrans->addDataCString(pexecPrgFilename.substr(0, kBpbMaxText).c_str(), false);
    dataTrans->padDataToCount(kBpbFakeRootPath);
    dataTrans->addDataCString(pexecFakeRootPath.substr(0, kBpbMaxText).c_str(), true);
    dataTrans->setStatus(E_OK);
    dataTrans->dumpDataOnce();
}

// The start sector and the count are words at bytes 6 and 8 of the command. Data comes from the
// RAM image, so changes to the host file after the image was built are not seen.
void TranslatedDisk::onPexec_readSector(uint8_t* cmd)
{
    uint32_t start = Utils::getWord(cmd + 6);
    uint32_t count = Utils::getWord(cmd + 8);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_readSector() - startingSector: %d, sectorCount: %d", (int)start,
               (int)count);
    if (!sectorRangeFits(start, count)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_readSector() - out of range!");
        dataTrans->setStatus(EINTRN);
        return;
    }
    dataTrans->addDataBfr(pexecImage + (size_t)start * kSectorSize, (int)(count * kSectorSize), false);
    dataTrans->setStatus(E_OK);
}

// Changes the RAM image and nothing on the host; the next createImage that gets as far as clearing
// the head discards writes to the directory and the FATs.
void TranslatedDisk::onPexec_writeSector(uint8_t* cmd)
{
    uint32_t start = Utils::getWord(cmd + 6);
    uint32_t count = Utils::getWord(cmd + 8);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_writeSector() - startingSector: %d, sectorCount: %d", (int)start,
               (int)count);
    // Must come before the transfer: the count limit also keeps the received data within
    // dataBuffer.
    if (!sectorRangeFits(start, count)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_writeSector() - out of range!");
        dataTrans->setStatus(EINTRN);
        return;
    }
    uint32_t bytes = count * kSectorSize;
    // Received into dataBuffer first, so a transfer that breaks off leaves the image as it was.
    if (!dataTrans->recvData(dataBuffer, bytes)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onPexec_writeSector() - failed to receive data...");
        dataTrans->setStatus(EINTRN);
        return;
    }
    memcpy(pexecImage + (size_t)start * kSectorSize, dataBuffer, bytes);
    dataTrans->setStatus(E_OK);
}
