#include "drives/TranslatedDisk.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "core/AcsiDataTrans.h"
#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/DownloadQueue.h"
#include "core/HwInfo.h"
#include "core/MountQueue.h"
#include "core/PathRoot.h"
#include "core/SharedEvents.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "core/Utils.h"
#include "drives/DateAcsiCommand.h"
#include "drives/DesktopConfig.h"
#include "drives/DesktopCreator.h"
#include "drives/ScreencastAcsiCommand.h"

// Function code -> log name -> handler. Codes with a name but no handler answer EINVFN.
struct TranslatedDiskCommandTable {
    struct Row {
        uint8_t code;
        const char* name;
        void (TranslatedDisk::*handler)(uint8_t*);
    };
    static const Row rows[];
    static const Row* find(uint8_t code);
};

const TranslatedDiskCommandTable::Row TranslatedDiskCommandTable::rows[] = {
    {TRAN_CMD_IDENTIFY, "TRAN_CMD_IDENTIFY", &TranslatedDisk::onIdentify},
    {TRAN_CMD_GETDATETIME, "TRAN_CMD_GETDATETIME", &TranslatedDisk::onGetDateTime},
    {TRAN_CMD_SENDSCREENCAST, "TRAN_CMD_SENDSCREENCAST", &TranslatedDisk::onScreencast},
    {TRAN_CMD_SCREENCASTPALETTE, "TRAN_CMD_SCREENCASTPALETTE", &TranslatedDisk::onScreencast},
    {TRAN_CMD_SCREENSHOT_CONFIG, "TRAN_CMD_SCREENSHOT_CONFIG", &TranslatedDisk::onScreenShotConfig},
    {GEMDOS_Dsetdrv, "GEMDOS_Dsetdrv", &TranslatedDisk::onDsetdrv},
    {GEMDOS_Dgetdrv, "GEMDOS_Dgetdrv", &TranslatedDisk::onDgetdrv},
    {GEMDOS_Fsetdta, "GEMDOS_Fsetdta", nullptr},
    {GEMDOS_Tgetdate, "GEMDOS_Tgetdate", nullptr},
    {GEMDOS_Tsetdate, "GEMDOS_Tsetdate", nullptr},
    {GEMDOS_Tgettime, "GEMDOS_Tgettime", nullptr},
    {GEMDOS_Tsettime, "GEMDOS_Tsettime", nullptr},
    {GEMDOS_Fgetdta, "GEMDOS_Fgetdta", nullptr},
    {GEMDOS_Dfree, "GEMDOS_Dfree", &TranslatedDisk::onDfree},
    {GEMDOS_Dcreate, "GEMDOS_Dcreate", &TranslatedDisk::onDcreate},
    {GEMDOS_Ddelete, "GEMDOS_Ddelete", &TranslatedDisk::onDdelete},
    {GEMDOS_Dsetpath, "GEMDOS_Dsetpath", &TranslatedDisk::onDsetpath},
    {GEMDOS_Fcreate, "GEMDOS_Fcreate", &TranslatedDisk::onFcreate},
    {GEMDOS_Fopen, "GEMDOS_Fopen", &TranslatedDisk::onFopen},
    {GEMDOS_Fclose, "GEMDOS_Fclose", &TranslatedDisk::onFclose},
    {GEMDOS_Fread, "GEMDOS_Fread", &TranslatedDisk::onFread},
    {GEMDOS_Fwrite, "GEMDOS_Fwrite", &TranslatedDisk::onFwrite},
    {GEMDOS_Fdelete, "GEMDOS_Fdelete", &TranslatedDisk::onFdelete},
    {GEMDOS_Fseek, "GEMDOS_Fseek", &TranslatedDisk::onFseek},
    {GEMDOS_Fattrib, "GEMDOS_Fattrib", &TranslatedDisk::onFattrib},
    {GEMDOS_Dgetpath, "GEMDOS_Dgetpath", &TranslatedDisk::onDgetpath},
    {GEMDOS_Pexec, "GEMDOS_Pexec & sub commands", &TranslatedDisk::onPexec},
    {GEMDOS_Fsfirst, "GEMDOS_Fsfirst", &TranslatedDisk::onFsfirst},
    {GEMDOS_Fsnext, "GEMDOS_Fsnext", &TranslatedDisk::onFsnext},
    {GEMDOS_Frename, "GEMDOS_Frename", &TranslatedDisk::onFrename},
    {GEMDOS_Fdatime, "GEMDOS_Fdatime", &TranslatedDisk::onFdatime},
    {GD_CUSTOM_initialize, "GD_CUSTOM_initialize", &TranslatedDisk::onInitialize},
    {GD_CUSTOM_getConfig, "GD_CUSTOM_getConfig", &TranslatedDisk::onGetConfig},
    {GD_CUSTOM_ftell, "GD_CUSTOM_ftell", &TranslatedDisk::onFtell},
    {GD_CUSTOM_getRWdataCnt, "GD_CUSTOM_getRWdataCnt", &TranslatedDisk::onRWDataCnt},
    {GD_CUSTOM_Fsnext_last, "GD_CUSTOM_Fsnext_last", &TranslatedDisk::onFsnext_last},
    {GD_CUSTOM_getBytesToEOF, "GD_CUSTOM_getBytesToEOF", &TranslatedDisk::getByteCountToEndOfFile},
    {BIOS_Drvmap, "BIOS_Drvmap", &TranslatedDisk::onDrvMap},
    {BIOS_Mediach, "BIOS_Mediach", &TranslatedDisk::onMediach},
    {BIOS_Getbpb, "BIOS_Getbpb", &TranslatedDisk::onGetbpb},
    {GD_CUSTOM_getMounts, "unknown", &TranslatedDisk::onGetMounts},
    {GD_CUSTOM_unmountDrive, "unknown", &TranslatedDisk::onUnmountDrive},
    {ST_LOG_TEXT, "ST_LOG_TEXT", &TranslatedDisk::onStLog},
    {ST_LOG_HTTP, "ST_LOG_HTTP", &TranslatedDisk::onStHttp},
    {TEST_READ, "TEST_READ", &TranslatedDisk::onTestRead},
    {TEST_WRITE, "TEST_WRITE", &TranslatedDisk::onTestWrite},
    {GD_CUSTOM_getAcsiIds, "unknown", &TranslatedDisk::onGetACSIids},
    {GD_CUSTOM_setAcsiIds, "unknown", &TranslatedDisk::onSetACSIids},
};

