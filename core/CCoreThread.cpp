/*
 * Serves both chips from one polling loop: disk commands and firmware reports from Ruvo, track and
 * sector requests from Tilka. A command goes from the SPI packet through the ID check and the
 * retry logic to a plugged module or the SCSI target. Settings, LED and disk change requests are
 * not sent when they arise; they set pending flags that the next firmware report of the chip
 * concerned picks up, because a chip is answered only inside its own packet. The ID table and
 * floppy configuration are shared under settingsMtx, the image slots under mtxFloppy. Modules and
 * the SCSI target have to be plugged before their commands can be answered.
 */
#include "core/CCoreThread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>

#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CConSpi.h"
#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/FloppySlots.h"
#include "core/HostSystem.h"
#include "core/HwInfo.h"
#include "core/LiveStatus.h"
#include "core/PathRoot.h"
#include "core/RetryModule.h"
#include "core/SharedEvents.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"

namespace {
// The command bytes for the log. The parameter of a configuration tool command is
// a typed key, perhaps of a password: it shows as "--".
std::string commandDump(const uint8_t* cmd, bool isIcd, int count)
{
    const uint8_t* cdb = isIcd ? cmd + 1 : cmd;
    // The retry flag is masked off because the first dump is made before handleAcsiCommand strips
    // it; a repeated key press would otherwise show in the log.
    bool configTool = cdb[1] == 'Q' && cdb[2] == 'V' &&
                      (cdb[AcsiCommand::kCdbModule] & (uint8_t)~MODULE_RETRY_FLAG) == MODULE_CONFIG_STREAM;
    // Points into the caller's buffer, so the loop can compare addresses: the hidden byte is
    // cmd[5] in a plain command and cmd[6] in an ICD one.
    const uint8_t* hidden = configTool ? cdb + 5 : nullptr;
    std::string out;
    for (int i = 0; i < count; i++) {
        out += i ? " " : "";
        out += (cmd + i == hidden) ? "--" : Utils::toHex(cmd + i, 1);
    }
    return out;
}

const uint32_t kAnswerCheckMs = 15000;
const uint32_t kHwInfoWaitMs = 3000;
const uint32_t kDeadAfterSeconds = 3;
const uint32_t kResetIntervalMs = 3000;
const uint8_t kStatusIdNotEnabled = 2;
// Differs from slots 0 to 2 and from kNoLed, so none of the values that can be shown is mistaken
// for "nothing waiting".
const int kNoDeferredLed = -2;
const uint8_t kNoLed = 0xFF;

// Accepts a null mutex and then does nothing, which lets dispatchTagged use it for modules where
// moduleLock has no lock to give. Copying is forbidden because a second owner would unlock the
// same mutex twice.
struct ScopedLock {
    explicit ScopedLock(pthread_mutex_t* m) : mtx(m)
    {
        if (mtx) pthread_mutex_lock(mtx);
    }
    ~ScopedLock()
    {
        if (mtx) pthread_mutex_unlock(mtx);
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    pthread_mutex_t* mtx;
};

// Which process-wide lock the dispatch holds for a tagged module (module 3 brings its own).
pthread_mutex_t* moduleLock(int module)
{
    switch (module) {
    case MODULE_CONFIG_STREAM: return &shared.mtxConfigStreams;
    case MODULE_FLOPPY_SETUP: return &shared.mtxFloppy;
    default: return nullptr;
    }
}

// Guards the index into modules[] both when plugging and when dispatching. A QV command whose
// module is not in this list is passed on to the SCSI target instead.
bool isTaggedModule(int module)
{
    return module == MODULE_CONFIG_STREAM || module == MODULE_TRANSLATED_DISK || module == MODULE_NET_ADAPTER ||
           module == MODULE_FLOPPY_SETUP || module == MODULE_MEDIA_STREAMING;
}

std::function<void()>& startupHook()
{
    // A function-local static is built on first use, so setStartupHook works even from another
    // file's static initialiser.
    static std::function<void()> hook;
    return hook;
}
}

void CCoreThread::setStartupHook(std::function<void()> hook)
{
    // Has an effect only on objects constructed later, since the constructor is where the hook is
    // called.
    startupHook() = std::move(hook);
}

CCoreThread::CCoreThread(DateService*, FloppyService* floppy, ScreencastService*) : floppyService(floppy)
{
    if (startupHook()) {
        startupHook()();
    }
    // Ruvo reports its LED as one byte, 0 to 255, so -1 matches no report and the first one counts
    // as a slot change.
    lastRuvoLed = -1;
    deferredLed = kNoDeferredLed;
    ledPending = false;
    floppyConfigPending = false;
    diskChangePending = diskChangeFirstStep = false;
    idConfigJustSent = false;

    com = new CConSpi();
    retryMod = new RetryModule();
    dataTrans = new AcsiDataTrans();
    dataTrans->setCommunicationObject(com);
    dataTrans->setRetryModule(retryMod);

    // The trailing parentheses zero the buffers. emptyTrack relies on it: it is sent as the track
    // when no image supplies one, and it feeds the transmit side while a written sector is read.
    emptyTrack = new uint8_t[MFM_TRACK_BUFFER_SIZE]();
    trackRx = new uint8_t[MFM_TRACK_BUFFER_SIZE]();
    sectorBuffer = new uint8_t[SECTOR_WRITTEN_MAX]();

    createSharedObjects();

    reloadRegistry.addSettingsUser(this, SETTINGSUSER_ACSI_MEDIA);
    reloadRegistry.addSettingsUser(this, SETTINGSUSER_FLOPPY_IMAGES);
    reloadRegistry.addSettingsUser(this, SETTINGSUSER_FLOPPY_CONFIG);
    reloadRegistry.addSettingsUser(this, SETTINGSUSER_FLOPPY_SLOT);
    reloadRegistry.addSettingsUser(this, SETTINGSUSER_TRANSLATED_DISK);
    reloadRegistry.addSettingsUser(this, SETTINGSUSER_SCSI_IDS);

    reloadRegistry.reloadSettings(SETTINGSUSER_FLOPPY_IMAGES);
}

CCoreThread::~CCoreThread()
{
    delete com;
    delete dataTrans;
    delete retryMod;
    deleteSharedObjects();
    delete[] emptyTrack;
    delete[] trackRx;
    delete[] sectorBuffer;
}

void CCoreThread::createSharedObjects()
{
    shared.remountUsbMedia = false;
    shared.rescanUsbMedia = false;
}

// The objects belong to the assembly; the core only withdraws what it published.
void CCoreThread::deleteSharedObjects()
{
    // Withdrawn only while it is still this object's target; one published by somebody else since
    // then stays in place.
    if (scsiTarget && shared.scsi == scsiTarget) {
        shared.scsi = nullptr;
    }
    scsiTarget = nullptr;
}

void CCoreThread::plugModule(int moduleId, IAcsiModule* module)
{
    // The translated disk is refused here because its dispatch also needs a mutex and a callback,
    // which only plugTranslatedDisk takes.
    if (moduleId == MODULE_TRANSLATED_DISK || !isTaggedModule(moduleId)) {
        Debug::out(LOG_ERROR, "CCoreThread::plugModule - module %d cannot be plugged this way", moduleId);
        return;
    }
    modules[moduleId] = module;
}

void CCoreThread::plugTranslatedDisk(IAcsiModule* module, pthread_mutex_t* mutex, std::function<void()> afterRelease)
{
    // Both extras are optional: a null mutex means no locking, and an empty callback is skipped in
    // dispatchTagged.
    modules[MODULE_TRANSLATED_DISK] = module;
    translatedDiskMutex = mutex;
    translatedDiskAfterRelease = std::move(afterRelease);
}

void CCoreThread::plugScsiTarget(IScsiTarget* target)
{
    // Kept twice on purpose: dispatchScsi uses the member, while reloadSettings and
    // convertXilinxInfo go through shared.scsi.
    scsiTarget = target;
    shared.scsi = target;
}

//------------------------------------------------------------------------------
// Core loop

void CCoreThread::resetTilkaChip()
{
    Utils::resetTilka();
    // A rebooted Tilka has forgotten the drive configuration.
    floppyConfigPending = true;
}

void CCoreThread::run()
{
    // Comes before the loop so that the ID table is filled when the first command looks up its ID.
    loadSettings();

    bool checkAnswers = true;
    uint32_t answersDeadline = Utils::getEndTime(kAnswerCheckMs);
    // Cleared so that only a report received during this run counts as an answer. With noTilka the
    // Tilka flag is set in advance, or the check after 15000 ms would end the app for a chip that
    // is not polled.
    flags.gotRuvoFwVersion = false;
    flags.gotTilkaFwVersion = false;
    if (flags.noTilka) {
        flags.gotTilkaFwVersion = true;
    }
    if (flags.noReset) {
        checkAnswers = false;
    } else {
        Utils::resetRuvoAndTilka();
        floppyConfigPending = true;
    }
    Debug::out(LOG_DEBUG, "Will check for Ruvo and Tilka alive: %s", checkAnswers ? "yes" : "no");

    uint32_t now = Utils::getCurrentMs();
    uint32_t hwinfoDeadline = now + kHwInfoWaitMs;
    // A chip is live while it talks: firmware reports, ACSI commands, track and sector requests.
    uint32_t lastRuvoSign = 0, lastTilkaSign = 0;
    // Counting the start as a reset gives each chip 3000 ms to come up before the watchdog below
    // may reset it.
    uint32_t lastRuvoReset = now, lastTilkaReset = now;
    uint32_t nextSecond = now + 1000;
    uint32_t nextLedCheck = now + 1000;
    static const char spinner[4] = {'|', '/', '-', '\\'};
    int spinnerIndex = 0;
    LoadTracker load;
    load.clear();
    uint8_t header[ChipLinkPacket::kHeaderSize];
    bool busyPolling = false;   // a flag beside the deadline, so a long idle time never wraps into the window
    uint32_t busyPollUntil = now;
    // Restarts the window after a command, a sector or a track has been handled, so a transfer
    // made of many requests keeps the loop awake. Firmware reports do not extend it.
    auto keepPolling = [&] {
        busyPolling = true;
        busyPollUntil = Utils::getEndTime(busyPollWindowMs);
    };

    while (!quitRequested) {
        now = Utils::getCurrentMs();

        // Fallback for the hardware info mode when no Ruvo report came within 3000 ms: what is
        // known so far is printed. The usual way out is at the end of handleFwVersion_ruvo. The
        // rest of this pass still runs, but readHeader gives up once quitRequested is set.
        if (flags.getHwInfo && Utils::isPast(hwinfoDeadline)) {
            reportHwInfo();
            quitRequested = 1;
        }

        if (Utils::isPast(nextSecond)) {
            nextSecond = now + 1000;
            load.calculate();
            if (load.suspicious) {
                Debug::out(LOG_DEBUG, ">>> Suspicious core cycle load -- cycle time: %4d ms, load: %3d %%",
                           (int)load.cycleTime, load.loadPercent);
                printf(">>> Suspicious core cycle load -- cycle time: %4d ms, load: %3d %%\n", (int)load.cycleTime,
                       load.loadPercent);
                // During a long cycle the chips could not be served, so their silence proves
                // nothing. Moving the reset times forward grants another 3000 ms before a reset.
                lastRuvoReset = now;
                lastTilkaReset = now;
            }
            // Unsigned subtraction stays right when the millisecond counter wraps: a sign at
            // 0xFFFFFF00 and now at 0x100 give 0x200, or 0.512 s, which is live. The cap at 15
            // does not affect the comparison with 3.
            double ruvoAge = (now - lastRuvoSign) / 1000.0;
            double tilkaAge = (now - lastTilkaSign) / 1000.0;
            if (ruvoAge > 15.0) ruvoAge = 15.0;
            if (tilkaAge > 15.0) tilkaAge = 15.0;
            bool ruvoLive = ruvoAge < kDeadAfterSeconds;
            bool tilkaLive = tilkaAge < kDeadAfterSeconds;
            // The first escape clears the line; the second moves the cursor up, which the newline
            // undoes, so the status is rewritten in place.
            printf("\033[2K  [ %c ]  Ruvo: %s, Tilka: %s\033[A\n", spinner[spinnerIndex], ruvoLive ? "LIVE" : "DEAD",
                   tilkaLive ? "LIVE" : "DEAD");
            fflush(stdout);
            spinnerIndex = (spinnerIndex + 1) % 4;
            if (!flags.noReset) {
                // Both conditions are needed: a chip just reset is still silent, and without the
                // interval it would be reset again each second before it could report.
                if (!ruvoLive && now - lastRuvoReset >= kResetIntervalMs) {
                    printf("\033[2KRuvo not alive, resetting Ruvo.\n");
                    Debug::out(LOG_INFO, "Ruvo not alive, resetting Ruvo.");
                    lastRuvoReset = now;
                    Utils::resetRuvo();
                }
                if (!tilkaLive && now - lastTilkaReset >= kResetIntervalMs) {
                    printf("\033[2KTilka not alive, resetting Tilka.\n");
                    Debug::out(LOG_INFO, "Tilka not alive, resetting Tilka.");
                    lastTilkaReset = now;
                    resetTilkaChip();
                }
            }
            load.clear();
        }

        if (checkAnswers && Utils::isPast(answersDeadline)) {
            if (flags.gotRuvoFwVersion && flags.gotTilkaFwVersion) {
                Debug::out(LOG_DEBUG, "Got answers from both Ruvo and Tilka :)");
            } else {
                Debug::out(LOG_INFO, "No answer from Ruvo or Tilka, will quit app, hopefully app restart will solve this.");
                Debug::out(LOG_INFO, "If not, and this will happen in a loop, consider writing chips firmware again.");
                quitRequested = 1;
            }
            checkAnswers = false;
        }

        if (Utils::isPast(nextLedCheck)) {
            nextLedCheck = now + 1000;
            // The exchange takes the value and empties the slot in one step, so a request stored
            // by another thread at that moment is kept for the next check. From here it travels
            // through ledValue and ledPending into the next Ruvo reply.
            int deferred = deferredLed.exchange(kNoDeferredLed);
            if (deferred != kNoDeferredLed) {
                ledValue = deferred;
                ledPending = true;
            }
        }

        load.busyStart();
        bool hadRequest = false;

        if (com->waitForATN(CHIP_RUVO, ATN_POLL, 0, header)) {
            hadRequest = true;
            // Hunting for the header may have taken a while, so the signs of life are stamped with
            // a fresh time.
            now = Utils::getCurrentMs();
            switch (header[ChipLinkPacket::kAtnCode]) {
            case ATN_FW_INFO:
                liveStatus.ruvoChip.set(now, ALIVE_FW_INFO);
                lastRuvoSign = now;
                handleFwVersion_ruvo();
                break;
            case ATN_ACSI_CMD:
                Debug::acsiTimingEnable(true);
                liveStatus.hddInterface.set(now, ALIVE_RW);
                liveStatus.ruvoChip.set(now, ALIVE_CMD);
                lastRuvoSign = now;
                handleAcsiCommand();
                Debug::acsiTimingEnable(false);
                keepPolling();
                break;
            // No answer is built for an unknown code. The bytes its packet still allows are padded
            // out by the next waitForATN, which keeps the link in step.
            default:
                Debug::out(LOG_ERROR, "CCoreThread received weird ATN code %02x waitForATN()",
                           header[ChipLinkPacket::kAtnCode]);
                break;
            }
        }

        // Taken before the insertion: a request the web makes meanwhile waits for the next pass.
        uint8_t special = events.insertSpecialImageId.exchange(SPECIAL_IMAGE_NONE);
        if (special != SPECIAL_IMAGE_NONE) {
            insertSpecialFloppyImage(special);
        }

        // This wait also closes whatever the Ruvo handler above left of its packet, so both chips
        // can be polled in one pass.
        if (!flags.noTilka && com->waitForATN(CHIP_TILKA, ATN_POLL, 0, header)) {
            hadRequest = true;
            now = Utils::getCurrentMs();
            switch (header[ChipLinkPacket::kAtnCode]) {
            case ATN_SECTOR_WRITTEN:
                liveStatus.floppyInterface.set(now, ALIVE_WRITE);
                liveStatus.tilkaChip.set(now, ALIVE_WRITE);
                lastTilkaSign = now;
                handleSectorWritten();
                keepPolling();
                break;
            case ATN_SEND_TRACK:
                liveStatus.floppyInterface.set(now, ALIVE_READ);
                liveStatus.tilkaChip.set(now, ALIVE_READ);
                lastTilkaSign = now;
                handleSendTrack();
                keepPolling();
                break;
            case ATN_FW_INFO:
                liveStatus.tilkaChip.set(now, ALIVE_FW_INFO);
                lastTilkaSign = now;
                handleFwVersion_tilka();
                break;
            default:
                Debug::out(LOG_ERROR, "CCoreThread received weird ATN code %02x waitForATN()",
                           header[ChipLinkPacket::kAtnCode]);
                break;
            }
        }

        // A pass that found nothing is not load, also while the loop polls without sleeping.
        if (hadRequest) {
            load.busyEnd();
        } else if (busyPolling && !Utils::isPast(busyPollUntil)) {
            // Inside the window the loop only yields the processor; a 1 ms sleep here would be
            // added to each request of a running transfer.
            sched_yield();
        } else {
            busyPolling = false;
            Utils::sleepMs(1);
        }
    }
}

//------------------------------------------------------------------------------
// Command dispatch

void CCoreThread::handleAcsiCommand()
{
    Debug::out(LOG_DEBUG, "\n");
    Debug::acsiTimingCommandStart();

    uint8_t zeros[AcsiCommand::kSize] = {0};
    uint8_t cmd[AcsiCommand::kSize] = {0};
    // The command is the body of the open packet, so it has to be read before any answer is sent.
    // The zeros only drive the clock.
    com->txRx(CHIP_RUVO, AcsiCommand::kSize, zeros, cmd);

    // The top three bits of the first byte hold the device ID and the low five the opcode: 0x60 is
    // ID 3 with opcode 0.
    int id = cmd[0] >> 5;
    bool enabled;
    {
        std::lock_guard<std::mutex> lock(settingsMtx);
        enabled = (acsiIdInfo.acsiIdDevType[id] != DEVTYPE_OFF);
    }
    if (!enabled) {
        // A disabled ID is still answered, with a status and no module involved. The settings lock
        // is already released here, so a slow transfer does not hold up a reload.
        dataTrans->clear();
        dataTrans->setStatus(kStatusIdNotEnabled);
        // Not a command that was stored for a retry: its answer must not replace the copy.
        dataTrans->sendDataAndStatus(false, false);
        return;
    }

    bool isIcd = (cmd[0] & 0x1F) == AcsiCommand::kIcdMarker;
    // An ICD command has one marker byte in front. Past it the layout matches a plain command, so
    // one set of offsets serves both, and cdb points into cmd rather than at a copy.
    uint8_t* cdb = isIcd ? cmd + 1 : cmd;
    uint8_t opcode = cdb[0] & 0x1F;
    uint8_t tag1 = cdb[1];
    uint8_t tag2 = cdb[2];
    uint8_t module = cdb[AcsiCommand::kCdbModule];

    // Built only when it is logged: this runs for every command of a transfer.
    bool logCommands = flags.logLevel.load() >= LOG_DEBUG;
    if (logCommands) {
        Debug::out(LOG_DEBUG, "handleAcsiCommand: %s%s", commandDump(cmd, isIcd, isIcd ? 14 : 6).c_str(),
                   isIcd ? " isIcd" : "");
    }

    bool tagged = opcode == 0 && tag1 == 'Q' && tag2 == 'V';
    bool storeCommand = true;
    // The flag is stripped from the buffer itself before the comparison, since the copy of the
    // first attempt was stored without it. A retry that matches nothing stored carries on below as
    // a new command.
    if (tagged && (module & MODULE_RETRY_FLAG)) {
        module &= (uint8_t)~MODULE_RETRY_FLAG;
        cdb[AcsiCommand::kCdbModule] = module;
        if (retryMod->isThisRetryOfLastCommand(cmd, isIcd)) {
            retryMod->restoreCommand(cmd, isIcd, opcode, tag1, tag2, module);
            // Worked out again because cmd and isIcd have just been through restoreCommand.
            cdb = isIcd ? cmd + 1 : cmd;
            if (logCommands) {
                Debug::out(LOG_DEBUG, "handleAcsiCommand -- doing retry for cmd: %s", commandDump(cmd, isIcd, 6).c_str());
            }
            // When the data goes to the ST, the saved answer is sent again and the handler is not
            // run, so the command takes effect only once. In the other direction the data has to
            // be received anew.
            if (retryMod->getDataDirection() == TRANSFER_TO_ST) {
                dataTrans->sendDataAndStatus(true);
                return;
            }
            storeCommand = false;   // data from the ST: run it again
        }
    }
    // A rerun must not overwrite the copy it was restored from. Other commands for an enabled ID
    // are stored, tagged or not, so a later retry is compared with the latest one.
    if (storeCommand) {
        retryMod->makeCopyOfCommand(cmd, isIcd, opcode, tag1, tag2, module);
    }

    if (tagged && isTaggedModule(module)) {
        Debug::out(LOG_DEBUG, "handleAcsiCommand - QV specific command - module: %02x", module);
        if (modules[module]) {
            // Told before each dispatch, with false as well as true, so a mark left by an earlier
            // retry does not stick to the next command.
            modules[module]->setNextCommandIsRetry(!storeCommand);
        }
        dispatchTagged(module, cdb, cmd);
        return;
    }
    dispatchScsi(cmd);
}

void CCoreThread::dispatchTagged(uint8_t module, uint8_t* cdb, uint8_t*)
{
    IAcsiModule* handler = modules[module];
    if (!handler) {
        return;   // not present in this build: the ST gets no answer
    }
    if (module == MODULE_TRANSLATED_DISK) {
        {
            ScopedLock lock(translatedDiskMutex);
            handler->processCommand(cdb);
        }
        // The inner block has released the mutex by now, so the callback may take it again without
        // blocking on its own thread.
        if (translatedDiskAfterRelease) {
            translatedDiskAfterRelease();
        }
        return;
    }
    // Held for the whole command. For modules without a process-wide lock this is a null pointer
    // and no locking takes place.
    ScopedLock lock(moduleLock(module));
    handler->processCommand(cdb);
}

void CCoreThread::dispatchScsi(uint8_t* command)
{
    // Without a target the command ends here and no status goes back to the ST.
    if (!scsiTarget) {
        return;
    }
    ScopedLock lock(&shared.mtxScsi);
    scsiTarget->processCommand(command);
}

//------------------------------------------------------------------------------
// Settings

void CCoreThread::loadSettings()
{
    Debug::out(LOG_DEBUG, "CCoreThread::loadSettings");
    Settings s;
    // Built aside and swapped in whole: the core thread never sees a half-loaded table.
    AcsiIdInfo ids;
    s.loadAcsiIDs(ids, true);
    FloppyConfig floppy;
    s.loadFloppyConfig(floppy);
    {
        std::lock_guard<std::mutex> lock(settingsMtx);
        acsiIdInfo = ids;
        floppyConfig = floppy;
    }
    // Has to follow the locked block: showIdsOnDisplay takes settingsMtx itself, and a std::mutex
    // must not be locked twice by one thread.
    showIdsOnDisplay();
    shared.mountRawNotTrans = s.getBool("MOUNT_RAW_NOT_TRANS", false);
    floppyConfigPending = true;
}

void CCoreThread::reloadSettings(int type)
{
    switch (type) {
    case SETTINGSUSER_SCSI_IDS:
        // No sending is needed here. handleFwVersion_ruvo works out the ID bits afresh at each
        // report and sends them when they differ from what Ruvo last reported.
        Debug::out(LOG_DEBUG, "CCoreThread::reloadSettings() - received SETTINGSUSER_SCSI_IDS, will resend enabled SCSI IDs");
        return;
    case SETTINGSUSER_FLOPPY_IMAGES:
        return;
    case SETTINGSUSER_TRANSLATED_DISK: {
        Settings s;
        bool raw = s.getBool("MOUNT_RAW_NOT_TRANS", false);
        // Only a real change asks for a remount, so saving the same value again leaves mounted
        // media alone. The new strategy is stored before the request is raised, so that the
        // remount finds it.
        if (raw != shared.mountRawNotTrans) {
            shared.mountRawNotTrans = raw;
            Debug::out(LOG_DEBUG, "CCoreThread::reloadSettings -- USB media mount strategy changed, remounting");
            shared.remountUsbMedia = true;
        }
        return;
    }
    case SETTINGSUSER_FLOPPY_CONFIG: {
        Settings s;
        FloppyConfig floppy;
        s.loadFloppyConfig(floppy);
        {
            std::lock_guard<std::mutex> lock(settingsMtx);
            floppyConfig = floppy;
        }
        floppyConfigPending = true;
        return;
    }
    case SETTINGSUSER_FLOPPY_SLOT:
        // Raised by the floppy setup module, which holds mtxFloppy.
        setFloppyImageLed(shared.imageSilo ? shared.imageSilo->getCurrentSlot() : kNoLed);
        return;
    default: {
        {
            // The order matters: media are detached while the old ID table is in force, then the
            // new table is loaded, and only then is a rescan requested. The lock ends with the
            // inner block, before the settings are read.
            ScopedLock lock(&shared.mtxScsi);
            if (shared.scsi) {
                shared.scsi->detachAllMedia();
            }
        }
        loadSettings();
        shared.rescanUsbMedia = true;
        return;
    }
    }
}

//------------------------------------------------------------------------------
// Firmware exchanges

void CCoreThread::responseStart(int length)
{
    // Starts a new reply. The two methods below append up to this limit and silently drop what no
    // longer fits, so earlier commands in a reply win over later ones.
    respLimit = length;
    respIndex = 0;
}

void CCoreThread::responseAddWord(uint8_t* buffer, uint16_t value)
{
    // A word goes in whole or not at all, high byte first. With a limit of 14 it still fits at
    // index 12, but at 13 it is dropped, so the chip does not get half a word.
    if (respIndex + 2 <= respLimit) {
        buffer[respIndex++] = (uint8_t)(value >> 8);
        buffer[respIndex++] = (uint8_t)value;
    }
}

void CCoreThread::responseAddByte(uint8_t* buffer, uint8_t value)
{
    if (respIndex < respLimit) {
        buffer[respIndex++] = value;
    }
}

void CCoreThread::getIdBits(uint8_t& enabledIds, uint8_t& sdCardId)
{
    {
        std::lock_guard<std::mutex> lock(settingsMtx);
        // The masks below work on these copies, so the stored table keeps the user's choice and
        // another machine type gets its own result.
        enabledIds = acsiIdInfo.enabledIdBits;
        sdCardId = acsiIdInfo.sdCardAcsiId;
    }
    if (hwInfo.hddIface != HDD_IFACE_SCSI) {
        return;
    }
    // On the SCSI bus the machine's own ID is not ours to offer.
    switch (hwInfo.scsiMachine) {
    // With IDs 0, 1 and 7 enabled the bits are 0x83. The TT loses ID 7 and keeps 0x03, the Falcon
    // loses ID 0 and keeps 0x82, and an unknown machine loses both and keeps 0x02. An SD card on a
    // removed ID becomes 0xFF.
    case SCSI_MACHINE_TT:
        enabledIds &= 0x7F;
        if (sdCardId == 7) sdCardId = kNoLed;
        break;
    case SCSI_MACHINE_FALCON:
        enabledIds &= 0xFE;
        if (sdCardId == 0) sdCardId = kNoLed;
        break;
    default:
        enabledIds &= 0x7E;
        if (sdCardId == 0 || sdCardId == 7) sdCardId = kNoLed;
        break;
    }
}

void CCoreThread::handleFwVersion_ruvo()
{
    uint8_t tx[14] = {0};
    uint8_t rx[14] = {0};
    responseStart(RuvoFwReply::kSize);

    // Reply and report cross in the same transfer, so the reply is built first and can only react
    // to what Ruvo said in the exchange before.
    uint8_t enabled = 0, sd = 0;
    getIdBits(enabled, sd);
    uint8_t bitmap = 0;
    {
        ScopedLock lock(&shared.mtxFloppy);
        if (shared.imageSilo) {
            bitmap = shared.imageSilo->getSlotBitmap();
        }
    }
    // The high byte holds the enabled IDs and the low byte the SD card's ID: 0x06 and 1 give
    // 0x0601. The slot bitmap also sits in the high byte, so 0x03 becomes 0x0300.
    idWord = (uint16_t)((enabled << 8) | sd);
    slotWord = (uint16_t)(bitmap << 8);

    if (idWord != ruvoReportedIdWord || slotWord != ruvoReportedSlotWord) {
        // The report that crosses with a new configuration may still show the old one. One
        // exchange is therefore let pass: the first mismatch sends, the next only clears the flag,
        // and a third sends again if the values still differ.
        if (idConfigJustSent) {
            idConfigJustSent = false;
        } else {
            responseAddWord(tx, HDDCHIP_CMD_SET_ID_BITS);
            responseAddWord(tx, idWord);
            responseAddWord(tx, slotWord);
            idConfigJustSent = true;
        }
    }
    if (ledPending) {
        responseAddWord(tx, HDDCHIP_CMD_SET_FLOPPY_LED);
        // Bitmap and LED share a word: slots 0 and 1 filled with no LED lit give 0x03FF.
        responseAddWord(tx, (uint16_t)((bitmap << 8) | (uint8_t)ledValue.load()));
        ledPending = false;
    }

    com->txRx(CHIP_RUVO, RuvoFwReply::kSize, tx, rx);

    int year = bcdToInt(rx[RuvoFwReply::kYear]) + 2000;
    int month = bcdToInt(rx[RuvoFwReply::kMonth]);
    int day = bcdToInt(rx[RuvoFwReply::kDay]);
    ruvoFwVersion.fromNumbers(year, month, day);
    flags.gotRuvoFwVersion = true;
    if (hooks.ruvoFwVersionSeen) {
        hooks.ruvoFwVersionSeen(ruvoFwVersion);
    }

    // Kept for the comparison in the next exchange; this is how a reset Ruvo that lost its
    // configuration gets it again.
    ruvoReportedIdWord = Utils::getWord(rx + RuvoFwReply::kIdWord);
    ruvoReportedSlotWord = (uint16_t)(rx[RuvoFwReply::kSlotBitmap] << 8);

    switch (rx[RuvoFwReply::kRecovery]) {
    case 'R': handleRecoveryCommands(1); break;
    case 'S': handleRecoveryCommands(2); break;
    case 'T': handleRecoveryCommands(3); break;
    default: break;
    }

    // Must run before the checks at the end of this method, which act on the mismatch flag set
    // here.
    convertXilinxInfo(rx[RuvoFwReply::kXilinx]);
    Debug::out(LOG_DEBUG, "FW: Ruvo,  %d-%02d-%02d, LED is: %d, XI: 0x%02x", year, month, day, rx[RuvoFwReply::kLed],
               rx[RuvoFwReply::kXilinx]);

    {
        ScopedLock lock(&shared.mtxFloppy);
        if (shared.imageSilo && shared.imageSilo->currentSlotHasNewContent()) {
            Debug::out(LOG_DEBUG, "Content of current floppy image slot changed, forcing disk change");
            // Only marks the change. The next Tilka report that may carry commands gets the begin
            // command and the one after it the end command. Setting both flags again in between
            // starts over with the begin.
            diskChangePending = true;
            diskChangeFirstStep = true;
        }
    }

    int led = rx[RuvoFwReply::kLed];
    if (led != lastRuvoLed) {
        lastRuvoLed = led;
        Debug::out(LOG_DEBUG, "Floppy image changed to %d, forcing disk change", led);
        {
            // The slot follows the LED that Ruvo reports, so a selection made here through
            // ledValue takes effect only once the chip has shown it.
            ScopedLock lock(&shared.mtxFloppy);
            if (shared.imageSilo) {
                shared.imageSilo->setCurrentSlot(led);
            }
        }
        diskChangePending = true;
        diskChangeFirstStep = true;
    }

    // Hardware info mode comes first: a mismatch is then merely printed, and no update script is
    // created.
    if (flags.getHwInfo) {
        reportHwInfo();
        Debug::out(LOG_INFO, ">>> Terminating app, because it was used as HW INFO tool <<<\n");
        quitRequested = 1;
    } else if (hwInfo.xilinxHwFwMismatch) {
        if (hooks.createUpdateXilinxScript) {
            hooks.createUpdateXilinxScript();
        }
        Debug::out(LOG_ERROR, ">>> Terminating app, because there's Xilinx HW vs FW mismatch! <<<\n");
        quitRequested = 1;
    }
}

void CCoreThread::handleFwVersion_tilka()
{
    uint8_t tx[14] = {0};
    uint8_t rx[14] = {0};
    responseStart(TilkaFwReply::kSize);

    // The first report gets an empty reply. Pending flags are left untouched by it, so nothing is
    // lost and the commands go out with the second report.
    if (firstTilkaExchangeDone) {
        if (floppyConfigPending) {
            FloppyConfig cfg;
            {
                // Copied under the lock so that the three bytes below describe one configuration,
                // even if a reload happens meanwhile.
                std::lock_guard<std::mutex> lock(settingsMtx);
                cfg = floppyConfig;
            }
            responseAddByte(tx, cfg.enabled ? FDDCHIP_CMD_ENABLE : FDDCHIP_CMD_DISABLE);
            responseAddByte(tx, cfg.id == 1 ? FDDCHIP_CMD_ID1 : FDDCHIP_CMD_ID0);
            responseAddByte(tx, cfg.writeProtected ? FDDCHIP_CMD_WRPROT_ON : FDDCHIP_CMD_WRPROT_OFF);
            floppyConfigPending = false;
        }
        if (diskChangePending) {
            // Begin and end are sent in separate reports, so Tilka sees the change last for at
            // least the time between two of them. diskChangePending stays set until the end
            // command is queued.
            if (diskChangeFirstStep) {
                responseAddByte(tx, FDDCHIP_CMD_DISKCHANGE_BEGIN);
                diskChangeFirstStep = false;
            } else {
                responseAddByte(tx, FDDCHIP_CMD_DISKCHANGE_END);
                diskChangePending = false;
            }
        }
    }
    firstTilkaExchangeDone = true;
    com->txRx(CHIP_TILKA, TilkaFwReply::kSize, tx, rx);

    int year = bcdToInt(rx[TilkaFwReply::kYear]) + 2000;
    int month = bcdToInt(rx[TilkaFwReply::kMonth]);
    int day = bcdToInt(rx[TilkaFwReply::kDay]);
    tilkaFwVersion.fromNumbers(year, month, day);
    flags.gotTilkaFwVersion = true;
    if (hooks.tilkaFwVersionSeen) {
        hooks.tilkaFwVersionSeen(tilkaFwVersion);
    }
    Debug::out(LOG_DEBUG, "FW: Tilka, %d-%02d-%02d", year, month, day);
}

void CCoreThread::convertXilinxInfo(uint8_t xilinxInfo)
{
    // Remembered so that the display, the boot media and the saved settings are touched only when
    // something changed, not at each firmware report.
    int oldVersion = hwInfo.hwVersion, oldIface = hwInfo.hddIface, oldMachine = hwInfo.scsiMachine;
    bool oldMismatch = hwInfo.xilinxHwFwMismatch;

    // These values stand for any byte the switch does not list: version 1, ACSI, no mismatch.
    int version = 1, iface = HDD_IFACE_ACSI;
    bool mismatch = false;
    switch (xilinxInfo) {
    case 0x21: version = 2; iface = HDD_IFACE_ACSI; break;
    case 0x22: version = 2; iface = HDD_IFACE_SCSI; break;
    case 0x29: version = 2; iface = HDD_IFACE_SCSI; mismatch = true; break;
    case 0x2A: version = 2; iface = HDD_IFACE_ACSI; mismatch = true; break;
    default: break;
    }
    hwInfo.hwVersion = version;
    hwInfo.hddIface = iface;
    hwInfo.xilinxHwFwMismatch = mismatch;

    // hwInfo is already updated, which the calls below need: the display picks its prefix from it.
    // From now on getIdBits also removes the machine's own ID, and the next Ruvo report sends the
    // new bits if they differ.
    if (iface != oldIface && iface == HDD_IFACE_SCSI) {
        Debug::out(LOG_DEBUG, "Found out that we're running on SCSI bus - will resend the ID bits configuration to Ruvo");
        {
            ScopedLock lock(&shared.mtxScsi);
            if (shared.scsi) {
                shared.scsi->updateTranslatedBootMedia();
            }
        }
        showIdsOnDisplay();
    }
    if (version != oldVersion || iface != oldIface || hwInfo.scsiMachine != oldMachine || mismatch != oldMismatch) {
        saveHwConfigIfChanged();
    }
}

void CCoreThread::saveHwConfigIfChanged()
{
    Settings s;
    // Written only when different, so an unchanged board causes no writes. A missing key reads as
    // its default, so a version 1 board does not create the entry.
    if (s.getInt("HW_VERSION", 1) != hwInfo.hwVersion) {
        s.setInt("HW_VERSION", hwInfo.hwVersion);
    }
    if (s.getInt("HW_HDD_IFACE", HDD_IFACE_ACSI) != hwInfo.hddIface) {
        s.setInt("HW_HDD_IFACE", hwInfo.hddIface);
    }
    if (s.getInt("HW_SCSI_MACHINE", SCSI_MACHINE_UNKNOWN) != hwInfo.scsiMachine) {
        s.setInt("HW_SCSI_MACHINE", hwInfo.scsiMachine);
    }
}

void CCoreThread::reportHwInfo()
{
    Debug::out(LOG_INFO, "Reporting this as HW INFO...");
    char line[64];
    int ver = hwInfo.hwVersion;
    // Anything but 1 or 2 is printed as 1, so the output has just two possible versions.
    snprintf(line, sizeof(line), "HW_VER: %d", (ver == 1 || ver == 2) ? ver : 1);
    printf("\n%s\n", line);
    Debug::out(LOG_INFO, "   %s", line);
    snprintf(line, sizeof(line), "HDD_IF: %s", hwInfo.hddIface == HDD_IFACE_SCSI ? "SCSI" : "ACSI");
    printf("\n%s\n", line);
    Debug::out(LOG_INFO, "   %s", line);
    snprintf(line, sizeof(line), "HWFWMM: %s", hwInfo.xilinxHwFwMismatch ? "MISMATCH" : "OK");
    printf("\n%s\n", line);
    Debug::out(LOG_INFO, "   %s", line);
    fflush(stdout);
}

void CCoreThread::setFloppyImageLed(int slot)
{
    // An empty slot cannot be lit: with bitmap 0x05, slot 1 tests 0x05 & 0x02 and returns, while
    // slot 2 passes. Numbers other than 0 to 2 and 0xFF are ignored. The image slots are read
    // without locking, so the caller must hold mtxFloppy.
    if (slot >= 0 && slot <= 2) {
        uint8_t bitmap = shared.imageSilo ? shared.imageSilo->getSlotBitmap() : 0;
        if (!(bitmap & (1 << slot))) {
            return;
        }
        Debug::out(LOG_DEBUG, "Setting new floppy image LED to %d", slot);
        ledValue = slot;
        ledPending = true;
    } else if (slot == kNoLed) {
        Debug::out(LOG_DEBUG, "Setting new floppy image LED to 0xff (no LED)");
        ledValue = kNoLed;
        ledPending = true;
    }
}

//------------------------------------------------------------------------------
// Floppy data services

void CCoreThread::handleSendTrack()
{
    uint8_t zeros[2] = {0, 0};
    uint8_t req[2] = {0, 0};
    com->txRx(CHIP_TILKA, 2, zeros, req);
    int side = req[0];
    int track = req[1];

    {
        // Held until the track is sent, because the buffer may belong to the image slots and must
        // not be replaced during the transfer.
        ScopedLock lock(&shared.mtxFloppy);
        int tracks = 0, sides = 0, spt = 0;
        if (shared.imageSilo) {
            shared.imageSilo->getTrackParams(tracks, sides, spt);
        }
        Debug::out(LOG_DEBUG,
                   "ATN_SEND_TRACK -- Tilka wants: [track %d, side %d]. Current image has: [track %d, side %d, "
                   "sectors/track: %d]",
                   track, side, tracks, sides, spt);
        const uint8_t* buffer = nullptr;
        // Tracks count from 0, so with 80 tracks, track 80 is already out of range. Without image
        // slots the count stays 0 and each request ends up in this branch, so the other one does
        // not meet a null pointer.
        if ((side != 0 && side != 1) || track >= tracks) {
            Debug::out(LOG_ERROR,
                       "Side / Track out of range, returning empty track. Tilka wants: [track %d, side %d], but current "
                       "image has only: [track %d, side %d, sectors/track: %d]",
                       track, side, tracks, sides, spt);
            buffer = shared.imageSilo ? shared.imageSilo->getEmptyTrack() : nullptr;
        } else {
            buffer = shared.imageSilo->getEncodedTrack(track, side);
        }
        // Reached when there are no image slots or they have no track to give; Tilka then gets
        // zeros instead of being left without an answer.
        if (!buffer) {
            buffer = emptyTrack;
        }
        com->txRx(CHIP_TILKA, MFM_TRACK_BYTES_SENT, buffer, trackRx);
    }

    if (track != lastSentTrack) {
        if (hooks.beeperFloppySeek) {
            // The distance counts tracks only: from 5 to 8 passes 3, and reading the other side of
            // the same track makes no seek. The lock is released by then, so the hook does not
            // delay users of the slots.
            hooks.beeperFloppySeek(abs(lastSentTrack - track));
        }
        lastSentTrack = track;
    }
}

void CCoreThread::handleSectorWritten()
{
    // Read before the transfer, which lowers the counter. The no-packet marker becomes 0, so it is
    // not taken for a length of 65535, and a longer packet is cut to the buffer, with the rest
    // padded out later.
    uint16_t n = com->getRemainingLength();
    if (n == CConSpi::kNoPacket) {
        n = 0;
    }
    if (n > SECTOR_WRITTEN_MAX) {
        n = SECTOR_WRITTEN_MAX;
    }
    // Clears what a longer sector before this one left behind the new data.
    memset(sectorBuffer, 0, SECTOR_WRITTEN_MAX);
    // The body is read before the write protection is checked, so a refused sector is still taken
    // from the chip.
    com->txRx(CHIP_TILKA, n, emptyTrack, sectorBuffer);
    if (n < 2) {
        Debug::out(LOG_ERROR, "CCoreThread::handleSectorWritten -- packet of %d bytes carries no sector", n);
        return;
    }
    // The first byte packs side and track: 0x85 is track 5 on side 1. The second byte is the
    // sector number.
    int track = sectorBuffer[0] & 0x7F;
    int side = sectorBuffer[0] >> 7;
    int sector = sectorBuffer[1];

    bool writeProtected;
    {
        std::lock_guard<std::mutex> lock(settingsMtx);
        writeProtected = floppyConfig.writeProtected;
    }
    if (writeProtected) {
        Debug::out(LOG_DEBUG, "handleSectorWritten -- floppy is write protected, not writing");
        return;
    }
    Debug::out(LOG_DEBUG, "handleSectorWritten -- track %d, side %d, sector %d", track, side, sector);
    if (!sectorSink) {
        Debug::out(LOG_DEBUG, "handleSectorWritten -- no floppy encoder, sector dropped");
        return;
    }
    // The sink gets the packet from its first byte, so n includes the two bytes decoded above.
    sectorSink->decodeMfmWrittenSector(track, side, sector, sectorBuffer, n);
}

//------------------------------------------------------------------------------
// Recovery and special images

void CCoreThread::handleRecoveryCommands(int level)
{
    Debug::out(LOG_DEBUG, "CCoreThread::handleRecoveryCommands() -- recoveryLevel is %d", level);
    switch (level) {
    case 1:
        insertSpecialFloppyImage(SPECIAL_IMAGE_CONFIG);
        break;
    case 2:
        Debug::out(LOG_INFO, ">>> CCoreThread::handleRecoveryCommands -- LEVEL 2 - removing settings, restarting whole linux <<<\n");
        // Ends with a sync, so it has to finish before the reboot or the removal might not reach
        // the disk.
        deleteSettingsAndSetNetworkToDhcp();
        Debug::out(LOG_INFO, ">>> Terminating app and will reboot device, because app settings and network settings changed <<<\n");
        HostSystem::get().shell("reboot");
        quitRequested = 1;
        break;
    case 3:
        Debug::out(LOG_INFO, ">>> CCoreThread::handleRecoveryCommands -- LEVEL 3 - removing settings, flashing first FW <<<\n");
        deleteSettingsAndSetNetworkToDhcp();
        // Level 3 does not reboot: the update script is prepared through the hook, after the
        // settings are gone, and the app quits.
        if (hooks.createUpdateScriptOnly) {
            hooks.createUpdateScriptOnly(true);
        }
        Debug::out(LOG_INFO, ">>> Terminating app, because will do flashFirstFw as a part of handleRecoveryCommands() ! <<<\n");
        quitRequested = 1;
        break;
    default:
        break;
    }
}

void CCoreThread::deleteSettingsAndSetNetworkToDhcp()
{
    IHostSystem& sys = HostSystem::get();
    // The wildcard stays outside the quoted path, because the shell would not expand it inside
    // quotes. With -f an empty directory is no error.
    sys.shell("rm -f " + PathRoot::applyAsShellWord("/qv/settings") + "/*");
    if (hooks.setNetworkToDhcp) {
        hooks.setNetworkToDhcp();
    }
    // Comes last so that it covers both the removed settings and what the network hook has
    // written.
    sys.shell("sync");
}

void CCoreThread::insertSpecialFloppyImage(int id)
{
    const char* source;
    const char* name;
    if (id == SPECIAL_IMAGE_CONFIG) {
        source = "/qv/app/qv_conf.st";
        name = "qv_conf.st";
        Debug::out(LOG_INFO, "Will insert special FDD image: QV_CONF image");
    } else if (id == SPECIAL_IMAGE_FDD_TEST) {
        source = "/qv/app/fdd_test.st";
        name = "fdd_test.st";
        Debug::out(LOG_INFO, "Will insert special FDD image: FDD TEST image");
    } else {
        Debug::out(LOG_INFO, "Unknown special image: %d, doing nothing.", id);
        return;
    }
    // The slot gets a copy under /tmp rather than the supplied image. Copying before mtxFloppy is
    // taken keeps file access from holding up track requests, and a failed copy leaves the slots
    // unchanged.
    std::string copy = PathRoot::apply(std::string("/tmp/") + name);
    if (!Utils::copyFile(PathRoot::apply(source), copy)) {
        Debug::out(LOG_ERROR, "CCoreThread::insertSpecialFloppyImage -- could not copy %s, image not inserted", source);
        return;
    }
    {
        ScopedLock lock(&shared.mtxFloppy);
        if (!shared.imageSilo) {
            Debug::out(LOG_ERROR, "CCoreThread::insertSpecialFloppyImage -- no image slots, image not inserted");
            return;
        }
        shared.imageSilo->add(0, copy.c_str(), name, false);
        shared.imageSilo->setCurrentSlot(0);
    }
    // Reached only after the image is in slot 0. The loop's one-second check turns this into a
    // pending LED, which the next Ruvo reply carries.
    deferredLed = 0;
}

void CCoreThread::showIdsOnDisplay()
{
    if (!hooks.displaySetLine) {
        return;
    }
    AcsiIdInfo ids;
    {
        // A copy lets the hook be called without the lock, however long the display takes.
        std::lock_guard<std::mutex> lock(settingsMtx);
        ids = acsiIdInfo;
    }
    const char* prefix = hwInfo.hddIface == HDD_IFACE_SCSI ? "SCSI: " : "ACSI: ";
    std::string line1 = prefix, line2 = prefix;
    static const char* names[4] = {"", "SD", "RAW", "QV"};
    for (int id = 0; id < 8; id++) {
        // Position shows the ID, with a dash for a disabled one: bits 0x05 on ACSI give "ACSI: 0 -
        // 2 - - - - - ".
        line1 += (ids.enabledIdBits & (1 << id)) ? (char)('0' + id) : '-';
        line1 += ' ';
        int type = ids.acsiIdDevType[id];
        // Devices that are off or of an unknown type are left out of the second line; the check
        // also bounds the index into names.
        if (type >= DEVTYPE_SD && type <= DEVTYPE_TRANSLATED) {
            char part[16];
            snprintf(part, sizeof(part), "%d:%s ", id, names[type]);
            line2 += part;
        }
    }
    hooks.displaySetLine(1, line1.c_str());
    hooks.displaySetLine(2, line2.c_str());
}
