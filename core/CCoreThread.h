#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>

#include "core/ISettingsUser.h"
#include "core/LoadTracker.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "core/Version.h"

class DateService;
class FloppyService;
class ScreencastService;
class CConSpi;
class AcsiDataTrans;
class RetryModule;
class IAcsiModule;
class IScsiTarget;
class IWrittenSectorSink;

// The ACSI command as read from Ruvo: 14 bytes.
namespace AcsiCommand {
const int kSize = 14;
const uint8_t kIcdMarker = 0x1F;
const int kCdbModule = 3;   // CDB offsets of a device command: 0 opcode, 1-2 'Q','V', 3 module
}

// Firmware-exchange command words and bytes.
enum RuvoFwCommand : uint16_t {
    HDDCHIP_CMD_SET_ID_BITS = 0x0010,
    HDDCHIP_CMD_SET_FLOPPY_LED = 0x0080,
};
enum TilkaFwCommand : uint8_t {
    FDDCHIP_CMD_ENABLE = 0xA0,
    FDDCHIP_CMD_DISABLE = 0xB0,
    FDDCHIP_CMD_ID1 = 0x80,
    FDDCHIP_CMD_ID0 = 0x70,
    FDDCHIP_CMD_WRPROT_ON = 0x20,
    FDDCHIP_CMD_WRPROT_OFF = 0x10,
    FDDCHIP_CMD_DISKCHANGE_BEGIN = 0x40,
    FDDCHIP_CMD_DISKCHANGE_END = 0x30,
};
namespace RuvoFwReply {
const int kSize = 12;
const int kYear = 1, kMonth = 2, kDay = 3, kLed = 4, kXilinx = 5, kIdWord = 6, kSlotBitmap = 8, kRecovery = 9;
}
namespace TilkaFwReply {
const int kSize = 8;
const int kYear = 1, kMonth = 2, kDay = 3;
}
const int MFM_TRACK_BYTES_SENT = 13790;
const int MFM_TRACK_BUFFER_SIZE = 13800;
const int SECTOR_WRITTEN_MAX = 2048;

// The core object: owns the chip link, the data transfer and the retry module,
// runs the core loop and dispatches every ACSI command to the module plugged in
// for it. The modules themselves live in other subsystems; the assembly (app/) plugs them in.
class CCoreThread : public ISettingsUser {
public:
    // What the core asks of other subsystems without knowing them; each may be empty.
    struct Hooks {
        std::function<void()> createUpdateXilinxScript;          // Xilinx hardware/firmware mismatch
        std::function<void(bool withReboot)> createUpdateScriptOnly;   // recovery level 3
        std::function<void()> setNetworkToDhcp;                  // recovery: eth0 and wlan0 to DHCP, saved
        std::function<void(int line, const char* text)> displaySetLine;
        std::function<void(int clicks)> beeperFloppySeek;
        // Each firmware reply, on the core thread (the getters are for that thread only).
        std::function<void(const Version& fw)> ruvoFwVersionSeen;
        std::function<void(const Version& fw)> tilkaFwVersionSeen;
    };

    CCoreThread(DateService* dateService, FloppyService* floppyService, ScreencastService* screencastService);
    virtual ~CCoreThread();
    CCoreThread(const CCoreThread&) = delete;
    CCoreThread& operator=(const CCoreThread&) = delete;

    void run();
    void handleAcsiCommand();

    void reloadSettings(int type) override;
    void loadSettings();
    void reportHwInfo();
    // Also called from web workers (floppy service). The caller holds mtxFloppy,
    // as every user of the image slots does; only the LED request is written here.
    void setFloppyImageLed(int slot);