const TranslatedDiskCommandTable::Row* TranslatedDiskCommandTable::find(uint8_t code)
{
    for (const Row& row : rows) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

namespace {

// Parameter blocks and replies.
const uint32_t kParamBlockSize = 512;
const uint32_t kFcloseBlockSize = 16;
const uint32_t kSetAcsiIdsBlockSize = 16;
const int kMaxFsnextEntries = 22;   // 22 x 23 bytes + the count word fit in 510 bytes
const char* kIdentifyText = "Quorvane translated disk";
const char* kConfigDrivePath = "/tmp/configdrive";
const char* kSharedDrivePath = "/mnt/shared";
const int kMaxCleanedChars = 2048;
const long kMsdosSuperMagic = 0x4d44;

enum FileOp { FILE_OP_NONE = 0, FILE_OP_READ = 1, FILE_OP_WRITE = 2 };

uint32_t roundUp16(uint32_t value)
{
    return (value + 15) & ~15u;
}

char driveLetter(int index)
{
    return (char)('A' + index);
}

bool isOnFatFileSystem(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && fs.f_type == kMsdosSuperMagic;
}

}   // namespace

pthread_mutex_t TranslatedDisk::mtxTranslatedDisk = PTHREAD_MUTEX_INITIALIZER;
TranslatedDisk* TranslatedDisk::instance = nullptr;

//---------------------------------------------------------------------------
// Singleton, lock, construction

TranslatedDisk* TranslatedDisk::createInstance(AcsiDataTrans* dataTrans, DateService* dateService,
                                               ScreencastService* screencastService)
{
    delete instance;
    instance = new TranslatedDisk(dataTrans, dateService, screencastService);
    return instance;
}

TranslatedDisk* TranslatedDisk::getInstance()
{
    return instance;
}

void TranslatedDisk::deleteInstance()
{
    delete instance;
    instance = nullptr;
}

void TranslatedDisk::mutexLock()
{
    pthread_mutex_lock(&mtxTranslatedDisk);
}

void TranslatedDisk::mutexUnlock()
{
    pthread_mutex_unlock(&mtxTranslatedDisk);
}

TranslatedDisk::TranslatedDisk(AcsiDataTrans* dataTransObj, DateService* dateSvc, ScreencastService* screencastSvc)
    : dataTrans(dataTransObj),
      dataBuffer(new uint8_t[kDataBufferSize + 2]),
      findStorage(new FindStorage()),
      pexecImage(new uint8_t[(size_t)pexecimage::PEXEC_DRIVE_SIZE_SECTORS * pexecimage::kSectorSize]()),
      dateService(dateSvc),
      screencastService(screencastSvc),
      dateAcsiCommand(new DateAcsiCommand(dataTransObj, dateSvc)),
      screencastAcsiCommand(new ScreencastAcsiCommand(dataTransObj, screencastSvc))
{
    memset(dataBuffer, 0, kDataBufferSize + 2);
    detachAll();
    for (int i = 0; i < kFileSlots; i++) {
        files[i] = TranslatedFile();
    }
    for (int i = 0; i < kFindStorageSlots; i++) {
        findStorageSlots[i] = nullptr;
        findStorageLastUse[i] = 0;
    }
    for (int i = 0; i < kZipDirCount; i++) {
        zipDirs[i].mountDir = PathRoot::apply("/tmp/zipdir" + std::to_string(i));
    }
    loadSettings();
    mountAndAttachSharedDrive();
    attachConfigDrive();
    initAsciiTranslationTable();
}

TranslatedDisk::~TranslatedDisk()
{
    closeAllFiles();
    delete dateAcsiCommand;
    delete screencastAcsiCommand;
    delete[] dataBuffer;
    delete[] pexecImage;
    delete findStorage;
    deleteFindStorageSlots();
}

void TranslatedDisk::raisePendingReload()
{
    if (!acsiIdsReloadPending) {
        return;
    }
    acsiIdsReloadPending = false;
    if (reloadRegistry) {
        reloadRegistry->reloadSettings(SETTINGSUSER_ACSI_MEDIA);
    }
}

void TranslatedDisk::initAsciiTranslationTable()
{
    memset(asciiTranslationTable, 0, sizeof(asciiTranslationTable));
    struct Range {
        uint8_t first;
        const char* letters;
    };
    static const Range ranges[] = {
        {0x80, "CueaaaaceeeiiiAA"},
        {0x90, "EaAooouuyoUcpYsf"},
        {0xA0, "aiounNao"},
        {0xAD, "i"},
        {0xB0, "aoOoeEAAO"},
    };
    for (const Range& r : ranges) {
        for (int i = 0; r.letters[i]; i++) {
            asciiTranslationTable[r.first + i] = (uint8_t)r.letters[i];
        }
    }
}

//---------------------------------------------------------------------------
// Command protocol

const char* TranslatedDisk::functionCodeToName(uint8_t code)
{
    const TranslatedDiskCommandTable::Row* row = TranslatedDiskCommandTable::find(code);
    return row ? row->name : "unknown";
}

void TranslatedDisk::processCommand(uint8_t* cmd)
{
    if (!dataTrans) {
        Debug::out(LOG_ERROR, "processCommand was called without valid dataTrans!");
        return;
    }
    dataTrans->clear();
    if (cmd[1] != 'Q' || cmd[2] != 'V' || (cmd[3] & ~MODULE_RETRY_FLAG) != MODULE_TRANSLATED_DISK) {
        return;
    }

    uint8_t code = cmd[4];
    if (code != GEMDOS_Fwrite) {
        lastFwrite.valid = false;
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk function - %s (%02x)", functionCodeToName(code), code);

    const TranslatedDiskCommandTable::Row* row = TranslatedDiskCommandTable::find(code);
    if (row && row->handler) {
        (this->*(row->handler))(cmd);
    } else {
        dataTrans->setStatus(EINVFN);
    }
    commandIsRetry = false;
    dataTrans->sendDataAndStatus(false);
}

void TranslatedDisk::onIdentify(uint8_t*)
{
    dataTrans->addDataBfr(kIdentifyText, (int)strlen(kIdentifyText), false);
    dataTrans->padDataToCount(32);
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onScreenShotConfig(uint8_t*)
{
    uint8_t vblEnabled = 0, doShot = 0;
    takeScreenshotRequest(vblEnabled, doShot);
    dataTrans->addDataByte(vblEnabled);
    dataTrans->addDataByte(doShot);
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

// The date and screencast functions live in their own command objects; they
// fill dataTrans and processCommand sends the answer as for every function.
void TranslatedDisk::onGetDateTime(uint8_t* cmd)
{
    dateAcsiCommand->processCommand(cmd);
}

void TranslatedDisk::onScreencast(uint8_t* cmd)
{
    screencastAcsiCommand->processCommand(cmd);
}

void TranslatedDisk::onInitialize(uint8_t*)
{
    closeAllFiles();
    findStorage->clear();
    resetFindStorageSlots();

    if (!dataTrans->recvData(dataBuffer, kParamBlockSize)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onInitialize - failed to receive data...");
        dataTrans->setStatus(EINTRN);
        return;
    }
    uint16_t tosVersion = Utils::getWord(dataBuffer);
    uint16_t secondWord = Utils::getWord(dataBuffer + 2);
    uint16_t stDrives = Utils::getWord(dataBuffer + 4);
    bool sdNoobEnabled = dataBuffer[6] != 0;
    uint32_t sdNoobSize = Utils::getDword(dataBuffer + 7);
    Debug::out(LOG_DEBUG, "tosVersion: %x, drives: %04x", tosVersion, stDrives);
    Debug::out(LOG_DEBUG, "SD NOOB enabled: %d, size: %d", sdNoobEnabled, (int)sdNoobSize);

    int major = tosVersion >> 8;
    int machine = major == 3 ? SCSI_MACHINE_TT : (major == 4 ? SCSI_MACHINE_FALCON : SCSI_MACHINE_UNKNOWN);
    int previous = hwInfo.scsiMachine.exchange(machine);
    if (previous != machine && reloadRegistry) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onInitialize() - SCSI machine changed, will resend new SCSI IDs");
        reloadRegistry->reloadSettings(SETTINGSUSER_SCSI_IDS);
    }

    Settings s;
    DesktopConfig config;
    config.tosVersion = tosVersion;
    config.secondWord = secondWord;
    config.screenResolution = (uint16_t)s.getInt("SCREEN_RESOLUTION", 1);
    config.drives = stDrives | getDrivesBitmap() | (sdNoobEnabled ? (1u << 2) : 0);
    config.translatedDrives = getDrivesBitmap();
    config.configDrive = (uint8_t)configDriveIndex;
    config.sharedDrive = (uint8_t)sharedDriveIndex;
    for (int i = 2; i < kDriveCount; i++) {
        config.driveLabels[i] = drives[i].label;
    }
    config.sdNoobEnabled = sdNoobEnabled;
    config.sdNoobSize = sdNoobSize;
    config.sdNoobDrive = 2;
    DesktopCreator::createToFile(config);
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onGetConfig(uint8_t*)
{
    Settings s;
    bool setDateTime = s.getBool("TIME_SET", true);
    float utcOffset = s.getFloat("TIME_UTC_OFFSET", 0.0f);
    int utcOffsetTenths = (int)(utcOffset * 10.0f);

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    if (local.tm_year + 1900 <= 2013) {
        setDateTime = false;
        memset(&local, 0, sizeof(local));   // year 1900, month 1, day 0
    }

    dataTrans->addDataWord(getDrivesBitmap());
    dataTrans->addDataByte((uint8_t)firstDriveIndex);
    dataTrans->addDataByte((uint8_t)sharedDriveIndex);
    dataTrans->addDataByte((uint8_t)configDriveIndex);
    dataTrans->addDataByte(setDateTime ? 1 : 0);
    dataTrans->addDataByte((uint8_t)utcOffsetTenths);
    dataTrans->addDataWord((uint16_t)(local.tm_year + 1900));
    dataTrans->addDataByte((uint8_t)(local.tm_mon + 1));
    dataTrans->addDataByte((uint8_t)local.tm_mday);
    dataTrans->addDataByte((uint8_t)local.tm_hour);
    dataTrans->addDataByte((uint8_t)local.tm_min);
    dataTrans->addDataByte((uint8_t)local.tm_sec);

    IfaceAddresses addresses;
    Utils::getIpAdds(addresses, nullptr);
    dataTrans->addDataBfr(addresses.bytes, sizeof(addresses.bytes), false);
    dataTrans->addDataByte((uint8_t)s.getInt("SCREENCAST_FRAMESKIP", 20));
    dataTrans->addDataWord(0x0101);
    uint8_t vblEnabled = 0, doShot = 0;
    takeScreenshotRequest(vblEnabled, doShot);
    dataTrans->addDataByte(vblEnabled);
    dataTrans->addDataByte(doShot);
    dataTrans->padDataToCount(32);
    Debug::out(LOG_DEBUG, "onGetConfig - setDateTime %d, utcOffset %d, %04d-%02d-%02d %02d:%02d:%02d", setDateTime,
               utcOffsetTenths, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
               local.tm_sec);
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onGetMounts(uint8_t*)
{
    std::string text;
    char line[256];
    for (int i = 2; i < kDriveCount; i++) {
        const TranslatedDrive& d = drives[i];
        const char* type = "";
        if (d.enabled) {
            type = d.translatedType == TRANSLATED_DRIVE_SHARED
                       ? "shared drive"
                       : (d.translatedType == TRANSLATED_DRIVE_CONFIG ? "config drive" : "USB drive");
        }
        if (d.label.empty()) {
            snprintf(line, sizeof(line), "%c: %s\n", driveLetter(i), type);
        } else {
            snprintf(line, sizeof(line), "%c: %s (%s)\n", driveLetter(i), d.label.c_str(), type);
        }
        text += line;
    }
    dataTrans->addDataCString(text.c_str(), true);
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onUnmountDrive(uint8_t* cmd)
{
    int index = cmd[5];
    if (index < 2 || index >= kDriveCount) {
        dataTrans->setStatus(EDRVNR);
        return;
    }
    if (index == sharedDriveIndex || index == configDriveIndex) {
        dataTrans->setStatus(E_OK);
        return;
    }
    Debug::out(LOG_DEBUG, "onUnmountDrive -- drive: %d, hostRootPath: %s", index, drives[index].hostRootPath.c_str());
    TranslatedMountRequest request;
    request.action = TranslatedMountRequest::UMOUNT;
    request.mountDir = drives[index].hostRootPath;
    queueMountRequest(request);
    detachFromHostPath(index);
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onStLog(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onStLog - failed to receive data...")) {
        return;
    }
    Debug::out(LOG_DEBUG, "ST log: %s", (const char*)dataBuffer);
    dataTrans->setStatus(E_OK);
}

// The ST learns nothing about the outcome: the download thread fetches the URL later.
void TranslatedDisk::onStHttp(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onStHttp - failed to receive data...")) {
        return;
    }
    const char* url = (const char*)dataBuffer;

    DownloadRequest request;
    request.srcUrl = url;
    request.downloadType = DOWNLOAD_TYPE_ST_HTTP;
    request.checksum = 0;
    DownloadQueue::add(request);

    Debug::out(LOG_DEBUG, "TranslatedDisk::onStHttp() %s", url);
    Debug::out(LOG_DEBUG, "ST HTTP: %s", url);
    dataTrans->setStatus(E_OK);
}

//---------------------------------------------------------------------------
// Settings and the drive table

void TranslatedDisk::loadSettings()
{
    Debug::out(LOG_DEBUG, "TranslatedDisk::loadSettings");
    Settings s;
    firstDriveIndex = (unsigned char)s.getChar("DRIVELETTER_FIRST", (char)0xFF) - 'A';
    sharedDriveIndex = (unsigned char)s.getChar("DRIVELETTER_SHARED", (char)0xFF) - 'A';
    configDriveIndex = (unsigned char)s.getChar("DRIVELETTER_CONFDRIVE", 'O') - 'A';
    readOnlyDrives = (configDriveIndex >= 0 && configDriveIndex < kDriveCount) ? (uint16_t)(1 << configDriveIndex) : 0;
    useZipDir = s.getBool("USE_ZIP_DIR", true);
    updateFrontDisplay();
}

void TranslatedDisk::reloadSettings(int)
{
    mutexLock();
    Debug::out(LOG_DEBUG, "TranslatedDisk::reloadSettings");
    loadSettings();

    struct Remembered {
        bool enabled;
        std::string hostRootPath;
        int translatedType;
        std::string devicePath;
    } remembered[kDriveCount];
    for (int i = 2; i < kDriveCount; i++) {
        remembered[i] = {drives[i].enabled, drives[i].hostRootPath, drives[i].translatedType, drives[i].devicePath};
    }
    detachAll();

    int good = 0, bad = 0;
    for (int i = 2; i < kDriveCount; i++) {
        if (!remembered[i].enabled) {
            continue;
        }
        if (attachToHostPath(remembered[i].hostRootPath, remembered[i].translatedType, remembered[i].devicePath)) {
            good++;
        } else {
            bad++;
        }
    }
    mountAndAttachSharedDrive();
    attachConfigDrive();
    Debug::out(LOG_DEBUG, "TranslatedDisk::configChanged_reload -- attached again, good %d, bad %d", good, bad);
    mutexUnlock();
}

void TranslatedDisk::mountAndAttachSharedDrive()
{
    Settings s;
    bool enabled = s.getBool("SHARED_ENABLED", false);
    bool nfsNotSamba = s.getBool("SHARED_NFS_NOT_SAMBA", false);
    std::string address = s.getString("SHARED_ADDRESS", "");
    std::string path = s.getString("SHARED_PATH", "");
    if (!enabled) {
        Debug::out(LOG_DEBUG, "mountAndAttachSharedDrive: shared drive not enabled, not mounting and not attaching...");
        return;
    }
    if (address.empty() || path.empty()) {
        Debug::out(LOG_ERROR, "mountAndAttachSharedDrive: address or path is empty, this won't work!");
        return;
    }

    std::string mountDir = PathRoot::apply(kSharedDrivePath);
    TranslatedMountRequest request;
    request.action = TranslatedMountRequest::MOUNT_SHARE;
    request.host = address;
    request.hostDir = path;
    request.nfsNotSamba = nfsNotSamba;
    request.userName = s.getString("SHARED_USERNAME", "");
    request.password = s.getString("SHARED_PASSWORD", "");
    request.mountDir = mountDir;
    queueMountRequest(request);

    bool needsSeparator = !path.empty() && path[0] != '/' && path[0] != '\\';
    std::string description;
    if (nfsNotSamba) {
        description = "NFS: " + address + ":" + (needsSeparator ? "/" : "") + path;
        for (char& ch : description) {
            if (ch == '\\') ch = '/';
        }
    } else {
        description = "samba: \\\\" + address + (needsSeparator ? "\\" : "") + path;
        for (char& ch : description) {
            if (ch == '/') ch = '\\';
        }
    }
    if (!attachToHostPath(mountDir, TRANSLATED_DRIVE_SHARED, description)) {
        Debug::out(LOG_ERROR, "mountAndAttachSharedDrive: failed to attach shared drive %s", mountDir.c_str());
    }
}

// Hands the request to the mount thread through the core's mount queue; the
// last one and a count stay readable for checks. The password goes only into
// the request, never into a log line.
void TranslatedDisk::queueMountRequest(const TranslatedMountRequest& request)
{
    lastMount = request;
    mountRequests++;
    Debug::out(LOG_DEBUG, "TranslatedDisk::queueMountRequest - %s %s",
               request.action == TranslatedMountRequest::UMOUNT ? "umount" : "mount", request.mountDir.c_str());

    MountRequest mr;
    mr.mountDir = request.mountDir;
    if (request.action == TranslatedMountRequest::UMOUNT) {
        mr.action = MOUNT_ACTION_UMOUNT;
    } else {
        mr.action = MOUNT_ACTION_MOUNT;
        mr.deviceNotShared = false;
        mr.sharedParams.host = request.host;
        mr.sharedParams.hostDir = request.hostDir;
        mr.sharedParams.nfsNotSamba = request.nfsNotSamba;
        mr.sharedParams.userName = request.userName;
        mr.sharedParams.password = request.password;
    }
    MountQueue::add(mr);
}

void TranslatedDisk::attachConfigDrive()
{
    std::string root = PathRoot::apply(kConfigDrivePath);
    if (!attachToHostPath(root, TRANSLATED_DRIVE_CONFIG, kConfigDrivePath)) {
        Debug::out(LOG_ERROR, "attachConfigDrive: failed to attach config drive %s", root.c_str());
    }
}

bool TranslatedDisk::attachToHostPath(const std::string& hostRootPath, int translatedType,
                                      const std::string& devicePath)
{
    if (isAlreadyAttached(hostRootPath)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::attachToHostPath - already attached");
        return true;
    }
    if (translatedType == TRANSLATED_DRIVE_SHARED || translatedType == TRANSLATED_DRIVE_CONFIG) {
        int index = translatedType == TRANSLATED_DRIVE_SHARED ? sharedDriveIndex : configDriveIndex;
        if (index < 1 || index >= kDriveCount) {
            return false;
        }
        attachAtIndex(index, hostRootPath, translatedType, devicePath);
        return true;
    }
    if (firstDriveIndex < 0) {
        return false;
    }
    for (int i = firstDriveIndex; i < kDriveCount; i++) {
        if (i == sharedDriveIndex || i == configDriveIndex || drives[i].enabled) {
            continue;
        }
        attachAtIndex(i, hostRootPath, translatedType, devicePath);
        return true;
    }
    return false;
}

void TranslatedDisk::attachAtIndex(int index, const std::string& hostRootPath, int translatedType,
                                   const std::string& devicePath)
{
    if (index < 0 || index >= kDriveCount) {
        return;
    }
    TranslatedDrive& d = drives[index];
    d.dirTranslator.clear();
    d.enabled = true;
    d.devicePath = devicePath;
    d.hostRootPath = hostRootPath;
    d.currentAtariPath = "/";
    d.translatedType = translatedType;
    d.mediaChanged = true;
    d.label = Utils::getDeviceLabel(devicePath);
    Debug::out(LOG_DEBUG, "TranslatedDisk::attachToHostPath - path %s attached to index %d (letter %c)",
               hostRootPath.c_str(), index, driveLetter(index));
    updateFrontDisplay();
}

void TranslatedDisk::detachFromHostPath(int index)
{
    if (index < 0 || index >= kDriveCount) {
        return;
    }
    TranslatedDrive& d = drives[index];
    d.enabled = false;
    d.currentAtariPath = "/";
    d.translatedType = TRANSLATED_DRIVE_USB;
    d.mediaChanged = true;
    d.label.clear();
    d.dirTranslator.clear();
    updateFrontDisplay();
}

void TranslatedDisk::detachAll()
{
    for (int i = 0; i < kDriveCount; i++) {
        detachFromHostPath(i);
    }
    currentDriveIndex = 0;
    updateFrontDisplay();
}

void TranslatedDisk::detachAllUsbMedia()
{
    for (int i = 0; i < kDriveCount; i++) {
        int type = drives[i].translatedType;
        if (type != TRANSLATED_DRIVE_SHARED && type != TRANSLATED_DRIVE_CONFIG) {
            detachFromHostPath(i);
        }
    }
    currentDriveIndex = 0;
}

void TranslatedDisk::detachByHostPath(const std::string& hostRootPath)
{
    for (int i = 2; i < kDriveCount; i++) {
        if (!drives[i].enabled || drives[i].hostRootPath != hostRootPath) {
            continue;
        }
        detachFromHostPath(i);
        // Only the files below this root: /mnt/sda1 must not close /mnt/sda10/...
        std::string prefix = hostRootPath + "/";
        for (int f = 0; f < kFileSlots; f++) {
            if (files[f].hostFile && startsWith(files[f].hostPath, prefix)) {
                closeFileByIndex(f);
            }
        }
        return;
    }
}

bool TranslatedDisk::isAlreadyAttached(const std::string& hostRootPath) const
{
    for (int i = 0; i < kDriveCount; i++) {
        if (drives[i].enabled && drives[i].hostRootPath == hostRootPath) {
            return true;
        }
    }
    return false;
}

uint16_t TranslatedDisk::getDrivesBitmap() const
{
    uint16_t bitmap = 0x0003;
    for (int i = 0; i < kDriveCount; i++) {
        if (drives[i].enabled) {
            bitmap |= (uint16_t)(1 << i);
        }
    }
    return bitmap;
}

bool TranslatedDisk::isDriveIndexReadOnly(int index) const
{
    if (index < 0 || index >= kDriveCount) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::isDriveIndexReadOnly -- drive index: %d -> out of index, not READ ONLY ",
                   index);
        return false;
    }
    bool readOnly = (readOnlyDrives & (1 << index)) != 0;
    Debug::out(LOG_DEBUG, readOnly ? "TranslatedDisk::isDriveIndexReadOnly -- drive index: %d -> is READ ONLY "
                                   : "TranslatedDisk::isDriveIndexReadOnly -- drive index: %d -> not READ ONLY ",
               index);
    return readOnly;
}

bool TranslatedDisk::driveIsEnabled(int index) const
{
    return index >= 0 && index < kDriveCount && drives[index].enabled;
}

void TranslatedDisk::driveGetReport(int index, std::string& report) const
{
    report.clear();
    if (!driveIsEnabled(index)) {
        return;
    }
    const TranslatedDrive& d = drives[index];
    switch (d.translatedType) {
        case TRANSLATED_DRIVE_SHARED:
            report = "shared drive, " + d.devicePath;
            break;
        case TRANSLATED_DRIVE_CONFIG:
            report = "config drive (located at " + d.devicePath + ")";
            break;
        case TRANSLATED_DRIVE_USB:
            report = d.label.empty() ? "USB drive" : d.label + " (USB drive)";
            report += " - device: " + d.devicePath;
            break;
        default:
            report = "unknown";
            break;
    }
}

const char* TranslatedDisk::hostRootPathIfEnabled(int index) const
{
    return driveIsEnabled(index) ? drives[index].hostRootPath.c_str() : nullptr;
}

bool TranslatedDisk::getPathToUsbDriveOrSharedDrive(std::string& path) const
{
    path.clear();
    for (int i = 0; i < kDriveCount; i++) {
        if (drives[i].enabled && drives[i].translatedType == TRANSLATED_DRIVE_USB) {
            path = drives[i].hostRootPath;
            return true;
        }
    }
    for (int i = 0; i < kDriveCount; i++) {
        if (drives[i].enabled && drives[i].translatedType == TRANSLATED_DRIVE_SHARED) {
            path = drives[i].hostRootPath;
            return true;
        }
    }
    return false;
}

void TranslatedDisk::updateFrontDisplay()
{
    Settings s;
    std::string line7 = s.getBool("MOUNT_RAW_NOT_TRANS", false) ? "USB raw    " : "USB trans  ";
    line7 += useZipDir ? "ZIP dir" : "ZIP file";
    char line8[64];
    snprintf(line8, sizeof(line8), "config:%c   shared:%c", driveLetter(configDriveIndex), driveLetter(sharedDriveIndex));
    std::string line9 = "drvs: ";
    for (int i = 2; i < kDriveCount; i++) {
        if (drives[i].enabled && drives[i].translatedType == TRANSLATED_DRIVE_USB) {
            line9 += driveLetter(i);
        }
    }
    showFrontDisplayLine(7, line7);
    showFrontDisplayLine(8, line8);
    showFrontDisplayLine(9, line9);
}

void TranslatedDisk::showFrontDisplayLine(int line, const std::string& text)
{
    frontDisplay[line - 7] = text;
    if (displayLineHook) {
        displayLineHook(line, text.c_str());
    }
}

void TranslatedDisk::closeFileByIndex(int index)
{
    if (index < 0 || index >= kFileSlots) {
        return;
    }
    TranslatedFile& f = files[index];
    if (f.hostFile) {
        fclose(f.hostFile);
    }
    f = TranslatedFile();
}

void TranslatedDisk::closeAllFiles()
{
    for (int i = 0; i < kFileSlots; i++) {
        if (files[i].hostFile) {
            closeFileByIndex(i);
        }
    }
}

int TranslatedDisk::openFileCount() const
{
    int count = 0;
    for (const TranslatedFile& f : files) {
        count += f.hostFile ? 1 : 0;
    }
    return count;
}

//---------------------------------------------------------------------------
// Path translation

void removeDoubleDots(std::string& path)
{
    const int kMaxParts = DirTranslator::kMaxPathComponents;
    std::string parts[kMaxParts + 1];
    int count = 0;
    size_t start = 0;
    // A leading '/' does not use up one of the components.
    if (!path.empty() && path[0] == '/') {
        start = 1;
    }
    while (true) {
        size_t slash = path.find('/', start);
        if (count == kMaxParts) {
            Debug::out(LOG_ERROR, "removeDoubleDots - path has more than %d parts, rest dropped: %s", kMaxParts,
                       path.c_str());
            break;
        }
        parts[count++] = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }

    for (int i = 0; i < count; i++) {
        if (parts[i] == ".") {
            parts[i].clear();
        } else if (parts[i] == "..") {
            parts[i].clear();
            for (int j = i - 1; j >= 0; j--) {
                if (!parts[j].empty()) {
                    parts[j].clear();
                    break;
                }
            }
        }
    }

    std::string result;
    for (int i = 0; i < count; i++) {
        if (!parts[i].empty()) {
            result += '/';
            result += parts[i];
        }
    }
    path = result;
}

void TranslatedDisk::pathSeparatorAtariToHost(std::string& path)
{
    for (char& ch : path) {
        if (ch == '\\') ch = '/';
    }
}

void TranslatedDisk::pathSeparatorHostToAtari(std::string& path)
{
    for (char& ch : path) {
        if (ch == '/') ch = '\\';
    }
}

bool TranslatedDisk::startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool TranslatedDisk::containsWildcards(const char* text)
{
    for (int i = 0; i < kMaxCleanedChars && text[i]; i++) {
        if (text[i] == '*' || text[i] == '?') {
            return true;
        }
    }
    return false;
}

void TranslatedDisk::replaceNonAllowedCharacters(char* name) const
{
    static const char* allowed = "!#$%&'()~^@-_{}";
    for (int i = 0; i < kMaxCleanedChars && name[i]; i++) {
        unsigned char c = (unsigned char)name[i];
        if ((c >= 0x21 && c <= 0x3A) || c == '?' || (c >= 0x40 && c <= 0x7A) || strchr(allowed, c)) {
            continue;
        }
        name[i] = asciiTranslationTable[c] ? (char)asciiTranslationTable[c] : '_';
    }
}

bool TranslatedDisk::hostPathExists(const std::string& hostPath)
{
    struct stat st;
    bool exists = stat(hostPath.c_str(), &st) == 0;
    Debug::out(LOG_DEBUG,
               exists ? "TranslatedDisk::hostPathExists( %s ) == TRUE (file / dir exists)"
                      : "TranslatedDisk::hostPathExists( %s ) == FALSE (file / dir does not exist)",
               hostPath.c_str());
    return exists;
}

bool TranslatedDisk::isRootDir(std::string& hostPath) const
{
    if (!hostPath.empty() && hostPath.back() == '/') {
        hostPath.pop_back();
    }
    for (int i = 2; i < kDriveCount; i++) {
        if (drives[i].enabled && drives[i].hostRootPath == hostPath) {
            Debug::out(LOG_DEBUG, "TranslatedDisk::isRootDir - hostPath: %s -- yes, it's a root dir", hostPath.c_str());
            return true;
        }
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::isRootDir - hostPath: %s -- no, it's NOT a root dir", hostPath.c_str());
    return false;
}

int TranslatedDisk::createHostPath(char letter) const
{
    bool upper = letter >= 'A' && letter <= 'P';
    bool lower = letter >= 'a' && letter <= 'p';
    if (!upper && !lower) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::createHostPath - invalid drive letter");
        return -1;
    }
    int index = (upper ? letter - 'A' : letter - 'a');
    if (index < 2) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::createHostPath - drive A & B not handled");
        return -1;
    }
    if (!drives[index].enabled) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::createHostPath - drive not enabled");
        return -1;
    }
    return index;
}

bool TranslatedDisk::createFullAtariPath(std::string& atariPath, std::string& fullAtariPath, int& driveIndex)
{
    driveIndex = -1;
    pathSeparatorAtariToHost(atariPath);
    if (atariPath.size() >= 2 && atariPath[1] == ':') {
        driveIndex = createHostPath(atariPath[0]);
        if (driveIndex < 0) {
            Debug::out(LOG_DEBUG, "TranslatedDisk::createFullAtariPath - invalid drive letter '%c' -- %s", atariPath[0],
                       atariPath.c_str());
            return false;
        }
        fullAtariPath = atariPath.substr(2);
        removeDoubleDots(fullAtariPath);
        Debug::out(LOG_DEBUG, "TranslatedDisk::createFullAtariPath - path with drive letter: %s -> %s",
                   atariPath.c_str(), fullAtariPath.c_str());
        return true;
    }

    driveIndex = currentDriveIndex;
    if (!drives[currentDriveIndex].enabled) {
        Debug::out(LOG_DEBUG,
                   "TranslatedDisk::createFullAtariPath - the current drive %d is not enabled (not translated drive)",
                   currentDriveIndex);
        return false;
    }
    if (!atariPath.empty() && atariPath[0] == '/') {
        fullAtariPath = atariPath.substr(1);
    } else {
        fullAtariPath = drives[currentDriveIndex].currentAtariPath;
        Utils::mergeHostPaths(fullAtariPath, atariPath);
    }
    removeDoubleDots(fullAtariPath);
    Debug::out(LOG_DEBUG, "TranslatedDisk::createFullAtariPath - path on current drive: %s -> %s", atariPath.c_str(),
               fullAtariPath.c_str());
    return true;
}

bool TranslatedDisk::createFullHostPath(const std::string& fullAtariPath, int driveIndex, std::string& hostPath,
                                        bool& waitingForMount, int& zipDirNestingLevel)
{
    waitingForMount = false;
    zipDirNestingLevel = 0;
    hostPath.clear();
    lastPathEscaped = false;
    if (driveIndex < 0 || driveIndex >= kDriveCount || !drives[driveIndex].enabled) {
        return false;
    }
    TranslatedDrive& d = drives[driveIndex];
    std::string atariPath = fullAtariPath;
    pathSeparatorAtariToHost(atariPath);
    removeDoubleDots(atariPath);

    std::string partialLongHostPath;
    d.dirTranslator.shortToLongPath(d.hostRootPath, atariPath, partialLongHostPath);
    Debug::out(LOG_DEBUG,
               "TranslatedDisk::createFullHostPath - dirTranslator.shortToLongPath -- root: %s, inFullAtariPath: %s -> "
               "partialLongHostPath: %s",
               d.hostRootPath.c_str(), atariPath.c_str(), partialLongHostPath.c_str());
    std::string result = d.hostRootPath;
    Utils::mergeHostPaths(result, partialLongHostPath);

    if (!pathStaysInsideRoot(d.hostRootPath, result)) {
        Debug::out(LOG_ERROR, "TranslatedDisk::createFullHostPath - %s leads outside of the drive root %s, refused",
                   result.c_str(), d.hostRootPath.c_str());
        lastPathEscaped = true;
        return false;
    }
    if (useZipDir) {
        replaceHostPathWithZipDirPath(driveIndex, result, waitingForMount, zipDirNestingLevel);
        Debug::out(LOG_DEBUG,
                   "TranslatedDisk::createFullHostPath - replaceHostPathWithZipDirPath -- new outFullHostPath: %s , "
                   "waitingForMount: %d, zipDirNestingLevel: %d",
                   result.c_str(), waitingForMount, zipDirNestingLevel);
        if (lastPathEscaped) {
            return false;
        }
    }
    hostPath = result;
    return true;
}

// A symbolic link inside a drive may point anywhere on the host: resolve the
// deepest existing part of the path and require it to lie below the root.
bool TranslatedDisk::pathStaysInsideRoot(const std::string& hostRoot, const std::string& hostPath) const
{
    char resolved[PATH_MAX];
    char resolvedRoot[PATH_MAX];
    std::string p = hostPath;
    while (!p.empty() && p.back() == '/' && p.size() > 1) {
        p.pop_back();
    }
    while (p.size() > hostRoot.size()) {
        if (realpath(p.c_str(), resolved)) {
            if (!realpath(hostRoot.c_str(), resolvedRoot)) {
                return false;
            }
            std::string r = resolved;
            std::string root = resolvedRoot;
            if (root == "/") {
                return true;
            }
            return r == root || (r.size() > root.size() && r.compare(0, root.size(), root) == 0 && r[root.size()] == '/');
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            return false;
        }
        struct stat st;
        if (lstat(p.c_str(), &st) == 0) {
            return false;   // exists, but does not resolve: a dangling link
        }
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) {
            break;
        }
        p.resize(slash);
    }
    return true;
}

