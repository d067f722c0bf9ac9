#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/MountQueue.h"

// The mount thread: every slow system action (mounts, unmounts, network
// restarts, sync, ZIP unpacking) runs here, one after the other, so that no
// caller waits for it. The queue and the action table are process-wide.
void* mountThreadCode(void* arg);

class Mounter {
public:
    static constexpr int kActionTableSize = 10;

    virtual ~Mounter() = default;

    // Queues a copy, writes the new id into the request and returns it.
    static int32_t add(MountRequest& request);
    // MOUNT_STATE_DONE for an id that has left the table.
    static int getActionState(int32_t actionId);
    static void stop();

    // Connects the core's mount queue and sync request to this queue.
    static void installHooks();
    // Empties queue and table and clears the stop flag (tests start over).
    static void resetState();

    void run();

protected:
    // Interface flags "up" and "running" both set.
    virtual bool checkIfUp(const char* ifaceName);

private:
    static int getSlotForNewAction(int32_t& newId);
    static void setActionState(int32_t actionId, int state);

    bool mountDevice(const std::string& devicePath, const std::string& mountDir);
    bool mountShared(const std::string& host, const std::string& hostDir, bool nfsNotSamba, const std::string& mountDir,
                     const std::string& userName, const std::string& password);
    void umountIfMounted(const std::string& dir);
    void restartNetworkEth0();
    void restartNetworkWlan0();
    void sync();
    void mountZipFile(const std::string& zipFilePath, const std::string& mountDir);

    bool mount(const std::string& source, const std::string& mountDir, const std::string& type,
               const std::string& options, const std::string& optionsForLog);
    bool mount(const std::vector<std::string>& argv, const std::string& commandLine, const std::string& mountDir);
    bool isAlreadyMounted(const std::string& source);
    bool isMountdirUsed(const std::string& mountDir);
    bool mountDumpContains(const std::string& text);
    bool tryUnmount(const std::string& dir);
    std::string createSource(const std::string& host, const std::string& hostDir, bool nfsNotSamba);
    void copyTextFileToLog(const std::string& path);
    bool wlan0IsPresent();
    bool wpaSupplicantIsRunning();
};
