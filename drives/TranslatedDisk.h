#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/types.h>

#include "core/AcsiModule.h"
#include "core/ISettingsUser.h"
#include "drives/DirTranslator.h"
#include "drives/FindStorage.h"

class AcsiDataTrans;
class DateAcsiCommand;
class DateService;
class ScreencastAcsiCommand;
class ScreencastService;
class SettingsReloadRegistry;
struct AcsiIdInfo;

// Module-3 function codes (CDB byte 4).
enum TranslatedDiskCommand : uint8_t {
    TRAN_CMD_IDENTIFY = 0x00,
    TRAN_CMD_GETDATETIME = 0x01,
    TRAN_CMD_SENDSCREENCAST = 0x02,
    TRAN_CMD_SCREENCASTPALETTE = 0x03,
    TRAN_CMD_SCREENSHOT_CONFIG = 0x04,
    GEMDOS_Dsetdrv = 0x0E,
    GEMDOS_Dgetdrv = 0x19,
    GEMDOS_Fsetdta = 0x1A,
    GEMDOS_Tgetdate = 0x2A,
    GEMDOS_Tsetdate = 0x2B,
    GEMDOS_Tgettime = 0x2C,
    GEMDOS_Tsettime = 0x2D,
    GEMDOS_Fgetdta = 0x2F,
    GEMDOS_Dfree = 0x36,
    GEMDOS_Dcreate = 0x39,
    GEMDOS_Ddelete = 0x3A,
    GEMDOS_Dsetpath = 0x3B,
    GEMDOS_Fcreate = 0x3C,
    GEMDOS_Fopen = 0x3D,
    GEMDOS_Fclose = 0x3E,
    GEMDOS_Fread = 0x3F,
    GEMDOS_Fwrite = 0x40,
    GEMDOS_Fdelete = 0x41,
    GEMDOS_Fseek = 0x42,
    GEMDOS_Fattrib = 0x43,
    GEMDOS_Dgetpath = 0x47,
    GEMDOS_Pexec = 0x4B,
    GEMDOS_Fsfirst = 0x4E,
    GEMDOS_Fsnext = 0x4F,
    GEMDOS_Frename = 0x56,
    GEMDOS_Fdatime = 0x57,
    GD_CUSTOM_initialize = 0x60,
    GD_CUSTOM_getConfig = 0x61,
    GD_CUSTOM_ftell = 0x62,
    GD_CUSTOM_getRWdataCnt = 0x63,
    GD_CUSTOM_Fsnext_last = 0x64,
    GD_CUSTOM_getBytesToEOF = 0x65,
    BIOS_Drvmap = 0x70,
    BIOS_Mediach = 0x71,
    BIOS_Getbpb = 0x72,
    GD_CUSTOM_getMounts = 0x80,
    GD_CUSTOM_unmountDrive = 0x81,
    ST_LOG_TEXT = 0x85,
    ST_LOG_HTTP = 0x86,
    TEST_READ = 0x90,
    TEST_WRITE = 0x91,
    GD_CUSTOM_getAcsiIds = 0x92,
    GD_CUSTOM_setAcsiIds = 0x93,
};

// Status bytes: GEMDOS/BIOS error codes as unsigned bytes, plus the device's own.
enum TranslatedDiskStatus : uint8_t {
    E_OK = 0x00,
    TRAN_STATUS_PARTIAL = 0x01,          // Fread/Fwrite moved a different count than asked
    TRAN_STATUS_WAIT_FOR_MOUNT = 0x7E,   // the ST repeats the call later
    TRAN_STATUS_NOT_HANDLED = 0x7F,      // the ST driver passes the call on to TOS
    EINTRN = 0xBF,                       // -65 internal error
    ENMFIL = 0xCF,                       // -49 no more files
    EIHNDL = 0xDB,                       // -37 invalid handle
    EACCDN = 0xDC,                       // -36 access denied
    ENHNDL = 0xDD,                       // -35 no more handles
    EPTHNF = 0xDE,                       // -34 path not found
    EFILNF = 0xDF,                       // -33 file not found
    EINVFN = 0xE0,                       // -32 invalid function
    E_CRC = 0xFC,                        // BIOS -4: test data did not match
    EDRVNR = 0xFE,                       // BIOS -2: drive index out of range
};