bool TranslatedDisk::createFullAtariPathAndFullHostPath(const std::string& atariPath, std::string& fullAtariPath,
                                                        int& driveIndex, std::string& hostPath, bool& waitingForMount,
                                                        int& zipDirNestingLevel)
{
    fullAtariPath.clear();
    hostPath.clear();
    driveIndex = -1;
    waitingForMount = false;
    zipDirNestingLevel = 0;
    lastPathEscaped = false;
    std::string copy = atariPath;
    if (!createFullAtariPath(copy, fullAtariPath, driveIndex)) {
        return false;
    }
    return createFullHostPath(fullAtariPath, driveIndex, hostPath, waitingForMount, zipDirNestingLevel);
}

// The path preamble of every handler that takes a path from the ST.
uint8_t TranslatedDisk::translateFromSt(char* atariPath, std::string& fullAtariPath, int& driveIndex,
                                        std::string& hostPath, int& zipDirNestingLevel)
{
    replaceNonAllowedCharacters(atariPath);
    bool waitingForMount = false;
    if (!createFullAtariPathAndFullHostPath(atariPath, fullAtariPath, driveIndex, hostPath, waitingForMount,
                                            zipDirNestingLevel)) {
        return lastPathEscaped ? EACCDN : TRAN_STATUS_NOT_HANDLED;
    }
    return waitingForMount ? TRAN_STATUS_WAIT_FOR_MOUNT : E_OK;
}

