#pragma once
#include <cstdint>

// Module numbers of the device's own ACSI commands: opcode 0, CDB bytes 1-2 'Q','V', CDB byte 3 the module.
enum AcsiModuleId {
    MODULE_CONFIG_STREAM = 1,
    MODULE_TRANSLATED_DISK = 3,
    MODULE_NET_ADAPTER = 4,
    MODULE_FLOPPY_SETUP = 5,
    MODULE_MEDIA_STREAMING = 6,
};
const uint8_t MODULE_RETRY_FLAG = 0x80;

// What the core dispatch calls. The SCSI target gets the whole 14-byte command,
// the tagged modules get the CDB (command + 1 for ICD commands). Each answers
// through the AcsiDataTrans it was given.
class IAcsiModule {
public:
    virtual ~IAcsiModule() = default;
    virtual void processCommand(uint8_t* command) = 0;
};

// The ACSI/SCSI target: gets every command that is not for a tagged module.
// The core calls these two under mtxScsi.
class IScsiTarget : public IAcsiModule {
public:
    virtual void detachAllMedia() = 0;
    virtual void updateTranslatedBootMedia() = 0;
};
