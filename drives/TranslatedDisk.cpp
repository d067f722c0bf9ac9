// The translated drive (module 3): GEMDOS and BIOS calls of the ST on Linux
// folders. The command table below is where a reader starts: it names every
// function code's handler. This file holds the protocol itself (construction, the
// device's own functions, the settings and the drive table, the transfer tests and
// ACSI IDs); the handlers of each family sit beside it in files of their own:
// TranslatedDiskPaths.cpp (path translation), TranslatedDiskDirectories.cpp
// (drives and directories), TranslatedDiskSearch.cpp (Fsfirst, Fsnext),
// TranslatedDiskFiles.cpp (open files), TranslatedDiskZip.cpp (ZIP files as
// folders) and TranslatedDiskPexec.cpp (the Pexec image).
#include "drives/TranslatedDisk.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "core/AcsiDataTrans.h"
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

// Several codes may share a handler, as the two screencast codes do. Rows named "unknown" are
// served all the same; in the log they look like codes that have no row, so the log name does not
// tell whether a function exists.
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

// Linear search in which the first matching row wins, so a second row for the same code would have
// no effect. Returns nullptr for a code without a row, which callers have to check.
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

const uint32_t kSetAcsiIdsBlockSize = 16;
const char* kIdentifyText = "Quorvane translated disk";
const char* kConfigDrivePath = "/tmp/configdrive";
const char* kSharedDrivePath = "/mnt/shared";

}   // namespace

// A default pthread mutex is not recursive. reloadSettings takes it, so a thread that already
// holds it must not call reloadSettings. Being static, it outlives each instance and can be held
// while the instance is replaced.
pthread_mutex_t TranslatedDisk::mtxTranslatedDisk = PTHREAD_MUTEX_INITIALIZER;
TranslatedDisk* TranslatedDisk::instance = nullptr;

//---------------------------------------------------------------------------
// Singleton, lock, construction

TranslatedDisk* TranslatedDisk::createInstance(AcsiDataTrans* dataTrans, DateService* dateService,
                                               ScreencastService* screencastService)
{
    // Deleting nullptr does nothing, so the first call needs no special case. A pointer from an
    // earlier getInstance is invalid after this and has to be fetched again.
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
    // Makes getInstance answer nullptr and keeps a later createInstance or deleteInstance from
    // deleting the same object twice.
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

// dataTrans and the two services belong to the caller and are not deleted by the destructor; the
// buffers, the find storage and the two command objects made here are. The empty parentheses after
// the Pexec image's size zero its memory.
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
    // Brings all drive slots to the detached state before anything is attached, because attaching
    // looks at the enabled flags.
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
    // The settings come first: the two attach calls below take their slots from sharedDriveIndex
    // and configDriveIndex, which loadSettings sets.
    loadSettings();
    mountAndAttachSharedDrive();
    attachConfigDrive();
    initAsciiTranslationTable();
}

TranslatedDisk::~TranslatedDisk()
{
    // fclose also writes out what is still buffered, so data written by the ST reaches the host
    // files.
    closeAllFiles();
    delete dateAcsiCommand;
    delete screencastAcsiCommand;
    delete[] dataBuffer;
    delete[] pexecImage;
    delete findStorage;
    deleteFindStorageSlots();
}

// Call this without holding the mutex, since a settings reload can lead back to reloadSettings,
// which locks it. The flag is cleared first, so one change of the IDs raises one reload. Without a
// registry the request is dropped.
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

// Maps ST characters above 0x7F to plain letters, indexed by character code. Each string covers
// consecutive codes from its first one, so 0x80 becomes 'C' and 0x81 becomes 'u'. Codes in no
// range, such as 0xA8 to 0xAC, stay 0.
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

// Entry point for one command: bytes 1 and 2 carry the mark, byte 3 the module, byte 4 the
// function code, and the bytes from 5 on belong to the handler. Handlers add data and set a status
// in dataTrans; the single send is at the end, so a handler should not send anything itself.
void TranslatedDisk::processCommand(uint8_t* cmd)
{
    if (!dataTrans) {
        Debug::out(LOG_ERROR, "processCommand was called without valid dataTrans!");
        return;
    }
    dataTrans->clear();
    // A command that is not for this module ends here with nothing sent. The retry flag is masked
    // out of the module number, so a repeated command is accepted like the first try.
    if (cmd[1] != 'Q' || cmd[2] != 'V' || (cmd[3] & ~MODULE_RETRY_FLAG) != MODULE_TRANSLATED_DISK) {
        return;
    }

    uint8_t code = cmd[4];
    // The remembered write counts only while Fwrite commands follow each other directly; any other
    // function in between makes it invalid.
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
    // Cleared after the handler has run, so that the next command does not inherit the retry
    // state.
    commandIsRetry = false;
    dataTrans->sendDataAndStatus(false);
}