    // Assembly.
    AcsiDataTrans* getDataTrans() { return dataTrans; }
    CConSpi* getChipLink() { return com; }
    SettingsReloadRegistry* getSettingsReloadRegistry() { return &reloadRegistry; }
    // Tagged modules 1, 4, 5 and 6. The dispatch holds mtxConfigStreams for 1 and
    // mtxFloppy for 5; 4 and 6 take no module lock.
    void plugModule(int moduleId, IAcsiModule* module);
    // Module 3 guards itself: the dispatch holds its mutex around each command and
    // calls afterRelease (its pending reload) once the mutex is released.
    void plugTranslatedDisk(IAcsiModule* module, pthread_mutex_t* mutex, std::function<void()> afterRelease);
    // Every other command, under mtxScsi; also published as shared.scsi.
    void plugScsiTarget(IScsiTarget* target);
    void setWrittenSectorSink(IWrittenSectorSink* sink) { sectorSink = sink; }
    // Also shows the ID lines, which the constructor could not send anywhere yet.
    void setHooks(const Hooks& h)
    {
        hooks = h;
        showIdsOnDisplay();
    }
    // Each assembly block adds its own hooks to what is there.
    const Hooks& getHooks() const { return hooks; }
    // Runs at the start of every construction (the network settings' start step);
    // the program entry (app/) installs it: the core does not know the configuration tool.
    static void setStartupHook(std::function<void()> hook);

    // After an ST command or a floppy request the loop keeps polling without its
    // 1 ms sleep for this long, so the next request of a burst is served at once;
    // 0 sleeps after every pass that found nothing. An idle loop sleeps either way.
    static constexpr uint32_t kBusyPollWindowMs = 5;
    void setBusyPollWindowMs(uint32_t ms) { busyPollWindowMs = ms; }

    const Version& getRuvoFwVersion() const { return ruvoFwVersion; }
    const Version& getTilkaFwVersion() const { return tilkaFwVersion; }
    bool isLedPending() const { return ledPending; }

private:
    void createSharedObjects();
    void deleteSharedObjects();
    void dispatchTagged(uint8_t module, uint8_t* cdb, uint8_t* command);
    void dispatchScsi(uint8_t* command);

    void handleFwVersion_ruvo();
    void handleFwVersion_tilka();
    void getIdBits(uint8_t& enabledIds, uint8_t& sdCardId);
    void convertXilinxInfo(uint8_t xilinxInfo);
    void saveHwConfigIfChanged();
    void responseStart(int length);
    void responseAddWord(uint8_t* buffer, uint16_t value);
    void responseAddByte(uint8_t* buffer, uint8_t value);
    static int bcdToInt(uint8_t bcd) { return (bcd & 0x0F) + (bcd >> 4) * 10; }
    void handleSendTrack();
    void handleSectorWritten();
    void handleRecoveryCommands(int level);
    void insertSpecialFloppyImage(int id);
    void deleteSettingsAndSetNetworkToDhcp();
    void showIdsOnDisplay();
    void resetTilkaChip();

    CConSpi* com;
    AcsiDataTrans* dataTrans;
    SettingsReloadRegistry reloadRegistry;
    // Written whole by loadSettings (possibly on another thread), read by the core thread.
    std::mutex settingsMtx;
    AcsiIdInfo acsiIdInfo;
    RetryModule* retryMod;

    // Firmware-exchange state.
    int respLimit = 0;
    int respIndex = 0;
    uint16_t ruvoReportedIdWord = 0;
    uint16_t ruvoReportedSlotWord = 0;
    uint16_t idWord = 0;
    uint16_t slotWord = 0;
    bool idConfigJustSent = false;
    int lastRuvoLed = -1;
    std::atomic<bool> floppyConfigPending{false};
    FloppyConfig floppyConfig;   // settingsMtx
    bool diskChangePending = false;
    bool diskChangeFirstStep = false;
    std::atomic<bool> ledPending{false};
    std::atomic<int> ledValue{0};
    std::atomic<int> deferredLed{-2};
    bool firstTilkaExchangeDone = false;
    int lastSentTrack = 0;
    std::atomic<uint32_t> busyPollWindowMs{kBusyPollWindowMs};

    IAcsiModule* modules[8] = {nullptr};
    pthread_mutex_t* translatedDiskMutex = nullptr;
    std::function<void()> translatedDiskAfterRelease;
    IScsiTarget* scsiTarget = nullptr;
    IWrittenSectorSink* sectorSink = nullptr;
    FloppyService* floppyService;
    Hooks hooks;

    Version ruvoFwVersion;
    Version tilkaFwVersion;
    uint8_t* emptyTrack;
    uint8_t* trackRx;
    uint8_t* sectorBuffer;
};