// The Pexec RAM disk: a FAT16 image with the one program in its root directory,
// which the ST reads as a raw disk. One sector per cluster, values little-endian.
namespace pexecimage {
const uint32_t kSectorSize = 512;
const uint16_t PEXEC_DRIVE_SIZE_SECTORS = 10240;
const uint16_t PEXEC_FAT_SECTORS_NEEDED = 40;
const uint16_t kFat1Sector = 4;
const uint16_t kFat2Sector = kFat1Sector + PEXEC_FAT_SECTORS_NEEDED;   // 44
const uint16_t kRootDirSector = kFat2Sector + PEXEC_FAT_SECTORS_NEEDED;   // 84, one sector
const uint16_t kDataSector = kRootDirSector + 1;                         // 85: cluster 2
const uint16_t kFirstCluster = 2;
const uint16_t kLastFatEntry = PEXEC_DRIVE_SIZE_SECTORS - 1;
const uint16_t kEndOfChain = 0xFFFF;
const uint32_t kMaxProgramSectors = 10150;
const uint32_t kMaxProgramSize = kMaxProgramSectors * kSectorSize;   // 5,196,800
// One read or write moves its sectors through the 1 MB transfer buffers.
const uint32_t kMaxSectorsPerTransfer = 2048;

// Directory entry (32 bytes).
const int kDirEntrySize = 32;
const int kDirName = 0;   // 8 + 3 characters, space padded
const int kDirAttributes = 11;
const int kDirTime = 22;
const int kDirDate = 24;
const int kDirFirstCluster = 26;
const int kDirSize = 28;

// Parameter block reply (big-endian): nine BPB words first, then these.
const int kBpbDriveIndex = 18;
const int kBpbQuote = 32;
const int kBpbFilename = 256;
const int kBpbFakeRootPath = 384;
const int kBpbMaxText = 127;   // characters of each text field
}   // namespace pexecimage

// Sub-commands of GEMDOS_Pexec (CDB byte 5).
enum PexecSubCommand : uint8_t {
    PEXEC_CREATE_IMAGE = 0,   // receives 512 bytes: mode (BE16), path
    PEXEC_GET_BPB = 1,
    PEXEC_READ_SECTOR = 2,    // CDB 6-7 starting sector, 8-9 sector count (BE16)
    PEXEC_WRITE_SECTOR = 3,   // the same; receives count x 512 bytes
};

enum TranslatedDriveType { TRANSLATED_DRIVE_USB = 0, TRANSLATED_DRIVE_SHARED = 1, TRANSLATED_DRIVE_CONFIG = 2 };

struct TranslatedDrive {
    bool enabled = false;
    bool mediaChanged = false;
    std::string devicePath;
    std::string hostRootPath;
    std::string label;
    std::string currentAtariPath = "/";
    int translatedType = TRANSLATED_DRIVE_USB;
    DirTranslator dirTranslator;
};

struct TranslatedFile {
    FILE* hostFile = nullptr;
    uint8_t atariHandle = 0xDB;
    std::string hostPath;
    uint32_t lastDataCount = 0;
    bool written = false;    // data from the ST not yet flushed by Fclose
    int lastOp = 0;          // stdio needs a seek between reading and writing
};

// A folder that the mount thread unpacks one ZIP file into.
struct ZipDirEntry {
    std::string zipFilePath;       // empty: the slot holds no ZIP file
    std::string mountDir;          // /tmp/zipdir0 .. /tmp/zipdir4
    uint32_t lastAccessTime = 0;   // monotonic ms of the last path served through it
    int mountActionId = 0;
    bool isMounted = false;        // the unpack has been seen done
};

// A request for the mount thread, handed on through the core's MountQueue
// (see TranslatedDisk::queueMountRequest).
struct TranslatedMountRequest {
    enum Action { MOUNT_SHARE, UMOUNT };
    Action action = MOUNT_SHARE;
    std::string host;
    std::string hostDir;
    bool nfsNotSamba = false;
    std::string userName;
    std::string password;
    std::string mountDir;
};

// Keeps every host path inside its drive's root.
void removeDoubleDots(std::string& path);

