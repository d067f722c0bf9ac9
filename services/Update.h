#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/CCoreThread.h"
#include "core/Version.h"

// Monotonic ms after which the periodic thread ends the application for an
// accepted update; 0 = none. Set by the update screen.
extern std::atomic<uint32_t> updateTerminateTime;

// The current versions of the five updatable components, in this order.
enum UpdateComponent {
    UPDATE_COMPONENT_APP = 0,
    UPDATE_COMPONENT_RUVO = 1,
    UPDATE_COMPONENT_XILINX = 2,
    UPDATE_COMPONENT_TILKA = 3,
    UPDATE_COMPONENT_IMAGELIST = 4,
    UPDATE_COMPONENT_COUNT = 5,
};

// Written by the start-up and by the core thread's firmware exchanges, read by
// the update screens of other threads: whole versions are copied under one lock.
class UpdateVersions {
public:
    Version get(int component) const;
    void set(int component, const Version& version);
    void clear();

private:
    mutable std::mutex mtx;
    Version current[UPDATE_COMPONENT_COUNT];
};

extern UpdateVersions updateVersions;

// The control files shared with the device's update scripts.
namespace UpdateFiles {
const char* const kUpdateScript = "/qv/update/doupdate.sh";
const char* const kUpdateScriptContent = "#!/bin/sh\n/qv/qv_update.sh\n";
const char* const kFlashXilinx = "/tmp/FW_FLASH_XILINX";
const char* const kRebootAfterUpdate = "/tmp/REBOOT_AFTER_UPDATE";
const char* const kUpdateFromUsb = "/tmp/UPDATE_FROM_USB";
const char* const kUpdateStatus = "/tmp/UPDATE_STATUS";
const char* const kUpdatePendingYes = "/tmp/UPDATE_PENDING_YES";
const char* const kUpdatePendingNo = "/tmp/UPDATE_PENDING_NO";
const char* const kXilinxCurrent = "/qv/update/xilinx_current.txt";
const char* const kImageList = "/qv/app/imagelist.csv";
const char* const kUsbRoot = "/mnt/";
const char* const kCopyScript = "/qv/app/shellscripts/copynewscripts.sh";
const char* const kFloppyTestImage = "/qv/app/fdd_test.st";
}

// Static helpers around an update: the application never updates itself, it
// leaves control files for the device's scripts and ends.
class Update {
public:
    static void initialize();
    // The core's update control files and firmware dates go through these hooks.
    static void fillCoreHooks(CCoreThread::Hooks& hooks);

    static bool createUpdateScript(bool withReboot, bool withXilinx);
    static bool createUpdateXilinxScript();
    static bool createUpdateScriptOnly(bool withReboot);

    // Finds the flavour's archive in the top directory of a mounted USB drive.
    static bool checkForUpdateListOnUsb(std::string& updateFilePath);
    static const char* getUsbArchiveName();

    // Fixed absolute paths (they go through the path root).
    static bool writeSimpleTextFile(const char* path, const char* text);
    static void deleteSimpleTextFile(const char* path);

    // Runs the device's script-copy helper, once per run.
    static void createNewScripts();

    static const char* getXilinxTag();
    static void createFloppyTestImage();

    // Tests: lets createNewScripts run again.
    static void resetOnceFlag();
};