// Receives the 512-byte parameter block into dataBuffer, zero-terminated.
bool TranslatedDisk::receiveParamBlock(const char* failLog)
{
    if (!dataTrans->recvData(dataBuffer, kParamBlockSize)) {
        Debug::out(LOG_DEBUG, "%s", failLog);
        dataTrans->setStatus(EINTRN);
        return false;
    }
    dataBuffer[kParamBlockSize] = 0;
    return true;
}

// Translates the path; answers the ST itself and returns false when the
// handler must not go on (not ours, waiting for a ZIP folder, read-only).
bool TranslatedDisk::translateOrAnswer(char* atariPath, StPath& path, const PreambleLogs& logs)
{
    uint8_t res = translateFromSt(atariPath, path.fullAtariPath, path.driveIndex, path.hostPath,
                                  path.zipDirNestingLevel);
    if (res == TRAN_STATUS_NOT_HANDLED && logs.notHandled) {
        Debug::out(LOG_DEBUG, logs.notHandled, atariPath);
    }
    if (res == TRAN_STATUS_WAIT_FOR_MOUNT && logs.waitForMount) {
        Debug::out(LOG_DEBUG, "%s", logs.waitForMount);
    }
    if (res != E_OK) {
        dataTrans->setStatus(res);
        return false;
    }
    if (logs.readOnly && (isDriveIndexReadOnly(path.driveIndex) || path.zipDirNestingLevel > 0)) {
        Debug::out(LOG_DEBUG, logs.readOnly, atariPath);
        dataTrans->setStatus(EACCDN);
        return false;
    }
    return true;
}