// The translated drive: GEMDOS and BIOS calls of the ST on Linux folders.
class TranslatedDisk : public IAcsiModule, public ISettingsUser {
public:
    static constexpr int kDriveCount = 16;
    static constexpr int kFileSlots = 40;
    static constexpr int kFindStorageSlots = 32;
    static constexpr uint32_t kDataBufferSize = 1048576;
    static constexpr uint32_t kMaxTransfer = 130048;   // 254 sectors
    static constexpr uint8_t kFreeHandle = 0xDB;
    static constexpr int kZipDirCount = 5;
    static constexpr int kMaxZipDirNesting = 3;

    static TranslatedDisk* createInstance(AcsiDataTrans* dataTrans, DateService* dateService,
                                          ScreencastService* screencastService);
    static TranslatedDisk* getInstance();
    static void deleteInstance();
    static void mutexLock();
    static void mutexUnlock();

    ~TranslatedDisk() override;

    void setSettingsReloadRegistry(SettingsReloadRegistry* registry) { reloadRegistry = registry; }
    // Where lines 7-9 of the front display go, when the assembly has one; called with the mutex held.
    void setDisplayLineHook(std::function<void(int line, const char* text)> hook) { displayLineHook = hook; }
    void raisePendingReload();

    void processCommand(uint8_t* command) override;
    void setNextCommandIsRetry(bool isRetry) override { commandIsRetry = isRetry; }
    static pthread_mutex_t* mutex() { return &mtxTranslatedDisk; }
    static const char* functionCodeToName(uint8_t code);

    // Settings.
    void loadSettings();
    void reloadSettings(int type) override;

    // Drive table (TranslatedDisk.cpp).
    bool attachToHostPath(const std::string& hostRootPath, int translatedType, const std::string& devicePath);
    void detachFromHostPath(int index);
    void detachAll();
    void detachAllUsbMedia();
    void detachByHostPath(const std::string& hostRootPath);
    void mountAndAttachSharedDrive();
    void attachConfigDrive();
    bool isAlreadyAttached(const std::string& hostRootPath) const;
    uint16_t getDrivesBitmap() const;
    bool isDriveIndexReadOnly(int index) const;
    bool driveIsEnabled(int index) const;
    void driveGetReport(int index, std::string& report) const;
    const char* hostRootPathIfEnabled(int index) const;
    bool getPathToUsbDriveOrSharedDrive(std::string& path) const;
    void updateFrontDisplay();
    void closeAllFiles();
    void closeFileByIndex(int index);

    // Path translation (TranslatedDiskPaths.cpp).
    bool createFullAtariPathAndFullHostPath(const std::string& atariPath, std::string& fullAtariPath, int& driveIndex,
                                            std::string& hostPath, bool& waitingForMount, int& zipDirNestingLevel);
    bool createFullAtariPath(std::string& atariPath, std::string& fullAtariPath, int& driveIndex);
    bool createFullHostPath(const std::string& fullAtariPath, int driveIndex, std::string& hostPath,
                            bool& waitingForMount, int& zipDirNestingLevel);
    int createHostPath(char letter) const;
    static void pathSeparatorAtariToHost(std::string& path);
    static void pathSeparatorHostToAtari(std::string& path);
    static bool hostPathExists(const std::string& hostPath);
    bool isRootDir(std::string& hostPath) const;
    void replaceNonAllowedCharacters(char* name) const;
    static bool containsWildcards(const char* text);
    static bool startsWith(const std::string& text, const std::string& prefix);

    // Read-only views for the status report, the display and tests.
    const TranslatedDrive& drive(int index) const { return drives[index]; }
    uint8_t getCurrentDriveIndex() const { return currentDriveIndex; }
    int getFirstDriveIndex() const { return firstDriveIndex; }
    int getSharedDriveIndex() const { return sharedDriveIndex; }
    int getConfigDriveIndex() const { return configDriveIndex; }
    bool getUseZipDir() const { return useZipDir; }
    const std::string& frontDisplayLine(int line) const { return frontDisplay[line - 7]; }
    const TranslatedMountRequest& lastMountRequest() const { return lastMount; }
    int mountRequestCount() const { return mountRequests; }
    const ZipDirEntry& zipDir(int index) const { return zipDirs[index]; }
    int openFileCount() const;

private:
    TranslatedDisk(AcsiDataTrans* dataTrans, DateService* dateService, ScreencastService* screencastService);
    TranslatedDisk(const TranslatedDisk&) = delete;
    TranslatedDisk& operator=(const TranslatedDisk&) = delete;

