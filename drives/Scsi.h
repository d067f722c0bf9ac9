/*
 * Holds the state of the disk target: which media are attached, which ID serves which, and what
 * the current command works on. The attach and detach calls change the tables, while bus commands
 * enter through processCommand, which selects acsiId and dataMedia and passes on to a handler that
 * reads cmd. Handlers leave their result in DevInfo, where a later REQUEST SENSE finds it.
 * setAcsiDataTrans must come before the first command, or that command gets no answer.
 */
#pragma once
#include <cstdint>
#include <string>

#include "core/AcsiModule.h"
#include "core/ISettingsUser.h"
#include "core/Settings.h"
#include "drives/IMedia.h"
#include "drives/NoMedia.h"
#include "drives/ScsiDefs.h"
#include "drives/SdMedia.h"
#include "drives/TestMedia.h"
#include "drives/TranslatedBootMedia.h"

class AcsiDataTrans;

// One medium known to the disk target, bound to at most one ID.
struct AttachedMedia {
    std::string hostPath;
    int sourceType = MEDIA_SOURCE_NONE;
    int accessType = MEDIA_ACCESS_NO_DATA;
    // Null marks the slot as free. The slot owns the object only if createdHere is set.
    IMedia* media = nullptr;
    bool createdHere = false;
    // Counterpart of DevInfo::slotIndex; -1 while no ID serves the medium.
    int boundId = -1;
};

// Per ACSI ID: the bound slot and the result of the last command.
struct DevInfo {
    int slotIndex = -1;
    // The access checks before a command look at this value and not at the one in the slot.
    uint8_t accessType = MEDIA_ACCESS_NO_DATA;
    uint8_t status = 0;
    // Sense of the last result stored for this ID, kept until another result replaces it.
    uint8_t senseKey = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    // The medium behind the ID changed since the ST last used it: the next
    // command reports UNIT ATTENTION so the ST drops what it cached.
    bool unitAttention = false;
    std::string servedIdentity;   // what was last bound here; "" before the first binding
};

// The hard-disk target on the ST's ACSI/SCSI bus. All calls run under mtxScsi;
// reloadSettings takes it itself.
class Scsi : public IScsiTarget, public ISettingsUser {
public:
    // One more than there are IDs, so a slot is left even when every ID is bound.
    static const int kSlots = 9;
    static const int kIds = 8;
    // Must hold kStreamChunkSectors sectors: 1048576 / 2048 allows 512 bytes for each.
    static const uint32_t kBufferSize = 1048576;
    // Transfers below this size are buffered whole; from this size on they are streamed in blocks
    // of at most this many sectors.
    static const uint32_t kStreamChunkSectors = 2048;

    Scsi();
    ~Scsi() override;
    Scsi(const Scsi&) = delete;
    Scsi& operator=(const Scsi&) = delete;

    void reloadSettings(int type) override;
    // Reads 14 bytes from command, whatever the length of the command itself.
    void processCommand(uint8_t* command) override;

    void setAcsiDataTrans(AcsiDataTrans* dt) { dataTrans = dt; }
    void loadSettings();

    bool attachToHostPath(const std::string& hostPath, int sourceType, int accessType);
    void detachMediaByHostPath(const std::string& hostPath);
    void detachAllMedia() override;
    void detachAllDeviceMedia();
    void updateTranslatedBootMedia() override;

    const AttachedMedia* getAttachedMediaForId(int id) const;
    const DevInfo* getDevInfo(int id) const { return (id >= 0 && id < kIds) ? &devInfo[id] : nullptr; }
    TranslatedBootMedia& translatedBootMedia() { return tranBootMedia; }

    static const char* getSourceTypeName(int sourceType);
    static const char* getCommandName(uint8_t opcode);

private:
    // attachment
    int findAttachedMediaByHostPath(const std::string& hostPath) const;
    int findEmptyAttachedMediaSlot() const;
    void initAttachedMediaSlot(int slot);
    void detachMediaFromAcsiId(int id, bool mediumGone = false);
    void detachMediaSlot(int slot, bool mediumGone = false);
    void detachMediaBySourceType(int sourceType);
    bool attachMediaToAcsiId(int slot, int sourceType, int accessType);

    // command set
    typedef void (Scsi::*Handler)();
    // Handlers take no arguments so that one table type fits them all; the small LUN 0 wrappers
    // below exist for that reason.
    struct CommandEntry {
        uint8_t opcode;
        Handler handler;
    };
    static const CommandEntry kAcsiCommands[];
    static const CommandEntry kIcdCommands[];

    void ProcScsi6(uint8_t lun, uint8_t opcode);
    void ProcICD(uint8_t lun, uint8_t opcode);
    void testUnitReady();
    void inquiry(uint8_t lun);
    void requestSense(uint8_t lun);
    void inquiryLun0() { inquiry(0); }
    void requestSenseLun0() { requestSense(0); }
    void inquiryIcd();
    void modeSense6();
    void readCapacity();
    void formatUnit();
    void read6() { readWrite6(true); }
    void write6() { readWrite6(false); }
    void read10() { readWrite10(true); }
    void write10() { readWrite10(false); }
    void readWrite6(bool read);
    void readWrite10(bool read);
    void verify10();
    bool readWriteGeneric(bool read, int64_t sectorNo, uint32_t count);
    bool readSectors_small(int64_t sectorNo, uint32_t count);
    bool readSectors(int64_t sectorNo, uint32_t count);
    bool writeSectors_small(int64_t sectorNo, uint32_t count);
    bool writeSectors(int64_t sectorNo, uint32_t count);
    bool compareSectors(int64_t sectorNo, uint32_t count);
    void storeSenseAndStatus(uint8_t status, uint8_t key, uint8_t asc, uint8_t ascq);
    void storeGood() { storeSenseAndStatus(SCSI_ST_OK, 0, 0, 0); }
    void storeError(uint8_t key, uint8_t asc) { storeSenseAndStatus(SCSI_ST_CHECK_CONDITION, key, asc, 0); }
    bool takeMediumChange(bool honourPendingAttention);
    void shiftIcdCommand();

    AcsiDataTrans* dataTrans = nullptr;
    // acsiId and dataMedia are set anew by processCommand and are valid only while that command
    // runs.
    uint8_t acsiId = 0;
    IMedia* dataMedia = nullptr;

    NoMedia noMedia;
    TestMedia testMedia;
    TranslatedBootMedia tranBootMedia;
    SdMedia sdMedia;

    uint8_t* dataBuffer;
    // Holds the medium's side of a VERIFY comparison while dataBuffer holds the data from the ST.
    uint8_t* dataBuffer2;
    // Cleared once a streamed read or write has begun, so that only the status is sent at the end.
    bool sendDataAtEnd = true;

    AttachedMedia attachedMedia[kSlots];
    DevInfo devInfo[kIds];
    AcsiIdInfo acsiIdInfo;

    uint8_t cmdBytes[16] = {0};
    uint8_t* cmd = cmdBytes;
};