//---------------------------------------------------------------------------
// Search slots

int TranslatedDisk::getFindStorageIndexByDta(uint32_t dta) const
{
    for (int i = 0; i < kFindStorageSlots; i++) {
        if (findStorageSlots[i] && findStorageSlots[i]->dta == dta) {
            return i;
        }
    }
    return -1;
}

int TranslatedDisk::getEmptyFindStorageIndex()
{
    for (int i = 0; i < kFindStorageSlots; i++) {
        if (findStorageSlots[i] && findStorageSlots[i]->dta == 0) {
            return i;
        }
    }
    for (int i = 0; i < kFindStorageSlots; i++) {
        if (!findStorageSlots[i]) {
            findStorageSlots[i] = new FindStorage();
            findStorageSlots[i]->clear();
            return i;
        }
    }
    return -1;
}

void TranslatedDisk::resetFindStorageSlots()
{
    for (FindStorage* slot : findStorageSlots) {
        if (slot) {
            slot->clear();
        }
    }
}

void TranslatedDisk::deleteFindStorageSlots()
{
    for (FindStorage*& slot : findStorageSlots) {
        delete slot;
        slot = nullptr;
    }
}

//---------------------------------------------------------------------------
// GEMDOS and BIOS: drives, directories, searches

void TranslatedDisk::onDsetdrv(uint8_t* cmd)
{
    int index = cmd[5];
    if (index >= kDriveCount) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetdrv -- new drive index: %d (letter %c) -> out of range, FAIL", index,
                   driveLetter(index));
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    if (index < 2) {
        currentDriveIndex = (uint8_t)index;
        Debug::out(LOG_DEBUG,
                   "TranslatedDisk::onDsetdrv -- new drive index: %d (letter %c) -> it's a floppy, not handled, current "
                   "drive changed",
                   index, driveLetter(index));
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    if (drives[index].enabled) {
        bool changed = currentDriveIndex != index;
        currentDriveIndex = (uint8_t)index;
        dataTrans->addDataWord(getDrivesBitmap());
        dataTrans->padDataToMul16();
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetdrv -- new drive index: %d (letter %c) -> is enabled, current drive: %s",
                   index, driveLetter(index), changed ? "really changed" : "was already it, not changed");
        dataTrans->setStatus(E_OK);
        return;
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetdrv -- new drive index: %d (letter %c) -> not handled", index,
               driveLetter(index));
    dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
}

void TranslatedDisk::onDgetdrv(uint8_t*)
{
    if (drives[currentDriveIndex].enabled) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDgetdrv -- current drive is enabled");
        dataTrans->setStatus(currentDriveIndex);
        return;
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onDgetdrv -- current drive not enabled, not handled");
    dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
}

void TranslatedDisk::onDsetpath(uint8_t*)
{
    if (!drives[currentDriveIndex].enabled) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetpath - current Drive Index - %d, not enabled, so not handled",
                   currentDriveIndex);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    if (!receiveParamBlock("TranslatedDisk::onDsetpath - failed to receive data...")) {
        return;
    }
    char* newAtariPath = (char*)dataBuffer;
    StPath p;
    if (!translateOrAnswer(newAtariPath, p,
                           {"TranslatedDisk::onDsetpath - newAtariPath: %s, createFullAtariPath failed!",
                            "TranslatedDisk::onDsetpath -- waiting for mount, call this function again to succeed later.",
                            nullptr})) {
        return;
    }
    const std::string& fullAtariPath = p.fullAtariPath;
    const std::string& hostPath = p.hostPath;
    int driveIndex = p.driveIndex;
    if (!hostPathExists(hostPath)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetpath - newAtariPath: %s, hostPathExist failed for %s", newAtariPath,
                   hostPath.c_str());
        dataTrans->setStatus(EPTHNF);
        return;
    }
    if (driveIndex != currentDriveIndex) {
        currentDriveIndex = (uint8_t)driveIndex;
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetpath - current drive changed to %c", driveLetter(driveIndex));
    }
    drives[currentDriveIndex].currentAtariPath = fullAtariPath;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetpath - newAtariPath: %s, host path: %s, fullAtariPath: %s - success",
               newAtariPath, hostPath.c_str(), fullAtariPath.c_str());
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onDgetpath(uint8_t* cmd)
{
    int which = cmd[5];
    int index = which == 0 ? currentDriveIndex : which - 1;
    if (!driveIsEnabled(index)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDgetpath - which drive: %d - not enabled!", which);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    std::string path = drives[index].currentAtariPath;
    pathSeparatorHostToAtari(path);
    dataTrans->addDataCString(path.c_str(), true);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onDgetpath - which drive: %d, atari path: %s", which, path.c_str());
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onDfree(uint8_t* cmd)
{
    int which = cmd[5];
    int index = which == 0 ? currentDriveIndex : which - 1;
    if (!driveIsEnabled(index)) {
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    uint32_t freeClusters = 0, totalClusters = 0, sectorsPerCluster = 0;
    struct statvfs vfs;
    std::string path = drives[index].hostRootPath + "/.";
    if (statvfs(path.c_str(), &vfs) == 0) {
        freeClusters = (uint32_t)vfs.f_bfree;
        totalClusters = (uint32_t)vfs.f_blocks;
        sectorsPerCluster = (uint32_t)(vfs.f_frsize >> 9);   // f_blocks counts fragments
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDfree - free: %lu, total: %lu, spc: %d", (unsigned long)freeClusters,
                   (unsigned long)totalClusters, (int)sectorsPerCluster);
    } else {
        Debug::out(LOG_ERROR, "TranslatedDisk::onDfree - statvfs FAIL");
    }
    if (isDriveIndexReadOnly(index)) {
        freeClusters = 0;
    }
    dataTrans->addDataDword(freeClusters);
    dataTrans->addDataDword(totalClusters);
    dataTrans->addDataDword(512);
    dataTrans->addDataDword(sectorsPerCluster);
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onDcreate(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onDcreate - failed to receive data...")) {
        return;
    }
    char* newAtariPath = (char*)dataBuffer;
    size_t len = strlen(newAtariPath);
    if (len > 0 && newAtariPath[len - 1] == '\\') {
        dataTrans->setStatus(EPTHNF);
        return;
    }
    if (containsWildcards(newAtariPath)) {
        dataTrans->setStatus(EACCDN);
        return;
    }
    StPath p;
    if (!translateOrAnswer(newAtariPath, p,
                           {"TranslatedDisk::onDcreate - newAtariPath: %s -- createFullAtariPath failed",
                            "TranslatedDisk::onDcreate -- waiting for mount, call this function again to succeed later.",
                            "TranslatedDisk::onDcreate - newAtariPath: %s -- path is read only"})) {
        return;
    }
    const std::string& hostPath = p.hostPath;
    if (hostPathExists(hostPath)) {
        dataTrans->setStatus(EACCDN);
        return;
    }
    std::string parent = hostPath.substr(0, hostPath.rfind('/'));
    if (!hostPathExists(parent)) {
        dataTrans->setStatus(EPTHNF);
        return;
    }
    DirTranslator& names = drives[p.driveIndex].dirTranslator;
    DirTranslator::EntryChange change = names.beforeEntryChange(hostPath);
    if (mkdir(hostPath.c_str(), 0775) == 0) {
        names.afterEntryChange(change, true);
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDcreate - newAtariPath: %s -> hostPath: %s -- dir created", newAtariPath,
                   hostPath.c_str());
        dataTrans->setStatus(E_OK);
        return;
    }
    int err = errno;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onDcreate - newAtariPath: %s -> hostPath: %s -- failed to create dir",
               newAtariPath, hostPath.c_str());
    dataTrans->setStatus((err == EEXIST || err == EACCES) ? EACCDN : EINTRN);
}

void TranslatedDisk::onDdelete(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onDdelete - failed to receive data...")) {
        return;
    }
    char* newAtariPath = (char*)dataBuffer;
    StPath p;
    if (!translateOrAnswer(
            newAtariPath, p,
            {"TranslatedDisk::onDdelete - newAtariPath: %s -- createFullAtariPath failed, the path doesn't bellong to us",
             "TranslatedDisk::onDdelete -- waiting for mount, call this function again to succeed later.", nullptr})) {
        return;
    }
    const std::string& hostPath = p.hostPath;
    // The drive's root is its mount point: never removed from the ST.
    if (isDriveIndexReadOnly(p.driveIndex) || p.zipDirNestingLevel > 0 || p.fullAtariPath.empty()) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDdelete - newAtariPath: %s -> hostPath: %s -- path is read only",
                   newAtariPath, hostPath.c_str());
        dataTrans->setStatus(EACCDN);
        return;
    }
    DirTranslator& names = drives[p.driveIndex].dirTranslator;
    DirTranslator::EntryChange change = names.beforeEntryChange(hostPath);
    int result = deleteDirectoryPlain(hostPath);
    if (result == 0) {
        names.afterEntryChange(change, false);
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onDdelete - deleting directory hostPath: %s, result is %d", hostPath.c_str(),
               result);
    dataTrans->setStatus((uint8_t)result);
}

int TranslatedDisk::deleteDirectoryPlain(const std::string& hostPath)
{
    if (rmdir(hostPath.c_str()) == 0) {
        return 0;
    }
    Debug::out(LOG_ERROR, "TranslatedDisk::deleteDirectoryPlain rmdir(%s) : %s", hostPath.c_str(), strerror(errno));
    return -36;
}