    friend struct TranslatedDiskCommandTable;
    friend struct PexecSubCommandTable;

    // Used by the handlers of every family.
    static constexpr uint32_t kParamBlockSize = 512;   // the parameter block a call sends first
    static char driveLetter(int index) { return (char)('A' + index); }

    // Protocol, settings and drive table (TranslatedDisk.cpp).
    void attachAtIndex(int index, const std::string& hostRootPath, int translatedType, const std::string& devicePath);
    void queueMountRequest(const TranslatedMountRequest& request);
    void showFrontDisplayLine(int line, const std::string& text);
    void initAsciiTranslationTable();
    static void takeScreenshotRequest(uint8_t& vblEnabled, uint8_t& doScreenShot);
    void onIdentify(uint8_t* cmd);
    void onScreenShotConfig(uint8_t* cmd);
    void onInitialize(uint8_t* cmd);
    void onGetConfig(uint8_t* cmd);
    void onGetMounts(uint8_t* cmd);
    void onUnmountDrive(uint8_t* cmd);
    void onStLog(uint8_t* cmd);
    void onStHttp(uint8_t* cmd);
    void onGetDateTime(uint8_t* cmd);
    void onScreencast(uint8_t* cmd);
    void onTestRead(uint8_t* cmd);
    void onTestWrite(uint8_t* cmd);
    void onGetACSIids(uint8_t* cmd);
    void onSetACSIids(uint8_t* cmd);
    static int findIdWithDevType(int devType, const uint8_t* acsiIdDevType);

    // Path translation (TranslatedDiskPaths.cpp).
    bool pathStaysInsideRoot(const std::string& hostRoot, const std::string& hostPath) const;
    uint8_t translateFromSt(char* atariPath, std::string& fullAtariPath, int& driveIndex, std::string& hostPath,
                            int& zipDirNestingLevel);
    // The path preamble of the handlers: what one translated path came to, and
    // the handler's own log lines for its outcomes (null where it has none).
    struct StPath {
        std::string fullAtariPath;
        std::string hostPath;
        int driveIndex = -1;
        int zipDirNestingLevel = 0;
    };
    struct PreambleLogs {
        const char* notHandled;     // one %s: the Atari path
        const char* waitForMount;   // plain text
        const char* readOnly;       // one %s: the Atari path; null: nothing is changed
    };
    bool receiveParamBlock(const char* failLog);
    bool translateOrAnswer(char* atariPath, StPath& path, const PreambleLogs& logs);

    // ZIP files as folders (TranslatedDiskZip.cpp).
    void replaceHostPathWithZipDirPath(int driveIndex, std::string& hostPath, bool& waitingForMount,
                                       int& zipDirNestingLevel);
    void replaceHostPathWithZipDirPath_internal(std::string& hostPath, bool& waitingForMount, bool& replaced);
    bool isOkToMountThisAsZipDir(const std::string& path);
    bool findZipDirSlot(const std::string& zipFilePath, int& slotIndex);
    void doZipDirMountOrStateCheck(bool found, const std::string& zipFilePath, int slotIndex, bool& waitingForMount);
    int zipDirSlotOfPath(const std::string& hostPath) const;

    // Drives and directories (TranslatedDiskDirectories.cpp).
    void onDsetdrv(uint8_t* cmd);
    void onDgetdrv(uint8_t* cmd);
    void onDsetpath(uint8_t* cmd);
    void onDgetpath(uint8_t* cmd);
    void onDfree(uint8_t* cmd);
    void onDcreate(uint8_t* cmd);
    void onDdelete(uint8_t* cmd);
    void onFrename(uint8_t* cmd);
    void onFdelete(uint8_t* cmd);
    void onFattrib(uint8_t* cmd);
    void onDrvMap(uint8_t* cmd);
    void onMediach(uint8_t* cmd);
    void onGetbpb(uint8_t* cmd);
    int deleteDirectoryPlain(const std::string& hostPath);

