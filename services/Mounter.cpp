/*
 * Carries out mount, unmount, unpack, sync and network restart requests one after the other on a
 * single thread. Callers queue a request with add, get an id back and can poll its state in a
 * fixed-size table, while run takes requests from the front and marks them running, then done. One
 * mutex covers queue, table and stop flag and is released before the work starts, so a slow mount
 * does not hold up add or a state query. Device and share mounts follow the same course: create
 * the directory, unmount what occupies it, mount, and leave an explanation in the directory on
 * failure.
 */
#include "services/Mounter.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <net/if.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Debug.h"
#include "core/Flavour.h"
#include "core/HostSystem.h"
#include "core/PathRoot.h"
#include "core/Settings.h"
#include "core/SyncRequest.h"
#include "core/Utils.h"

namespace {

// One slot of the action table, tying an id handed out by add to its progress. Slots are reused,
// so an id can be found only until a newer request takes its slot.
struct MountActionState {
    int32_t actionId = 0;   // 0: never used
    uint8_t state = MOUNT_STATE_QUEUED;
};

// Guards the queue, the action table and the stop flag; always the innermost lock.
std::mutex mountMutex;
// Signalled when a request is queued or the stop flag is set, the two events run waits for.
std::condition_variable mountCond;
std::deque<MountRequest> mountQueue;
bool mountStopFlag = false;
MountActionState actionTable[Mounter::kActionTableSize];

// Legacy mount magic in the upper half, no-exec and no-access-time.
constexpr unsigned long kShareMountFlags = 0xC0ED0408UL;
// Limit for the device command line and the share options, and the buffer size for reading the
// mount list.
constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxErrPath = 127;

// These paths go through PathRoot::apply before a file is opened, so code that adds a use has to
// do the same.
const char* kMountDump = "/tmp/mount.dmp";
const char* kMountLog = "/tmp/mount.log";
const char* kMountErr = "/tmp/mount.err";
const char* kWlan0Dump = "/tmp/wlan0dump.txt";
const char* kWpaCount = "/tmp/wpasupplicantcount";

// "%s/mount.err" for the ST to see on the drive. A path that would not fit is
// not cut short (that would write somewhere else); nothing is written then.
bool mountErrPath(const std::string& mountDir, std::string& path)
{
    // path is filled in even when the result is false, and must not be used then. "/mount.err"
    // takes 10 characters, which leaves 117 for the directory.
    path = mountDir + "/mount.err";
    return path.size() <= kMaxErrPath;
}

bool makeMountDir(const std::string& dir, std::string& error)
{
    // A directory left from an earlier mount is the normal case, so EEXIST counts as success.
    // mkdir creates one level only; the parent has to exist.
    if (mkdir(dir.c_str(), 0775) == 0 || errno == EEXIST) {
        return true;
    }
    error = strerror(errno);
    return false;
}

bool writeTextFile(const std::string& path, const std::string& content)
{
    FILE* f = fopen(path.c_str(), "wte");
    if (!f) {
        return false;
    }
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose comes first so that it runs even after a short write. It also flushes the buffer, so
    // a full disk may show up only here.
    return (fclose(f) == 0) && ok;
}

bool moveFile(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    // rename cannot cross file systems and reports EXDEV then; a copy followed by a delete takes
    // its place. After any other error, or a failed copy, the source file stays.
    if (errno != EXDEV || !Utils::copyFile(from, to)) {
        return false;
    }
    unlink(from.c_str());
    return true;
}

// uid and gid of the local account "pi", read from the passwd file.
bool piUserIds(uid_t& uid, gid_t& gid)
{
    FILE* f = fopen(PathRoot::apply("/etc/passwd").c_str(), "re");
    if (!f) {
        return false;
    }
    bool found = false;
    // Stops at the first matching entry. Without one, uid and gid keep the values the caller gave
    // them.
    while (struct passwd* pw = fgetpwent(f)) {
        if (strcmp(pw->pw_name, "pi") == 0) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

// The leading comma lets the result be appended to other options. User "st" without a password
// gives ",username=st". A password without a user name is ignored: Samba then logs in as guest,
// and NFS gets nothing added.
std::string credentials(const std::string& userName, const std::string& password, bool nfsNotSamba)
{
    if (!userName.empty() && !password.empty()) {
        return ",username=" + userName + ",password=" + password;
    }
    if (!userName.empty()) {
        return ",username=" + userName;
    }
    return nfsNotSamba ? "" : ",username=guest";
}

void replaceAll(std::string& text, const std::string& what, const std::string& with)
{
    // The search goes on behind the inserted text, so a replacement that itself contains the
    // searched text is not replaced again and the loop ends. The searched text must not be empty.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
        text.replace(pos, what.size(), with);
    }
}

}  // namespace

// Connects the hooks, then stays in run until Mounter::stop is called.
void* mountThreadCode(void*)
{
    Debug::out(LOG_DEBUG, "Mount thread starting...");
    Mounter::installHooks();
    Mounter mounter;
    mounter.run();
    Debug::out(LOG_DEBUG, "Mount thread terminated.");
    return nullptr;
}

void Mounter::installHooks()
{
    MountQueue::setHandlers([](MountRequest& r) { return Mounter::add(r); },
                            [](int32_t id) { return Mounter::getActionState(id); });
    // A sync becomes an ordinary queue entry: it runs on the mount thread after everything queued
    // before it, and its id is not passed on.
    setSyncRequestHandler([] {
        MountRequest r;
        r.action = MOUNT_ACTION_SYNC;
        Mounter::add(r);
    });
}

// Clearing the table also restarts the ids at 1, so an id handed out earlier may afterwards name a
// different request.
void Mounter::resetState()
{
    std::lock_guard<std::mutex> lock(mountMutex);
    mountQueue.clear();
    mountStopFlag = false;
    for (MountActionState& e : actionTable) {
        e = MountActionState();
    }
}

//---------------------------------------------------------------------------
// Queue and action table

int Mounter::getSlotForNewAction(int32_t& newId)
{
    // The caller must hold mountMutex. Ids grow by one per request, so the lowest id marks the
    // oldest slot, and unused slots with id 0 go first. With ids 4, 5 and 3 in a full table, the
    // slot of 3 is reused and the new id is 6.
    int32_t lowest = 0xFFFFFF;
    int32_t highest = 0;
    int slot = 0;
    for (int i = 0; i < kActionTableSize; i++) {
        if (actionTable[i].actionId < lowest) {
            lowest = actionTable[i].actionId;
            slot = i;
        }
        if (actionTable[i].actionId > highest) {
            highest = actionTable[i].actionId;
        }
    }
    newId = highest + 1;
    return slot;
}

// Writes the id into the caller's request as well as returning it; the queue keeps its own copy.
// The slot is filled before the lock is released, so a state query straight after the return finds
// it.
int32_t Mounter::add(MountRequest& request)
{
    std::lock_guard<std::mutex> lock(mountMutex);
    int32_t id = 0;
    int slot = getSlotForNewAction(id);
    actionTable[slot].actionId = id;
    actionTable[slot].state = MOUNT_STATE_QUEUED;
    request.actionId = id;
    mountQueue.push_back(request);
    mountCond.notify_all();
    return id;
}

// Id 0, or an id whose slot has been given to a newer request, reads as done, so a caller polling
// for the end does not wait for ever.
int Mounter::getActionState(int32_t actionId)
{
    std::lock_guard<std::mutex> lock(mountMutex);
    for (const MountActionState& e : actionTable) {
        if (e.actionId == actionId && actionId != 0) {
            return e.state;
        }
    }
    return MOUNT_STATE_DONE;
}

// Does nothing if the id is no longer in the table because its slot was reused.
void Mounter::setActionState(int32_t actionId, int state)
{
    std::lock_guard<std::mutex> lock(mountMutex);
    for (MountActionState& e : actionTable) {
        if (e.actionId == actionId) {
            e.state = (uint8_t)state;
            return;
        }
    }
}

// A request already being carried out is finished first, as run looks at the flag only between
// requests. The flag stays set until resetState, so a later run would return at once.
void Mounter::stop()
{
    std::lock_guard<std::mutex> lock(mountMutex);
    mountStopFlag = true;
    mountCond.notify_all();
}

void Mounter::run()
{
    while (true) {
        MountRequest req;
        {
            std::unique_lock<std::mutex> lock(mountMutex);
            // The condition is tested before sleeping too, so a request queued before the thread
            // started is not missed.
            mountCond.wait(lock, [] { return !mountQueue.empty() || mountStopFlag; });
            if (mountStopFlag) {
                return;   // queued requests are dropped
            }
            // Copied and removed under the lock, which ends with this block. setActionState locks
            // the same mutex, so calling it inside the block would deadlock.
            req = mountQueue.front();
            mountQueue.pop_front();
        }
        setActionState(req.actionId, MOUNT_STATE_RUNNING);

        switch (req.action) {
        case MOUNT_ACTION_MOUNT:
            if (req.deviceNotShared) {
                mountDevice(req.devicePath, req.mountDir);
            } else {
                const MountSharedParams& p = req.sharedParams;
                mountShared(p.host, p.hostDir, p.nfsNotSamba, req.mountDir, p.userName, p.password);
            }
            break;
        case MOUNT_ACTION_UMOUNT:
            umountIfMounted(req.mountDir);
            break;
        case MOUNT_ACTION_RESTART_ETH0:
            restartNetworkEth0();
            break;
        case MOUNT_ACTION_RESTART_WLAN0:
            restartNetworkWlan0();
            break;
        case MOUNT_ACTION_SYNC:
            sync();
            break;
        case MOUNT_ACTION_MOUNT_ZIP:
            mountZipFile(req.devicePath, req.mountDir);
            break;
        default:
            break;
        }
        // Done means finished, not successful: the results of the mount calls are not kept, and an
        // unknown action ends here as well.
        setActionState(req.actionId, MOUNT_STATE_DONE);
    }
}

//---------------------------------------------------------------------------
// Mount table

bool Mounter::mountDumpContains(const std::string& text)
{
    std::string dump = PathRoot::apply(kMountDump);
    // Removing the old list first keeps an earlier answer from being read if the command cannot
    // write a new one.
    unlink(dump.c_str());
    HostSystem::get().shell("mount > " + PathRoot::shellWord(dump));

    FILE* f = fopen(dump.c_str(), "rte");
    if (!f) {
        return false;
    }
    char line[kMaxLine];
    bool found = false;
    while (fgets(line, sizeof(line), f)) {
        // A line of the list names both the source and the directory, which is why one search
        // serves isAlreadyMounted and isMountdirUsed.
        if (strstr(line, text.c_str())) {
            found = true;
            break;
        }
    }
    fclose(f);
    return found;
}

bool Mounter::isAlreadyMounted(const std::string& source)
{
    return mountDumpContains(source);
}

bool Mounter::isMountdirUsed(const std::string& mountDir)
{
    return mountDumpContains(mountDir);
}

//---------------------------------------------------------------------------
// Devices

bool Mounter::mountDevice(const std::string& devicePath, const std::string& mountDir)
{
    // The test goes by the device, whatever directory it is mounted on. If it is found, mountDir
    // is neither created nor changed.
    if (isAlreadyMounted(devicePath)) {
        Debug::out(LOG_DEBUG, "Mounter::mountDevice -- The device %s is already mounted, not doing anything.\n",
                   devicePath.c_str());
        return true;
    }
    std::string log = PathRoot::apply(kMountLog);
    std::string err = PathRoot::apply(kMountErr);
    // This string serves the length check and the debug log. What gets run is the argument list
    // passed next to it, with the two output files handed over separately.
    std::string cmd = "mount -v " + devicePath + " " + mountDir + " >> " + log + " 2>> " + err;
    if (cmd.size() >= kMaxLine) {
        Debug::out(LOG_ERROR, "Mounter::mountDevice - cmd string not large enough for mount!\n");
        return false;
    }
    return mount({"mount", "-v", devicePath, mountDir}, cmd, mountDir);
}

// The device variant: it runs the mount program and collects its output in two files, as the
// reason for a failure is found only there.
bool Mounter::mount(const std::vector<std::string>& argv, const std::string& commandLine, const std::string& mountDir)
{
    std::string error;
    if (!makeMountDir(mountDir, error)) {
        Debug::out(LOG_ERROR, "Mounter::mount - failed to create directory %s", mountDir.c_str());
        return false;
    }
    if (isMountdirUsed(mountDir)) {
        // A second mount would hide the one already on this directory, so that one has to go
        // first. If it cannot be unmounted, for instance because files on it are open, the attempt
        // ends.
        if (!tryUnmount(mountDir)) {
            Debug::out(LOG_ERROR, "Mounter::mount - Mount dir %s is busy, and unmount failed, not doing mount!\n",
                       mountDir.c_str());
            return false;
        }
        Debug::out(LOG_DEBUG, "Mounter::mount - Mount dir %s was used and was unmounted.\n", mountDir.c_str());
    }

    std::string log = PathRoot::apply(kMountLog);
    std::string err = PathRoot::apply(kMountErr);
    // Each attempt starts with new files, so what is shown after a failure does not include the
    // output of an earlier mount.
    unlink(log.c_str());
    unlink(err.c_str());
    writeTextFile(log, "Mount log file: \n");
    writeTextFile(err, "Mount error file: \n");

    Debug::out(LOG_DEBUG, "Mounter::mount - mount command:\n%s\n", commandLine.c_str());
    int res = HostSystem::get().runWithOutput(argv, log, err);
    if (res == 0) {
        Debug::out(LOG_DEBUG, "Mounter::mount - mount succeeded! (mount dir: %s)\n", mountDir.c_str());
        return true;
    }

    Debug::out(LOG_ERROR, "Mounter::mount - mount failed. (mount dir: %s)\n", mountDir.c_str());
    // Both files are copied to the debug log before the moves below take them away from these
    // paths.
    copyTextFileToLog(log);
    copyTextFileToLog(err);
    // A translated drive on that directory shows them to the ST.
    moveFile(log, mountDir + "/mount.log");
    moveFile(err, mountDir + "/mount.err");
    return false;
}

//---------------------------------------------------------------------------
// Shares

std::string Mounter::createSource(const std::string& host, const std::string& hostDir, bool nfsNotSamba)
{
    if (host.empty() || hostDir.empty()) {
        return "";
    }
    // For host "nas" and directory "share", NFS gives "nas:/share" and Samba "//nas/share". An NFS
    // host entered as "nas/" loses its slash, and a directory that already starts with one gets no
    // second.
    std::string source;
    if (nfsNotSamba) {
        source = host;
        if (!source.empty() && source.back() == '/') {
            source.pop_back();
        }
        source += ":";
    } else {
        source = "//" + host;
    }
    if (hostDir[0] != '/') {
        source += "/";
    }
    return source + hostDir;
}

bool Mounter::mountShared(const std::string& host, const std::string& hostDir, bool nfsNotSamba,
                          const std::string& mountDir, const std::string& userName, const std::string& password)
{
    // Only NFS is held back here, and one running interface of the two is enough. The reason is
    // written to the mount directory, where it can be read from the drive.
    if (nfsNotSamba && !checkIfUp("eth0") && !checkIfUp("wlan0")) {
        Debug::out(LOG_DEBUG, "Mounter::mountShared -- No network, not doing anything.");
        std::string path;
        if (mountErrPath(mountDir, path)) {
            writeTextFile(path, "mount() not done - awaiting network.\r\n");
        }
        return false;
    }

    std::string creds = credentials(userName, password, nfsNotSamba);
    // As many asterisks as the password has characters, so an empty password stays empty and
    // credentials takes the same branch. Log lines and mount.err must use this form only.
    std::string credsForLog = credentials(userName, std::string(password.size(), '*'), nfsNotSamba);

    std::string source = createSource(host, hostDir, nfsNotSamba);
    if (isAlreadyMounted(source)) {
        Debug::out(LOG_DEBUG, "Mounter::mountShared -- The source %s is already mounted, not doing anything.",
                   source.c_str());
        return true;
    }

    std::string options, optionsForLog;
    if (nfsNotSamba) {
        options = "nolock,addr=" + host + creds;
        optionsForLog = "nolock,addr=" + host + credsForLog;
    } else {
        uid_t uid = 0;
        gid_t gid = 0;
        // forceuid and forcegid make the files on a Samba share appear as owned by this account,
        // whatever the server reports. Without the ids the mount is not tried.
        if (!piUserIds(uid, gid)) {
            Debug::out(LOG_ERROR, "Mounter::mountShared - failed, because couldn't get uid and gid for user 'pi'");
            return false;
        }
        char ids[128];
        snprintf(ids, sizeof(ids), "gid=%d,forcegid,uid=%d,forceuid", (int)gid, (int)uid);
        // With uid and gid 1000 and no user name this gives
        // "gid=1000,forcegid,uid=1000,forceuid,username=guest,_netdev".
        options = ids + creds + ",_netdev";
        optionsForLog = ids + credsForLog + ",_netdev";
    }
    if (options.size() >= kMaxLine) {
        Debug::out(LOG_ERROR, "Mounter::mountShared - options string not large enough for mount!");
        return false;
    }
    return mount(source, mountDir, nfsNotSamba ? "nfs" : "cifs", options, optionsForLog);
}

// The share variant: it mounts through HostSystem with a type and an option string instead of a
// command line, and learns the reason for a failure from errno.
bool Mounter::mount(const std::string& source, const std::string& mountDir, const std::string& type,
                    const std::string& options, const std::string& optionsForLog)
{
    std::string error;
    if (!makeMountDir(mountDir, error)) {
        Debug::out(LOG_ERROR, "Mounter::mount - failed to create directory %s : %s", mountDir.c_str(), error.c_str());
        return false;
    }
    if (isMountdirUsed(mountDir)) {
        if (!tryUnmount(mountDir)) {
            Debug::out(LOG_ERROR, "Mounter::mount - Mount dir %s is busy, and unmount failed, not doing mount!",
                       mountDir.c_str());
            return false;
        }
        Debug::out(LOG_DEBUG, "Mounter::mount - Mount dir %s was used and was unmounted.", mountDir.c_str());
    }

    // Cleared so that a failure which sets no errno is not explained by an older error.
    errno = 0;
    if (HostSystem::get().mount(source, mountDir, type, kShareMountFlags, options) == 0) {
        Debug::out(LOG_DEBUG, "Mounter::mount - mount succeeded! (mount dir: %s)", mountDir.c_str());
        return true;
    }
    // Turned into text at once, because the logging calls that follow may change errno.
    std::string why = strerror(errno);
    Debug::out(LOG_ERROR, "Mounter::mount - mount failed. (mount dir: %s)", mountDir.c_str());
    Debug::out(LOG_ERROR, "Mounter::mount - mount error : %s", why.c_str());
    Debug::out(LOG_ERROR, "Mounter::mount - type=%s source='%s' options='%s'", type.c_str(), source.c_str(),
               optionsForLog.c_str());

    std::string path;
    if (mountErrPath(mountDir, path)) {
        // The lines end in CR LF, as text files on the ST do. The mount failed, so the file lands
        // in the bare directory itself.
        std::string text = "mount() failed : " + why + "\r\n\r\n";
        text += "source : '" + source + "'\r\n";
        text += "type   : '" + type + "'\r\n";
        text += "target : '" + mountDir + "'\r\n";
        text += "options: '" + optionsForLog + "'\r\n";
        writeTextFile(path, text);
    }
    return false;
}

//---------------------------------------------------------------------------
// Unmount, sync, ZIP folders

void Mounter::umountIfMounted(const std::string& dir)
{
    // A failed unmount is logged by tryUnmount and goes no further; the request still ends as
    // done.
    if (isMountdirUsed(dir)) {
        tryUnmount(dir);
    }
}

bool Mounter::tryUnmount(const std::string& dir)
{
    // Written data is flushed before the unmount. The flags argument 0 asks for a plain unmount,
    // neither forced nor lazy, so a busy file system makes it fail.
    sync();
    Debug::out(LOG_DEBUG, "Mounter::tryUnmount - umount(\"%s\")", dir.c_str());
    errno = 0;
    if (HostSystem::get().umount(dir, 0) != 0) {
        Debug::out(LOG_ERROR, "Mounter::tryUnmount - umount failed : %s", strerror(errno));
        return false;
    }
    Debug::out(LOG_DEBUG, "Mounter::tryUnmount - umount succeeded\n");
    return true;
}

// The leading :: inside picks the system call; without it the method would call itself.
void Mounter::sync()
{
    ::sync();
    Debug::out(LOG_DEBUG, "Mounter::sync - filesystem sync done\n");
}

void Mounter::mountZipFile(const std::string& zipFilePath, const std::string& mountDir)
{
    Debug::out(LOG_DEBUG, "Mounter::mountZipFile -- will mount %s file to %s directory", zipFilePath.c_str(),
               mountDir.c_str());
    // Absolute paths only: the folder is deleted whole, and neither path may
    // be taken for an option by the tools.
    if (zipFilePath.empty() || zipFilePath[0] != '/' || mountDir.size() < 2 || mountDir[0] != '/') {
        Debug::out(LOG_ERROR, "Mounter::mountZipFile - bad path, not unpacking %s to %s", zipFilePath.c_str(),
                   mountDir.c_str());
        return;
    }
    IHostSystem& sys = HostSystem::get();
    // The folder is emptied first so that files of an earlier archive do not mix with the new
    // ones; a mountDir of just "/" was turned away above by the length test. The -o option
    // overwrites without asking, as nobody could answer a prompt here.
    sys.run({"rm", "-rf", mountDir}, true);
    sys.run({"mkdir", "-p", mountDir}, true);
    sys.run({"unzip", "-o", zipFilePath, "-d", mountDir}, true);
}

//---------------------------------------------------------------------------
// Helpers

bool Mounter::checkIfUp(const char* ifaceName)
{
    // No data passes through this socket; the ioctl merely needs a descriptor to work on.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Debug::out(LOG_DEBUG, "Mounter::checkIfUp() -- no dummy socket\n");
        return false;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // Copies at most one byte less than the field holds, so the zero from memset remains as
    // terminator.
    strncpy(ifr.ifr_name, ifaceName, IFNAMSIZ - 1);
    int res = ioctl(fd, SIOCGIFFLAGS, &ifr);
    close(fd);
    if (res < 0) {
        Debug::out(LOG_DEBUG, "Mounter::checkIfUp() -- error\n");
        return false;
    }
    // Both flags are needed: IFF_UP says the interface was switched on, IFF_RUNNING that it is
    // operational. A port without a cable can have the first alone.
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
}

void Mounter::copyTextFileToLog(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rte");
    if (!f) {
        Debug::out(LOG_DEBUG, "Mounter::copyTextFileToLog -- failed to open file %s", path.c_str());
        return;
    }
    Debug::out(LOG_DEBUG, "--------------------------------");
    Debug::out(LOG_DEBUG, "Start of content of %s:", path.c_str());
    char piece[1023];
    // A line longer than 1022 characters is logged in several pieces.
    while (fgets(piece, sizeof(piece), f)) {
        Debug::out(LOG_DEBUG, "%s", piece);
    }
    fclose(f);
    Debug::out(LOG_DEBUG, "End of content of %s:", path.c_str());
    Debug::out(LOG_DEBUG, "--------------------------------");
}

//---------------------------------------------------------------------------
// Network restarts

void Mounter::restartNetworkEth0()
{
    IHostSystem& sys = HostSystem::get();
    Debug::out(LOG_DEBUG, "Mounter::restartNetworkEth0 - starting to restart the network\n");
    // Taking the interface down and then up is the whole restart; the results of the commands are
    // not looked at.
    sys.shell("ifconfig eth0 down");
    sys.shell("ifconfig eth0 up");
    Debug::out(LOG_DEBUG, "Mounter::restartNetworkEth0 - done\n");
}

void Mounter::restartNetworkWlan0()
{
    IHostSystem& sys = HostSystem::get();
    Debug::out(LOG_DEBUG, "Mounter::restartNetworkWlan0 - starting to restart the network\n");
    if (!wlan0IsPresent()) {
        Debug::out(LOG_DEBUG, "Mounter::restartNetworkWlan0 - no wlan0 adapter, so done\n");
        return;
    }

    // The flavour decides which tools manage wlan0: ifconfig together with the script, or ifdown
    // and ifup. Down and up have to come from the same set.
    if (flavour::wifiRestartBySupervisorScript) {
        sys.shell("ifconfig wlan0 down > /dev/null 2> /dev/null");
    } else {
        sys.shell("ifdown wlan0        > /dev/null 2> /dev/null");
    }
    Settings s;
    bool wifiEnabled = s.getBool("WIFI_ENABLED", true);

    if (wifiEnabled) {
        if (flavour::wifiRestartBySupervisorScript) {
            // The script is started only when no supplicant is found, so a repeated restart does
            // not pile up copies of it.
            if (!wpaSupplicantIsRunning()) {
                sys.shell(PathRoot::applyAsShellWord("/qv/wifisuper.sh") + " & > /dev/null 2> /dev/null");
                // The script runs in the background, so this pause gives it time before wpa_cli
                // needs a supplicant to talk to. Other queued requests wait as well.
                Utils::sleepMs(6000);
            }
            // Makes the running supplicant read its configuration again, so changed WiFi settings
            // take effect without starting it anew.
            sys.shell("wpa_cli reconfigure");
            sys.shell("ifconfig wlan0 up");
        } else {
            if (!wpaSupplicantIsRunning()) {
                sys.shell("wpa_supplicant -B -iwlan0 -c" + PathRoot::applyAsShellWord(flavour::wpaSupplicantFile));
            }
            sys.shell("ifup wlan0");
        }
        Debug::out(LOG_DEBUG, "Mounter::restartNetworkWlan0 - done\n");
        return;
    }

    Debug::out(LOG_DEBUG, "Mounter::restartNetworkWlan0 - wlan0 not enabled, bringing down\n");
    if (flavour::wifiRestartBySupervisorScript) {
        // The script is ended before the interface goes down and, further below, the supplicant is
        // told to quit.
        sys.shell("killall -9 wifisuper.sh > /dev/null 2> /dev/null");
        sys.shell("ifconfig wlan0 down     > /dev/null 2> /dev/null");
    } else {
        sys.shell("ifdown wlan0            > /dev/null 2> /dev/null");
    }
    sys.shell("wpa_cli terminate       > /dev/null 2> /dev/null");
    Debug::out(LOG_DEBUG, "Mounter::restartNetworkWlan0 - wlan0 is down, done\n");
}

bool Mounter::wlan0IsPresent()
{
    std::string dump = PathRoot::apply(kWlan0Dump);
    // The shell creates the file even if grep finds nothing, so its size carries the answer. A
    // failing stat means the file could not be written at all.
    HostSystem::get().shell("ifconfig -a | grep wlan0 > " + PathRoot::shellWord(dump));
    struct stat st;
    if (stat(dump.c_str(), &st) != 0) {
        Debug::out(LOG_DEBUG, "Mounter::wlan0IsPresent() -- stat() failed\n");
        return false;
    }
    if (st.st_size > 0) {
        Debug::out(LOG_DEBUG, "Mounter::wlan0IsPresent() -- wlan0 is present\n");
        return true;
    }
    Debug::out(LOG_DEBUG, "Mounter::wlan0IsPresent() -- file empty, wlan0 not present\n");
    return false;
}

bool Mounter::wpaSupplicantIsRunning()
{
    std::string countFile = PathRoot::apply(kWpaCount);
    std::string cmd = flavour::wpaSupplicantProcessCheck;
    // The path in the check command is swapped for the rooted, quoted one, so that the shell
    // writes the same file that is opened below.
    replaceAll(cmd, kWpaCount, PathRoot::shellWord(countFile));
    HostSystem::get().shell(cmd);

    FILE* f = fopen(countFile.c_str(), "rte");
    if (!f) {
        return false;
    }
    int count = 0;
    int got = fscanf(f, "%d", &count);
    fclose(f);
    // An empty or non-numeric file makes fscanf return something other than 1, which counts as not
    // running.
    return got == 1 && count > 0;
}