void TranslatedDisk::onFrename(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onFrename - failed to receive data...")) {
        return;
    }
    dataBuffer[kParamBlockSize + 1] = 0;
    char* oldAtariPath = (char*)dataBuffer;
    char* newAtariPath = oldAtariPath + strlen(oldAtariPath) + 1;
    replaceNonAllowedCharacters(oldAtariPath);
    replaceNonAllowedCharacters(newAtariPath);

    std::string oldFullAtariPath, oldHostPath, newFullAtariPath, newHostPath;
    int oldDrive, newDrive, zipLevel;
    bool oldWaiting = false, newWaiting = false;
    bool oldOk = createFullAtariPathAndFullHostPath(oldAtariPath, oldFullAtariPath, oldDrive, oldHostPath, oldWaiting,
                                                    zipLevel);
    bool oldEscaped = lastPathEscaped;
    bool newOk = createFullAtariPathAndFullHostPath(newAtariPath, newFullAtariPath, newDrive, newHostPath, newWaiting,
                                                    zipLevel);
    bool newEscaped = lastPathEscaped;
    if (oldWaiting) {
        dataTrans->setStatus(TRAN_STATUS_WAIT_FOR_MOUNT);
        return;
    }
    if (oldEscaped || newEscaped) {
        dataTrans->setStatus(EACCDN);
        return;
    }
    if (!oldOk || !newOk) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFrename - failed to createFullAtariPath for %s or %s", oldAtariPath,
                   newAtariPath);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFrename - rename %s to %s", oldHostPath.c_str(), newHostPath.c_str());
    if (isDriveIndexReadOnly(oldDrive) || isDriveIndexReadOnly(newDrive) || zipLevel > 0 ||
        oldFullAtariPath.empty() || newFullAtariPath.empty()) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFrename - it's read only");
        dataTrans->setStatus(EACCDN);
        return;
    }
    struct stat oldSt, newSt;
    if (stat(oldHostPath.c_str(), &oldSt) != 0) {
        dataTrans->setStatus(EFILNF);
        return;
    }
    // GEMDOS never replaces an existing file by renaming onto it (a case-only
    // rename of the same file is fine).
    if (lstat(newHostPath.c_str(), &newSt) == 0 && (newSt.st_dev != oldSt.st_dev || newSt.st_ino != oldSt.st_ino)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFrename - %s already exists", newHostPath.c_str());
        dataTrans->setStatus(EACCDN);
        return;
    }
    DirTranslator& oldNames = drives[oldDrive].dirTranslator;
    DirTranslator& newNames = drives[newDrive].dirTranslator;
    DirTranslator::EntryChange oldChange = oldNames.beforeEntryChange(oldHostPath);
    DirTranslator::EntryChange newChange = newNames.beforeEntryChange(newHostPath);
    auto renamed = [&] {
        oldNames.afterEntryChange(oldChange, false);
        newNames.afterEntryChange(newChange, true);
        dataTrans->setStatus(E_OK);
    };
    if (rename(oldHostPath.c_str(), newHostPath.c_str()) == 0) {
        renamed();
        return;
    }
    // ZIP folders live in /tmp, the other drives on file systems of their own:
    // a file moved out of one is copied across.
    if (errno == EXDEV && S_ISREG(oldSt.st_mode)) {
        if (Utils::copyFile(oldHostPath, newHostPath) && unlink(oldHostPath.c_str()) == 0) {
            renamed();
            return;
        }
        unlink(newHostPath.c_str());   // it did not exist before
        Debug::out(LOG_ERROR, "TranslatedDisk::onFrename - moving %s to %s across file systems failed",
                   oldHostPath.c_str(), newHostPath.c_str());
    }
    dataTrans->setStatus(EACCDN);
}

void TranslatedDisk::onFdelete(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onFdelete - failed to receive data...")) {
        return;
    }
    char* atariPath = (char*)dataBuffer;
    StPath p;
    if (!translateOrAnswer(atariPath, p,
                           {"TranslatedDisk::onFdelete - %s - createFullAtariPath failed",
                            "TranslatedDisk::onFdelete  -- waiting for mount, call this function again to succeed later.",
                            "TranslatedDisk::onFdelete - %s - it's read only"})) {
        return;
    }
    const std::string& hostPath = p.hostPath;
    if (!hostPathExists(hostPath)) {
        dataTrans->setStatus(EFILNF);
        return;
    }
    struct stat st;
    if (stat(hostPath.c_str(), &st) != 0) {
        Debug::out(LOG_ERROR, "TranslatedDisk::onFdelete() -- stat(%s) failed", hostPath.c_str());
        dataTrans->setStatus(EINTRN);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        Debug::out(LOG_ERROR, "TranslatedDisk::onFdelete() -- can't use Fdelete() to delete a directory!");
        dataTrans->setStatus(EFILNF);
        return;
    }
    DirTranslator& names = drives[p.driveIndex].dirTranslator;
    DirTranslator::EntryChange change = names.beforeEntryChange(hostPath);
    if (unlink(hostPath.c_str()) == 0) {
        names.afterEntryChange(change, false);
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFdelete - %s - deleted, success", atariPath);
        dataTrans->setStatus(E_OK);
        return;
    }
    int err = errno;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFdelete - %s - unlink failed", atariPath);
    dataTrans->setStatus(err == ENOENT ? EFILNF : ((err == EPERM || err == EACCES) ? EACCDN : EINTRN));
}

void TranslatedDisk::onFattrib(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onFattrib - failed to receive data...")) {
        return;
    }
    bool setAttributes = dataBuffer[0] != 0;
    uint8_t newAttributes = dataBuffer[1];
    char* atariPath = (char*)dataBuffer + 2;
    StPath p;
    if (!translateOrAnswer(atariPath, p, {nullptr, nullptr, nullptr})) {
        return;
    }
    const std::string& hostPath = p.hostPath;
    struct stat st;
    if (stat(hostPath.c_str(), &st) != 0) {
        Debug::out(LOG_ERROR, "TranslatedDisk::onFattrib() -- stat(%s) failed", hostPath.c_str());
        dataTrans->setStatus(EINTRN);
        return;
    }
    uint8_t attributes = S_ISDIR(st.st_mode) ? FA_DIR : 0;
    bool onFat = false;
    int fd = open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);   // a pipe must not stall us
    if (fd >= 0) {
        uint32_t fatAttributes = 0;
        if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &fatAttributes) == 0) {
            onFat = true;
            attributes |= (uint8_t)(fatAttributes & (FA_READONLY | FA_HIDDEN | FA_SYSTEM));
        }
        close(fd);
    }
    if (setAttributes && onFat) {
        fd = open(hostPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            Debug::out(LOG_ERROR, "TranslatedDisk::onFattrib() -- setting attributes open(%s) failed", hostPath.c_str());
            dataTrans->setStatus(EACCDN);
            return;
        }
        uint32_t fatAttributes = newAttributes & (FA_READONLY | FA_HIDDEN | FA_SYSTEM | FA_VOLUME | FA_DIR | FA_ARCHIVE);
        if (ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &fatAttributes) != 0) {
            Debug::out(LOG_ERROR, "TranslatedDisk::onFattrib() -- ioctl(%s, FAT_IOCTL_SET_ATTRIBUTES, %x) failed errno %d",
                       hostPath.c_str(), fatAttributes, errno);
        } else {
            Debug::out(LOG_DEBUG, "TranslatedDisk::onFattrib() -- FAT attributes %x set %s", fatAttributes,
                       hostPath.c_str());
        }
        close(fd);
    }
    dataTrans->setStatus(attributes);
}

std::string TranslatedDisk::attributesToString(uint8_t attributes)
{
    static const char* names[] = {"FA_READONLY ", "FA_HIDDEN ", "FA_SYSTEM ", "FA_VOLUME ", "FA_DIR ", "FA_ARCHIVE "};
    std::string text;
    for (int bit = 0; bit < 6; bit++) {
        if (attributes & (1 << bit)) {
            text += names[bit];
        }
    }
    return text.empty() ? "(none)" : text;
}