void TranslatedDisk::onIdentify(uint8_t*)
{
    // The 24 characters go out without their terminating zero, and padding brings the reply to 32
    // bytes.
    dataTrans->addDataBfr(kIdentifyText, (int)strlen(kIdentifyText), false);
    dataTrans->padDataToCount(32);
    dataTrans->setStatus(E_OK);
}

void TranslatedDisk::onScreenShotConfig(uint8_t*)
{
    uint8_t vblEnabled = 0, doShot = 0;
    // Fetching the request also clears it, so one screenshot request is reported once, either here
    // or by onGetConfig, whichever comes first.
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
    // The clean-up comes before the receive, so files and searches of the previous ST session are
    // dropped even if the parameter block does not arrive.
    closeAllFiles();
    findStorage->clear();
    resetFindStorageSlots();

    if (!dataTrans->recvData(dataBuffer, kParamBlockSize)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onInitialize - failed to receive data...");
        dataTrans->setStatus(EINTRN);
        return;
    }
    // Block layout, big-endian: word 0 TOS version, word at 2, drive map at 4, a flag byte at 6
    // and a 32-bit size at 7. That last offset is odd, so the value is put together by getDword
    // instead of being read through a pointer.
    uint16_t tosVersion = Utils::getWord(dataBuffer);
    uint16_t secondWord = Utils::getWord(dataBuffer + 2);
    uint16_t stDrives = Utils::getWord(dataBuffer + 4);
    bool sdNoobEnabled = dataBuffer[6] != 0;
    uint32_t sdNoobSize = Utils::getDword(dataBuffer + 7);
    Debug::out(LOG_DEBUG, "tosVersion: %x, drives: %04x", tosVersion, stDrives);
    Debug::out(LOG_DEBUG, "SD NOOB enabled: %d, size: %d", sdNoobEnabled, (int)sdNoobSize);

    int major = tosVersion >> 8;
    // The major TOS version picks the machine: 0x0306 gives 3, a TT, and 0x0404 gives 4, a Falcon,
    // while 0x0206 stays unknown.
    int machine = major == 3 ? SCSI_MACHINE_TT : (major == 4 ? SCSI_MACHINE_FALCON : SCSI_MACHINE_UNKNOWN);
    // exchange stores the new machine and returns the former one in one step, so the SCSI IDs are
    // reloaded only when the machine differs from the last start.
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
    // Joins the drives the ST reported, the translated ones and, if the flag is set, bit 2 for C:.
    // getDrivesBitmap has bits 0 and 1 set in any case, so A: and B: are in both maps.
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
    // Tenths of an hour fit a signed byte: 5.5 hours give 55, and -3.5 hours give -35, sent as
    // 0xDD.
    int utcOffsetTenths = (int)(utcOffset * 10.0f);

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // A year up to 2013 is treated as a host clock that has not been set. The ST is then told not
    // to take over the time, whatever TIME_SET says.
    if (local.tm_year + 1900 <= 2013) {
        setDateTime = false;
        memset(&local, 0, sizeof(local));   // year 1900, month 1, day 0
    }

    // The order and width of these fields are the reply format, so a field added in the middle
    // would shift the rest. The year word starts at the odd offset 7, after the drive map, three
    // drive indexes, the time flag and the UTC offset; the addresses start at offset 14.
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
        // A detached slot carries the USB type too, so enabled has to be checked first. Free slots
        // still get a line, with an empty type, so the list has one line per drive from C: on.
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
    // Indexes 0 and 1 are A: and B:, which are not translated drives.
    if (index < 2 || index >= kDriveCount) {
        dataTrans->setStatus(EDRVNR);
        return;
    }
    // The shared drive and the config drive stay attached: the ST gets E_OK, but nothing is
    // unmounted.
    if (index == sharedDriveIndex || index == configDriveIndex) {
        dataTrans->setStatus(E_OK);
        return;
    }
    Debug::out(LOG_DEBUG, "onUnmountDrive -- drive: %d, hostRootPath: %s", index, drives[index].hostRootPath.c_str());
    TranslatedMountRequest request;
    request.action = TranslatedMountRequest::UMOUNT;
    request.mountDir = drives[index].hostRootPath;
    // The unmount is only queued here, while the slot is released at once, so the drive is gone
    // for the ST before the host has finished.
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
    // Letters become indexes, 'C' giving 2. An unset letter is 0xFF; the cast to unsigned char
    // makes that 255 - 65 = 190 instead of a negative number. This is beyond the 16 bits of the
    // drive map, so the range checks treat the drive as not configured.
    firstDriveIndex = (unsigned char)s.getChar("DRIVELETTER_FIRST", (char)0xFF) - 'A';
    sharedDriveIndex = (unsigned char)s.getChar("DRIVELETTER_SHARED", (char)0xFF) - 'A';
    configDriveIndex = (unsigned char)s.getChar("DRIVELETTER_CONFDRIVE", 'O') - 'A';
    // The range check has to come before the shift, as shifting by 190 is undefined. The default
    // 'O' is index 14 and gives the mask 0x4000; no other drive is marked read-only.
    readOnlyDrives = (configDriveIndex >= 0 && configDriveIndex < kDriveCount) ? (uint16_t)(1 << configDriveIndex) : 0;
    useZipDir = s.getBool("USE_ZIP_DIR", true);
    updateFrontDisplay();
}

