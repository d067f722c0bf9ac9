#pragma once
#include <cstdint>
#include <functional>
#include <string>

// What the mount thread is asked to do. The thread itself lives in services/
// (Mounter); the core and the drives reach its queue through MountQueue below,
// whose hooks Mounter installs, so no dependency points back from core/drives.

enum MountAction : uint32_t {
    MOUNT_ACTION_MOUNT = 0,
    MOUNT_ACTION_UMOUNT = 1,
    MOUNT_ACTION_RESTART_ETH0 = 2,
    MOUNT_ACTION_RESTART_WLAN0 = 3,
    MOUNT_ACTION_SYNC = 4,
    MOUNT_ACTION_MOUNT_ZIP = 5,
};

enum MountState {
    MOUNT_STATE_QUEUED = 0,
    MOUNT_STATE_RUNNING = 1,
    MOUNT_STATE_DONE = 2,
};

struct MountSharedParams {
    std::string host;      // server name or IPv4 address
    std::string hostDir;   // NFS export or CIFS share path
    bool nfsNotSamba = false;
    std::string userName;
    std::string password;
};

struct MountRequest {
    uint32_t action = MOUNT_ACTION_MOUNT;
    bool deviceNotShared = false;
    std::string devicePath;   // partition to mount, or the ZIP file to unpack
    MountSharedParams sharedParams;
    std::string mountDir;     // mount point, directory to unmount, or ZIP target folder
    int32_t actionId = 0;     // filled in when queued
};

class MountQueue {
public:
    using AddHandler = std::function<int32_t(MountRequest&)>;
    using StateHandler = std::function<int(int32_t)>;

    // Installed by the mount thread's module; null handlers disconnect it.
    static void setHandlers(AddHandler add, StateHandler state);

    // Queues a copy and returns its action id; 0 (and the request dropped)
    // when no mount thread is connected.
    static int32_t add(MountRequest& request);
    // MOUNT_STATE_DONE for ids the queue does not know, also without a mount thread.
    static int getActionState(int32_t actionId);
};