    // Searches (TranslatedDiskSearch.cpp).
    void onFsfirst(uint8_t* cmd);
    void onFsnext(uint8_t* cmd);
    void onFsnext_last(uint8_t* cmd);
    static std::string attributesToString(uint8_t attributes);
    int getEmptyFindStorageIndex();
    int getFindStorageIndexByDta(uint32_t dta) const;
    void resetFindStorageSlots();
    void deleteFindStorageSlots();
    void touchFindStorage(int index) { findStorageLastUse[index] = ++findStorageClock; }

    // Open files (TranslatedDiskFiles.cpp).
    void onFcreate(uint8_t* cmd);
    void onFopen(uint8_t* cmd);
    void onFclose(uint8_t* cmd);
    void onFread(uint8_t* cmd);
    void onFwrite(uint8_t* cmd);
    void onFseek(uint8_t* cmd);
    void onFdatime(uint8_t* cmd);
    void onFtell(uint8_t* cmd);
    void onRWDataCnt(uint8_t* cmd);
    void getByteCountToEndOfFile(uint8_t* cmd);
    int findEmptyFileSlot() const;
    void takeFileSlot(int slot, FILE* hostFile, const std::string& hostPath);
    int findFileHandleSlot(int atariHandle) const;
    uint32_t bytesToEndOfFile(FILE* f) const;
    void switchDirection(TranslatedFile& file, int op);

    // The Pexec RAM-disk image (TranslatedDiskPexec.cpp).
    void onPexec(uint8_t* cmd);
    void onPexec_createImage(uint8_t* cmd);
    void onPexec_getBpb(uint8_t* cmd);
    void onPexec_readSector(uint8_t* cmd);
    void onPexec_writeSector(uint8_t* cmd);
    bool createImage(const std::string& fullAtariPath, FILE* f, uint32_t fileSizeBytes, uint16_t atariTime,
                     uint16_t atariDate);
    static void storeFatChain(uint8_t* fat, uint16_t firstCluster, uint16_t lastCluster);
    static void storeDirEntry(uint8_t* entry, const char* name11, bool isDir, uint16_t atariTime, uint16_t atariDate,
                              uint16_t firstCluster, uint32_t size);

    static pthread_mutex_t mtxTranslatedDisk;
    static TranslatedDisk* instance;

    AcsiDataTrans* dataTrans;
    SettingsReloadRegistry* reloadRegistry = nullptr;
    uint8_t* dataBuffer;
    TranslatedDrive drives[kDriveCount];
    uint8_t currentDriveIndex = 0;
    TranslatedFile files[kFileSlots];
    int firstDriveIndex = -1;
    int sharedDriveIndex = -1;
    int configDriveIndex = -1;
    uint16_t readOnlyDrives = 0;
    uint8_t asciiTranslationTable[256];
    FindStorage* findStorage;
    FindStorage* findStorageSlots[kFindStorageSlots];
    uint32_t findStorageLastUse[kFindStorageSlots];
    uint32_t findStorageClock = 0;
    bool useZipDir = true;
    ZipDirEntry zipDirs[kZipDirCount];
    uint8_t* pexecImage;
    uint16_t prgSectorStart = 0;
    uint16_t prgSectorEnd = pexecimage::PEXEC_DRIVE_SIZE_SECTORS;
    int pexecDriveIndex = -1;
    std::string pexecPrgPath;
    std::string pexecPrgFilename;
    std::string pexecFakeRootPath;
    DateService* dateService;
    ScreencastService* screencastService;
    DateAcsiCommand* dateAcsiCommand;
    ScreencastAcsiCommand* screencastAcsiCommand;
    bool acsiIdsReloadPending = false;

    // The command being handled came with the retry flag.
    bool commandIsRetry = false;
    // The last Fwrite, so that a retried one lands at the same position again.
    struct {
        bool valid = false;
        int slot = -1;
        uint32_t byteCount = 0;
        off_t positionBefore = 0;
    } lastFwrite;
    bool lastPathEscaped = false;

    std::string frontDisplay[3];
    std::function<void(int line, const char* text)> displayLineHook;
    TranslatedMountRequest lastMount;
    int mountRequests = 0;
};