void TranslatedDisk::onFsfirst(uint8_t*)
{
    findStorage->clear();
    if (!receiveParamBlock("TranslatedDisk::onFsfirst - failed to receive data...")) {
        return;
    }
    uint32_t dta = Utils::getDword(dataBuffer);
    uint8_t findAttributes = dataBuffer[4];
    char* atariSearchString = (char*)dataBuffer + 5;
    replaceNonAllowedCharacters(atariSearchString);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst(%08x) - atari search string: %s, find attribs: 0x%02x", dta,
               atariSearchString, findAttributes);
    if (flags.logLevel > LOG_ERROR) {
        Debug::out(LOG_DEBUG, "find attribs: 0x%02x -> %s", findAttributes, attributesToString(findAttributes).c_str());
    }

    StPath p;
    if (!translateOrAnswer(atariSearchString, p,
                           {"TranslatedDisk::onFsfirst - atari search string: %s -- failed to create host path",
                            nullptr, nullptr})) {
        return;
    }
    const std::string& hostSearchPath = p.hostPath;
    int driveIndex = p.driveIndex;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - atari search string: %s, host search string: %s",
               atariSearchString, hostSearchPath.c_str());

    std::string dir, pattern;
    Utils::splitFilenameFromPath(hostSearchPath, dir, pattern);
    bool rootDir = isRootDir(dir);
    bool useZipDirs = useZipDir && p.zipDirNestingLevel <= 2;

    if (!drives[driveIndex].dirTranslator.buildGemdosFindstorageData(*findStorage, hostSearchPath, findAttributes,
                                                                      rootDir, useZipDirs)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - host search string: %s -- failed to build gemdos find storage data",
                   hostSearchPath.c_str());
        dataTrans->setStatus(EFILNF);
        return;
    }
    if (findStorage->count == 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - host search string: %s 0 entries found", hostSearchPath.c_str());
        dataTrans->setStatus(EFILNF);
        return;
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - host search string: %s -- found %d dir entries",
               hostSearchPath.c_str(), findStorage->count);

    int slot = getFindStorageIndexByDta(dta);
    if (slot >= 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - DTA %08x is in findStorage, reusing...", dta);
    } else {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - DTA %08x not in findStorage, will try to find empty findStorage slot",
                   dta);
        slot = getEmptyFindStorageIndex();
    }
    if (slot < 0) {
        // Programs that stop a search early never free their slot: take the one unused longest.
        slot = 0;
        for (int i = 1; i < kFindStorageSlots; i++) {
            if (findStorageLastUse[i] < findStorageLastUse[slot]) {
                slot = i;
            }
        }
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsfirst - all storage slots in use, reusing the oldest (%d)", slot);
    }
    // The scratch table becomes the slot and the slot's old table the next scratch.
    FindStorage* filled = findStorage;
    findStorage = findStorageSlots[slot];
    findStorageSlots[slot] = filled;
    filled->dta = dta;
    findStorage->clear();
    touchFindStorage(slot);
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onFsnext(uint8_t* cmd)
{
    uint32_t dta = Utils::getDword(cmd + 5);
    uint16_t dirIndex = Utils::getWord(cmd + 9);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFsnext -- DTA: %08x, dirIndex: %d", dta, dirIndex);
    int slot = getFindStorageIndexByDta(dta);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsnext(%08x) - the findBuffer for this DTA not found!", dta);
        dataTrans->setStatus(ENMFIL);
        return;
    }
    FindStorage* fs = findStorageSlots[slot];
    if (dirIndex >= fs->count) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsnext(%08x) - no more DTA remaining", dta);
        fs->clear();
        dataTrans->setStatus(ENMFIL);
        return;
    }
    int n = std::min(fs->count - dirIndex, kMaxFsnextEntries);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFsnext(%08x) - sending %d DTAs to ST", dta, n);
    dataTrans->addDataWord((uint16_t)n);
    dataTrans->addDataBfr(fs->entry(dirIndex), n * findentry::kSizeOf, true);
    touchFindStorage(slot);
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onFsnext_last(uint8_t* cmd)
{
    uint32_t dta = Utils::getDword(cmd + 5);
    int slot = getFindStorageIndexByDta(dta);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFsnext_last(%08x) - the findBuffer for this DTA not found!", dta);
        dataTrans->setStatus(EIHNDL);
        return;
    }
    findStorageSlots[slot]->clear();
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onDrvMap(uint8_t*)
{
    uint16_t bitmap = getDrivesBitmap();
    dataTrans->addDataWord(bitmap);
    dataTrans->addDataWord(0);
    dataTrans->padDataToMul16();
    if (flags.logLevel > LOG_ERROR) {
        std::string letters;
        for (int i = 2; i < kDriveCount; i++) {
            if (drives[i].enabled) {
                letters += driveLetter(i);
            }
        }
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDrvMap -- translated drives: %s", letters.c_str());
    }
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onMediach(uint8_t*)
{
    uint16_t changed = 0;
    int count = 0;
    for (int i = 2; i < kDriveCount; i++) {
        if (drives[i].enabled && drives[i].mediaChanged) {
            changed |= (uint16_t)(1 << i);
            count++;
            Debug::out(LOG_DEBUG, "TranslatedDisk::onMediach() - drive %c: changed", driveLetter(i));
        }
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onMediach() - drives changed count: %d", count);
    dataTrans->addDataWord(changed);
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onGetbpb(uint8_t* cmd)
{
    int index = cmd[5];
    if (index >= kDriveCount || !drives[index].enabled) {
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    drives[index].mediaChanged = false;
    onPexec_getBpb(cmd);
}

//---------------------------------------------------------------------------
// GEMDOS: open files

int TranslatedDisk::findEmptyFileSlot() const
{
    for (int i = 0; i < kFileSlots; i++) {
        if (!files[i].hostFile) {
            return i;
        }
    }
    return -1;
}

int TranslatedDisk::findFileHandleSlot(int atariHandle) const
{
    for (int i = 0; i < kFileSlots; i++) {
        if (files[i].hostFile && files[i].atariHandle == atariHandle) {
            return i;
        }
    }
    return -1;
}

uint32_t TranslatedDisk::bytesToEndOfFile(FILE* f) const
{
    if (!f) {
        return 0;
    }
    off_t position = ftello(f);
    if (position < 0 || fseeko(f, 0, SEEK_END) != 0) {
        return 0;
    }
    off_t end = ftello(f);
    fseeko(f, position, SEEK_SET);
    return end > position ? (uint32_t)(end - position) : 0;
}

// stdio wants a positioning call between reading and writing the same stream.
void TranslatedDisk::switchDirection(TranslatedFile& file, int op)
{
    if (file.lastOp != FILE_OP_NONE && file.lastOp != op) {
        fseeko(file.hostFile, 0, SEEK_CUR);
    }
    file.lastOp = op;
}

void TranslatedDisk::onFcreate(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onFcreate - failed to receive data...")) {
        return;
    }
    uint8_t attributes = dataBuffer[0];
    char* atariPath = (char*)dataBuffer + 1;
    if (containsWildcards(atariPath)) {
        dataTrans->setStatus(EACCDN);
        return;
    }
    StPath p;
    if (!translateOrAnswer(atariPath, p,
                           {"TranslatedDisk::onFcreate - %s - createFullAtariPath failed",
                            "TranslatedDisk::onFcreate -- waiting for mount, call this function again to succeed later.",
                            "TranslatedDisk::onFcreate - %s - it's read only"})) {
        return;
    }
    const std::string& hostPath = p.hostPath;
    int slot = findEmptyFileSlot();
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFcreate - %s - no empty slot", atariPath);
        dataTrans->setStatus(ENHNDL);
        return;
    }
    struct stat st;
    if (stat(hostPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFcreate - %s - exists and is not a regular file", atariPath);
        dataTrans->setStatus(EACCDN);
        return;
    }
    DirTranslator& names = drives[p.driveIndex].dirTranslator;
    DirTranslator::EntryChange change = names.beforeEntryChange(hostPath);
    FILE* f = fopen(hostPath.c_str(), "wb+e");
    if (!f) {
        int err = errno;
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFcreate - %s - fopen failed : %s (ERROR %d)", atariPath, strerror(err),
                   err);
        dataTrans->setStatus(err == ENOENT ? EPTHNF : ((err == ENFILE || err == EMFILE) ? ENHNDL : EACCDN));
        return;
    }
    names.afterEntryChange(change, true);
    // Only FAT keeps these attributes; elsewhere there is nothing to set.
    if (isOnFatFileSystem(fileno(f))) {
        uint32_t fatAttributes = attributes & (FA_READONLY | FA_HIDDEN | FA_SYSTEM | FA_VOLUME | FA_DIR | FA_ARCHIVE);
        if (ioctl(fileno(f), FAT_IOCTL_SET_ATTRIBUTES, &fatAttributes) != 0) {
            Debug::out(LOG_ERROR, "TranslatedDisk::onFcreate -- failed to set (FAT) files attributes on %s",
                       hostPath.c_str());
        } else {
            Debug::out(LOG_DEBUG, "TranslatedDisk::onFcreate -- attributes %x set on %s", fatAttributes, hostPath.c_str());
        }
    }
    fclose(f);
    f = fopen(hostPath.c_str(), "rb+e");
    if (!f) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFcreate - %s - fopen failed for reopening", atariPath);
        dataTrans->setStatus(EACCDN);
        return;
    }
    TranslatedFile& file = files[slot];
    file = TranslatedFile();
    file.hostFile = f;
    file.atariHandle = (uint8_t)slot;
    file.hostPath = hostPath;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFcreate - %s - success, index is: %d", atariPath, slot);
    dataTrans->setStatus((uint8_t)slot);
}

void TranslatedDisk::onFopen(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onFopen - failed to receive data...")) {
        return;
    }
    int mode = dataBuffer[0] & 0x07;
    char* atariPath = (char*)dataBuffer + 1;
    StPath p;
    if (!translateOrAnswer(
            atariPath, p,
            {"TranslatedDisk::onFopen - %s - createFullAtariPath failed",
             "TranslatedDisk::onFopen -- waiting for mount, call this function again to succeed later.",
             mode != 0 ? "TranslatedDisk::onFopen - %s - fopen mode is write, but file is read only, fail! " : nullptr})) {
        return;
    }
    const std::string& hostPath = p.hostPath;
    int slot = findEmptyFileSlot();
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFopen - %s - no empty slot, failed", atariPath);
        dataTrans->setStatus(ENHNDL);
        return;
    }
    bool write = mode == 1 || mode == 2;
    struct stat st;
    bool exists = stat(hostPath.c_str(), &st) == 0;
    if (!write && !exists) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFopen - %s - fopen mode is just read, but the file does not exist, failed!",
                   atariPath);
        dataTrans->setStatus(EFILNF);
        return;
    }
    // Folders, pipes and device nodes open on Linux, but they are no GEMDOS files
    // (a pipe would stall the core thread, a device node reach the device itself).
    if (exists && !S_ISREG(st.st_mode)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFopen - %s - not a regular file, failed!", atariPath);
        dataTrans->setStatus(write ? EACCDN : EFILNF);
        return;
    }
    FILE* f = fopen(hostPath.c_str(), write ? "rb+e" : "rbe");
    if (!f) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFopen - %s - fopen failed!", atariPath);
        dataTrans->setStatus(EACCDN);
        return;
    }
    TranslatedFile& file = files[slot];
    file = TranslatedFile();
    file.hostFile = f;
    file.atariHandle = (uint8_t)slot;
    file.hostPath = hostPath;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFopen - %s - success, index is %d", atariPath, slot);
    dataTrans->setStatus((uint8_t)slot);
}

void TranslatedDisk::onFclose(uint8_t* cmd)
{
    int handle = cmd[5];
    int slot = findFileHandleSlot(handle);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFclose - handle %d not found, not handled", handle);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    if (!dataTrans->recvData(dataBuffer, kFcloseBlockSize)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFclose - failed to receive data...");
        dataTrans->setStatus(EINTRN);
        return;
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFclose - closing handle %d (index %d)", handle, slot);
    TranslatedFile& file = files[slot];
    bool ok = true;
    if (file.written) {
        // Data from the ST reaches the disk now, and a failed write is reported.
        ok = fflush(file.hostFile) == 0;
        ok = (fsync(fileno(file.hostFile)) == 0) && ok;
    }
    ok = (fclose(file.hostFile) == 0) && ok;
    if (!ok) {
        Debug::out(LOG_ERROR, "TranslatedDisk::onFclose - writing %s failed: %s", file.hostPath.c_str(), strerror(errno));
    }
    file = TranslatedFile();
    dataTrans->setStatus(ok ? E_OK : EINTRN);
}

void TranslatedDisk::onFread(uint8_t* cmd)
{
    int handle = cmd[5];
    uint32_t byteCount = Utils::get24bits(cmd + 6);
    int seekOffset = (int8_t)cmd[9];
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFread - atariHandle: %d, byteCount: %d, seekOffset: %d", handle,
               (int)byteCount, seekOffset);
    int slot = findFileHandleSlot(handle);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFread - atari handle %d not found, not handling", handle);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    if (byteCount > kMaxTransfer) {
        Debug::out(LOG_DEBUG,
                   "TranslatedDisk::onFread - trying to transfer more than MAX SECTORS in one transfer (byteCount: %d)",
                   (int)byteCount);
        dataTrans->setStatus(EINTRN);
        return;
    }
    TranslatedFile& file = files[slot];
    if (seekOffset != 0) {
        if (fseeko(file.hostFile, seekOffset, SEEK_CUR) != 0) {
            Debug::out(LOG_DEBUG, "TranslatedDisk::onFread - fseek %d failed", seekOffset);
            dataTrans->setStatus(EINTRN);
            return;
        }
        file.lastOp = FILE_OP_NONE;
    }
    switchDirection(file, FILE_OP_READ);
    size_t got = fread(dataBuffer, 1, roundUp16(byteCount), file.hostFile);
    dataTrans->addDataBfr(dataBuffer, (int)got, true);
    file.lastDataCount = (uint32_t)got;
    if (got == byteCount) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFread - all %d bytes transfered", (int)got);
        dataTrans->setStatus(E_OK);
    } else {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFread - only %d bytes out of %d bytes transfered", (int)got,
                   (int)byteCount);
        dataTrans->setStatus(TRAN_STATUS_PARTIAL);
    }
}