// Letters may have moved, so all drives are detached and attached again under the new settings.
// The mutex is held throughout, so code that follows the same lock does not see the half-filled
// table. The argument makes no difference.
void TranslatedDisk::reloadSettings(int)
{
    mutexLock();
    Debug::out(LOG_DEBUG, "TranslatedDisk::reloadSettings");
    loadSettings();

    // Copies are needed because detachAll resets the enabled flag and the type that the second
    // loop relies on.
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
    // Going up in index order keeps the USB drives in their former sequence, though their letters
    // may change. A drive that finds no free slot counts as bad and stays detached.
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
    // If the loop has already attached these folders, attachToHostPath leaves the table as it is.
    // An enabled shared drive with an address and a path still gets a new mount request, which
    // carries the current settings.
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
    // The mount happens later in another thread. The folder is attached below without waiting for
    // it, so an attached shared drive does not mean that the share is mounted.
    queueMountRequest(request);

    // The description serves for the label and for reports, not for mounting. Address "nas" with
    // path "st/games" reads "NFS: nas:/st/games" or "samba: \\nas\st\games"; a path that brings
    // its own leading slash gets no second one.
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
    // An unmount needs just the folder. Any other action is taken as mounting a share, so
    // deviceNotShared is false and the share's login data is copied along.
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
    // The folder is attached with the root prefix applied, while the plain path is kept as the
    // device path that driveGetReport shows.
    if (!attachToHostPath(root, TRANSLATED_DRIVE_CONFIG, kConfigDrivePath)) {
        Debug::out(LOG_ERROR, "attachConfigDrive: failed to attach config drive %s", root.c_str());
    }
}

bool TranslatedDisk::attachToHostPath(const std::string& hostRootPath, int translatedType,
                                      const std::string& devicePath)
{
    // A host folder has at most one drive letter. Asking for it again succeeds and changes
    // nothing, not even the type or the device path.
    if (isAlreadyAttached(hostRootPath)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::attachToHostPath - already attached");
        return true;
    }
    // These two types have a configured letter and take that slot even if a drive is in it. The
    // USB search below leaves both letters out, so the slot is normally free.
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
    // Takes the first free letter from firstDriveIndex up. With the first drive at C:, the shared
    // one at D: and the config drive at O:, two USB drives get C: and E:. An unset first letter
    // starts past the table, so the loop does not run and the attach fails.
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
    // Emptied so that nothing from the folder that had this slot before applies to the new one.
    d.dirTranslator.clear();
    d.enabled = true;
    d.devicePath = devicePath;
    d.hostRootPath = hostRootPath;
    d.currentAtariPath = "/";
    d.translatedType = translatedType;
    // Set on attaching and on detaching alike, as either one changes what the ST finds behind the
    // letter.
    d.mediaChanged = true;
    d.label = Utils::getDeviceLabel(devicePath);
    Debug::out(LOG_DEBUG, "TranslatedDisk::attachToHostPath - path %s attached to index %d (letter %c)",
               hostRootPath.c_str(), index, driveLetter(index));
    updateFrontDisplay();
}

// hostRootPath and devicePath keep their old text, so code that reads them must check enabled
// first. Files still open on the drive are not touched here; detachByHostPath closes them itself.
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
    // The current drive may just have been detached, so the selection falls back to A:.
    currentDriveIndex = 0;
    updateFrontDisplay();
}