namespace {
// After a failed flush: how many bytes the kernel took since positionBefore. What
// is left in the stream's buffer is dropped, so the file position matches the file.
size_t bytesInKernelSince(FILE* f, off_t positionBefore, size_t buffered)
{
    off_t now = lseek(fileno(f), 0, SEEK_CUR);
    __fpurge(f);
    clearerr(f);
    off_t taken = now < positionBefore ? 0 : now - positionBefore;
    if (now >= 0) {
        fseeko(f, now, SEEK_SET);
    }
    return taken < (off_t)buffered ? (size_t)taken : buffered;
}
}  // namespace

void TranslatedDisk::onFwrite(uint8_t* cmd)
{
    int handle = cmd[5];
    uint32_t byteCount = Utils::get24bits(cmd + 6);
    int slot = findFileHandleSlot(handle);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFwrite - atariHandle %d not found, not handled", handle);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    if (byteCount > kMaxTransfer) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFwrite - trying to transfer more than MAX SECTORS count of bytes (%d)",
                   (int)byteCount);
        dataTrans->setStatus(EINTRN);
        return;
    }
    TranslatedFile& file = files[slot];
    switchDirection(file, FILE_OP_WRITE);
    off_t positionBefore = ftello(file.hostFile);
    // A repeated Fwrite (its answer was lost) carries the same data again:
    // it goes to where the first attempt started, so it lands in the file once.
    bool retryOfLast = commandIsRetry && lastFwrite.valid && lastFwrite.slot == slot &&
                       lastFwrite.byteCount == byteCount;
    if (retryOfLast && positionBefore != lastFwrite.positionBefore) {
        if (fseeko(file.hostFile, lastFwrite.positionBefore, SEEK_SET) != 0) {
            dataTrans->setStatus(EINTRN);
            return;
        }
        positionBefore = lastFwrite.positionBefore;
    }
    lastFwrite.valid = true;
    lastFwrite.slot = slot;
    lastFwrite.byteCount = byteCount;
    lastFwrite.positionBefore = positionBefore;

    if (!dataTrans->recvData(dataBuffer, roundUp16(byteCount))) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFwrite - failed to get data from Ruvo");
        dataTrans->setStatus(EINTRN);
        return;
    }
    size_t written = fwrite(dataBuffer, 1, byteCount, file.hostFile);
    // The answer tells the ST its bytes are written: they must be in the kernel by then.
    if (fflush(file.hostFile) != 0) {
        written = bytesInKernelSince(file.hostFile, positionBefore, written);
    }
    file.written = true;
    file.lastDataCount = (uint32_t)written;
    if (written == byteCount) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFwrite - all %d bytes were written", (int)written);
        dataTrans->setStatus(E_OK);
    } else {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFwrite - didn't write all data - only %d bytes out of %d were written",
                   (int)written, (int)byteCount);
        dataTrans->setStatus(TRAN_STATUS_PARTIAL);
    }
}

void TranslatedDisk::onFseek(uint8_t* cmd)
{
    int32_t offset = (int32_t)Utils::getDword(cmd + 5);
    int handle = cmd[9];
    int seekMode = cmd[10];
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFseek - atariHandle: %d, offset: %d, seekMode: %d", handle, (int)offset,
               seekMode);
    int slot = findFileHandleSlot(handle);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFseek - atariHandle %d not found, not handled", handle);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    TranslatedFile& file = files[slot];
    int whence = seekMode == 1 ? SEEK_CUR : (seekMode == 2 ? SEEK_END : SEEK_SET);
    if (fseeko(file.hostFile, offset, whence) != 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFseek - fseek %d, %d failed", (int)offset, seekMode);
        dataTrans->setStatus(EINTRN);
        return;
    }
    file.lastOp = FILE_OP_NONE;
    off_t position = ftello(file.hostFile);
    if (position < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFseek - ftell failed");
        dataTrans->setStatus(EINTRN);
        return;
    }
    uint32_t toEnd = bytesToEndOfFile(file.hostFile);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFseek - ok, current position is %d, and we got %d bytes to end of file",
               (int)position, (int)toEnd);
    dataTrans->addDataDword((uint32_t)position);
    dataTrans->addDataDword(toEnd);
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onFdatime(uint8_t* cmd)
{
    int handle = cmd[5] & 0x7F;
    bool set = (cmd[5] & 0x80) != 0;
    uint16_t timeWord = Utils::getWord(cmd + 6);
    uint16_t dateWord = Utils::getWord(cmd + 8);
    int slot = findFileHandleSlot(handle);
    if (slot < 0) {
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    TranslatedFile& file = files[slot];
    // Buffered data written later would move the time again.
    fflush(file.hostFile);
    if (set) {
        struct tm t;
        Utils::fileTimeFromAtari(dateWord, timeWord, t);
        t.tm_isdst = 0;
        time_t seconds = mktime(&t);
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFdatime %hu %hu => %d (%04d-%02d-%02d %02d:%02d:%02d)", timeWord,
                   dateWord, (int)seconds, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        struct timeval times[2];
        times[0].tv_sec = times[1].tv_sec = seconds;
        times[0].tv_usec = times[1].tv_usec = 0;
        dataTrans->setStatus(utimes(file.hostPath.c_str(), times) == 0 ? E_OK : EINTRN);
        return;
    }
    struct stat st;
    if (stat(file.hostPath.c_str(), &st) != 0) {
        Debug::out(LOG_ERROR, "TranslatedDisk::onFdatime - stat(%s) failed, errno %d", file.hostPath.c_str(), errno);
        dataTrans->setStatus(EINTRN);
        return;
    }
    struct tm local;
    time_t mtime = st.st_mtime;
    localtime_r(&mtime, &local);
    dataTrans->addDataWord(Utils::fileTimeToAtariTime(&local));
    dataTrans->addDataWord(Utils::fileTimeToAtariDate(&local));
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onFtell(uint8_t* cmd)
{
    int slot = findFileHandleSlot(cmd[5]);
    if (slot < 0) {
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    off_t position = ftello(files[slot].hostFile);
    if (position < 0) {
        dataTrans->setStatus(EINTRN);
        return;
    }
    dataTrans->addDataDword((uint32_t)position);
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onRWDataCnt(uint8_t* cmd)
{
    int slot = findFileHandleSlot(cmd[5]);
    if (slot < 0) {
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    dataTrans->addDataDword(files[slot].lastDataCount);
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::getByteCountToEndOfFile(uint8_t* cmd)
{
    int handle = cmd[5];
    int slot = findFileHandleSlot(handle);
    if (slot < 0) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::getByteCountToEndOfFile - atari handle %d not found, not handling", handle);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    uint32_t toEnd = bytesToEndOfFile(files[slot].hostFile);
    files[slot].lastOp = FILE_OP_NONE;
    dataTrans->addDataDword(toEnd);
    dataTrans->padDataToMul16();
    Debug::out(LOG_DEBUG, "TranslatedDisk::getByteCountToEndOfFile - for atari handle %d - there are %d bytes until the end of file",
               handle, (int)toEnd);
    dataTrans->setStatus(E_OK);
}

//---------------------------------------------------------------------------
// Transfer tests and ACSI IDs

void TranslatedDisk::onTestRead(uint8_t* cmd)
{
    uint32_t count = std::min(Utils::get24bits(cmd + 5), kMaxTransfer);
    uint16_t seed = Utils::getWord(cmd + 8);
    uint32_t words = (count + 1) / 2;   // an odd count still gets its last started word
    for (uint32_t i = 0; i < words; i++) {
        dataTrans->addDataWord((uint16_t)(seed ^ i));
    }
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onTestWrite(uint8_t* cmd)
{
    uint32_t count = std::min(Utils::get24bits(cmd + 5), kMaxTransfer);
    uint16_t seed = Utils::getWord(cmd + 8);
    if (!dataTrans->recvData(dataBuffer, count)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onTestWrite - failed to receive data...");
        dataTrans->setStatus(EINTRN);
        return;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint16_t word = (uint16_t)(seed ^ (i / 2));
        uint8_t expected = (i & 1) ? (uint8_t)word : (uint8_t)(word >> 8);
        if (dataBuffer[i] != expected) {
            dataTrans->setStatus(E_CRC);
            return;
        }
    }
    dataTrans->setStatus(E_OK);
}

int TranslatedDisk::findIdWithDevType(int devType, const uint8_t* acsiIdDevType)
{
    for (int id = 0; id < 8; id++) {
        if (acsiIdDevType[id] == devType) {
            return id;
        }
    }
    return -1;
}

void TranslatedDisk::onGetACSIids(uint8_t*)
{
    Settings s;
    AcsiIdInfo info;
    s.loadAcsiIDs(info, true);
    dataTrans->addDataBfr(info.acsiIdDevType, 8, false);
    dataTrans->addDataByte(info.enabledIdBits);
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onSetACSIids(uint8_t*)
{
    if (!dataTrans->recvData(dataBuffer, kSetAcsiIdsBlockSize)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onSetACSIids - failed to receive data...");
        dataTrans->setStatus(EINTRN);
        return;
    }
    int id = dataBuffer[0];
    int devType = dataBuffer[1];
    Debug::out(LOG_DEBUG, "TranslatedDisk::onSetACSIids - setting devType %d to ID %d", devType, id);
    Settings s;
    AcsiIdInfo info;
    s.loadAcsiIDs(info, true);

    char key[32];
    if (devType == DEVTYPE_TRANSLATED || devType == DEVTYPE_SD) {
        int existing = findIdWithDevType(devType, info.acsiIdDevType);
        if (existing == id) {
            Debug::out(LOG_DEBUG, "TranslatedDisk::onSetACSIids - ID not changed, not saving it (it's OK)");
            dataTrans->setStatus(E_OK);
            return;
        }
        if (existing >= 0) {
            snprintf(key, sizeof(key), "ACSI_DEVTYPE_%d", existing);
            s.setInt(key, DEVTYPE_OFF);
            Debug::out(LOG_DEBUG, "TranslatedDisk::onSetACSIids - the devType %d was already on ID %d, disabling it there",
                       devType, existing);
        }
    }
    snprintf(key, sizeof(key), "ACSI_DEVTYPE_%d", id);
    s.setInt(key, devType);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onSetACSIids - new ID %d was set to devType %d", id, devType);
    dataTrans->setStatus(E_OK);

    // Raised by raisePendingReload once the dispatch has released our mutex.
    acsiIdsReloadPending = true;
    Utils::forceSync();
}

// The screenshot bytes of the shared event record: read, and the request cleared.
void TranslatedDisk::takeScreenshotRequest(uint8_t& vblEnabled, uint8_t& doScreenShot)
{
    vblEnabled = events.screenShotVblEnabled;
    doScreenShot = events.doScreenShot.exchange(0);
}