void TranslatedDisk::detachAllUsbMedia()
{
    for (int i = 0; i < kDriveCount; i++) {
        int type = drives[i].translatedType;
        // Free slots have the USB type as well, so they are reset again and have their
        // mediaChanged flag set too.
        if (type != TRANSLATED_DRIVE_SHARED && type != TRANSLATED_DRIVE_CONFIG) {
            detachFromHostPath(i);
        }
    }
    currentDriveIndex = 0;
}

void TranslatedDisk::detachByHostPath(const std::string& hostRootPath)
{
    // One match is enough, because attachToHostPath does not give a folder a second slot. An
    // unknown folder is silently ignored.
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
    // Bits 0 and 1 stand for A: and B: and are set even with nothing attached. With C: and O:
    // attached the result is 0x0003 | 0x0004 | 0x4000 = 0x4007.
    uint16_t bitmap = 0x0003;
    for (int i = 0; i < kDriveCount; i++) {
        if (drives[i].enabled) {
            bitmap |= (uint16_t)(1 << i);
        }
    }
    return bitmap;
}

// An index outside the table counts as writable, so a false result does not say that the drive
// exists.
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
    // The range is tested first, so an index outside the table is answered with false and does not
    // reach the array.
    return index >= 0 && index < kDriveCount && drives[index].enabled;
}

void TranslatedDisk::driveGetReport(int index, std::string& report) const
{
    // The caller's old text is removed first, so an empty report means that the drive is not
    // attached.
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
    // The pointer leads into the slot's own string: it must not be freed, and it should be copied
    // if it has to outlast the next attach to this slot.
    return driveIsEnabled(index) ? drives[index].hostRootPath.c_str() : nullptr;
}

// USB drives come before the shared drive, and among them the lowest letter wins. The config drive
// is not a candidate, so with nothing else attached the result is false and an empty path.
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
    // Both texts are padded to 11 characters, so the ZIP setting starts in the same column either
    // way.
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
    // Putting the slot back to its initial state drops the closed FILE pointer, so a later
    // clean-up does not close it a second time.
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
// Transfer tests and ACSI IDs

void TranslatedDisk::onTestRead(uint8_t* cmd)
{
    // Bytes 5 to 7 hold the length and bytes 8 and 9 the seed. A length above kMaxTransfer is cut
    // down, not refused.
    uint32_t count = std::min(Utils::get24bits(cmd + 5), kMaxTransfer);
    uint16_t seed = Utils::getWord(cmd + 8);
    uint32_t words = (count + 1) / 2;   // an odd count still gets its last started word
    for (uint32_t i = 0; i < words; i++) {
        // Each word is the seed XORed with its index: seed 0x1234 and length 5 give the three
        // words 0x1234, 0x1235 and 0x1236. The index wraps after 65536 words.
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
        // The same pattern as in onTestRead, checked byte by byte with the high byte first. For
        // seed 0x1234, byte 3 belongs to word 1, which is 0x1235, so 0x35 is expected. The first
        // difference ends the test with E_CRC.
        uint16_t word = (uint16_t)(seed ^ (i / 2));
        uint8_t expected = (i & 1) ? (uint8_t)word : (uint8_t)(word >> 8);
        if (dataBuffer[i] != expected) {
            dataTrans->setStatus(E_CRC);
            return;
        }
    }
    dataTrans->setStatus(E_OK);
}

// The array must have 8 entries, one per ACSI ID. If several IDs have the type, the lowest one is
// returned; -1 means none has it.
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
    // Eight device types, one per ID, and then one byte with the enabled IDs as bits make 9 bytes,
    // padded to 16.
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
    // Of the 16 bytes received, only the first two are used: the ID and the device type for it.
    int id = dataBuffer[0];
    int devType = dataBuffer[1];
    Debug::out(LOG_DEBUG, "TranslatedDisk::onSetACSIids - setting devType %d to ID %d", devType, id);
    Settings s;
    AcsiIdInfo info;
    s.loadAcsiIDs(info, true);

    char key[32];
    // These two types may sit on one ID only, so the old one is switched off first. Moving the
    // translated drive from ID 0 to ID 3 sets ACSI_DEVTYPE_0 to off and then ACSI_DEVTYPE_3 to
    // translated. Other types may be set on several IDs.
    if (devType == DEVTYPE_TRANSLATED || devType == DEVTYPE_SD) {
        int existing = findIdWithDevType(devType, info.acsiIdDevType);
        // Nothing changes in this case, so the settings are not written and no reload is
        // requested.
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
    // Reading and clearing in one atomic step means that a request raised by another thread at the
    // same moment is either returned now or kept for the next call.
    doScreenShot = events.doScreenShot.exchange(0);
}
