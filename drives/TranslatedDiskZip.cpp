// ZIP files as folders: a host path that runs through a ZIP file is served
// from a folder the mount thread has unpacked it into.
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "core/Debug.h"
#include "core/MountQueue.h"
#include "core/Utils.h"
#include "drives/TranslatedDisk.h"

namespace {
const size_t kMaxZipFilePathLength = 1023;
const off_t kMaxZipFileSize = 5242880;   // larger ZIP files stay plain files

// Gives the offset of the dot of the first ".ZIP" in any letter case: "/d/GAMES.zip/X" gives 8.
// Writing the limit as i + 4 <= size keeps paths shorter than four characters from wrapping below
// zero.
size_t findZipExtension(const std::string& path)
{
    for (size_t i = 0; i + 4 <= path.size(); i++) {
        if (strncasecmp(path.c_str() + i, ".ZIP", 4) == 0) {
            return i;
        }
    }
    return std::string::npos;
}
}   // namespace

// Each round swaps one ZIP file name in the path for its unpacked folder. A ZIP file inside
// another needs a further round, because it can be found on the host only after the outer one has
// become a folder: "/d/A.ZIP/B.ZIP/C" turns into the folder of A plus "/B.ZIP/C", then into the
// folder of B plus "/C". When waitingForMount comes back true, hostPath does not lead to the
// wanted file yet and the caller has to ask again.
void TranslatedDisk::replaceHostPathWithZipDirPath(int driveIndex, std::string& hostPath, bool& waitingForMount,
                                                   int& zipDirNestingLevel)
{
    waitingForMount = false;
    for (int level = 0; level < kMaxZipDirNesting; level++) {
        bool replaced = false;
        replaceHostPathWithZipDirPath_internal(hostPath, waitingForMount, replaced);
        // A mount that is still pending also reports replaced, so its level is counted already.
        if (replaced) {
            zipDirNestingLevel++;
        }
        if (waitingForMount || !replaced) {
            return;
        }
        int slot = zipDirSlotOfPath(hostPath);
        if (slot < 0) {
            return;
        }
        const std::string& zipDirRoot = zipDirs[slot].mountDir;
        // Only names behind the root and its slash need turning from short into long ones. A path
        // that is just the root has none and skips this.
        if (hostPath.size() > zipDirRoot.size() + 1) {
            std::string zipDirSubPath = hostPath.substr(zipDirRoot.size() + 1);
            std::string longSubPath;
            drives[driveIndex].dirTranslator.shortToLongPath(zipDirRoot, zipDirSubPath, longSubPath);
            hostPath = zipDirRoot;
            Utils::mergeHostPaths(hostPath, longSubPath);
            Debug::out(LOG_DEBUG,
                       "TranslatedDisk::replaceHostPathWithZipDirPath - zipDirRoot: %s, zipDirSubPath: %s -> hostPath: %s",
                       zipDirRoot.c_str(), zipDirSubPath.c_str(), hostPath.c_str());
        }
        // Links unpacked from an archive may point anywhere on the host.
        if (!pathStaysInsideRoot(zipDirRoot, hostPath)) {
            Debug::out(LOG_ERROR,
                       "TranslatedDisk::replaceHostPathWithZipDirPath - %s leads outside of the ZIP dir %s, refused",
                       hostPath.c_str(), zipDirRoot.c_str());
            // hostPath keeps the refused path, so this flag is what tells the refusal apart from
            // success. Returning also keeps the next round from looking for a ZIP file through
            // that path.
            lastPathEscaped = true;
            return;
        }
    }
}

// Does a single replacement. The name checks come first as they need no disk access, then the
// stat, then the slot. While the mount is pending, hostPath stays as it was although replaced is
// true.
void TranslatedDisk::replaceHostPathWithZipDirPath_internal(std::string& hostPath, bool& waitingForMount,
                                                            bool& replaced)
{
    waitingForMount = false;
    replaced = false;
    size_t at = findZipExtension(hostPath);
    if (at == std::string::npos) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::replaceHostPathWithZipDirPath_internal -- no .ZIP in %s",
                   hostPath.c_str());
        return;
    }
    size_t end = at + 4;
    // Only a whole name counts: "A.ZIP.BAK/..." is no path through A.ZIP.
    if (end < hostPath.size() && hostPath[end] != '/') {
        return;
    }
    if (end > kMaxZipFilePathLength) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::replaceHostPathWithZipDirPath_internal -- ZIP file path too long");
        return;
    }
    std::string zipFilePath = hostPath.substr(0, end);
    Debug::out(LOG_DEBUG, "TranslatedDisk::replaceHostPathWithZipDirPath_internal -- ZIP file: %s", zipFilePath.c_str());
    if (!isOkToMountThisAsZipDir(zipFilePath)) {
        return;
    }
    int slot = 0;
    bool found = findZipDirSlot(zipFilePath, slot);
    ZipDirEntry& entry = zipDirs[slot];
    // A slot can be found and yet not mounted, when its request is still queued. If the check
    // returns without waiting, the folder is ready to use.
    if (!found || !entry.isMounted) {
        doZipDirMountOrStateCheck(found, zipFilePath, slot, waitingForMount);
        if (waitingForMount) {
            replaced = true;
            return;
        }
    }
    // The rest is empty or starts with a slash, so "/d/A.ZIP/X.TXT" becomes mountDir plus
    // "/X.TXT".
    hostPath = entry.mountDir + hostPath.substr(end);
    entry.lastAccessTime = Utils::getCurrentMs();
    replaced = true;
    Debug::out(LOG_DEBUG, "TranslatedDisk::replaceHostPathWithZipDirPath_internal -- new path now is %s",
               hostPath.c_str());
}

// Accepts regular files up to and including kMaxZipFileSize. A real directory named like a ZIP
// file is turned down and so keeps its own path. stat() follows links, so a link is judged by its
// target.
bool TranslatedDisk::isOkToMountThisAsZipDir(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        Debug::out(LOG_ERROR, "TranslatedDisk::isOkToMountThisAsZipDir() -- stat() failed, file / dir doesn't exist?");
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        if (st.st_size <= kMaxZipFileSize) {
            return true;
        }
        Debug::out(LOG_DEBUG,
                   "TranslatedDisk::isOkToMountThisAsZipDir -- file %s is too big, only files smaller than 5 MB are "
                   "mounted, path not replaced",
                   path.c_str());
        return false;
    }
    return false;
}

// One pass looks for the holder and remembers the least recently used slot on the way. Access
// times 40, 10, 30 without a match give false and slot 1, the slot to be taken over.
bool TranslatedDisk::findZipDirSlot(const std::string& zipFilePath, int& slotIndex)
{
    slotIndex = 0;
    for (int i = 0; i < kZipDirCount; i++) {
        if (zipDirs[i].zipFilePath == zipFilePath) {
            slotIndex = i;
            return true;
        }
        if (zipDirs[i].lastAccessTime < zipDirs[slotIndex].lastAccessTime) {
            slotIndex = i;
        }
    }
    return false;
}

// Does not block: the first call for a ZIP file queues the mount and later calls look at the state
// of that request until it is done.
void TranslatedDisk::doZipDirMountOrStateCheck(bool found, const std::string& zipFilePath, int slotIndex,
                                               bool& waitingForMount)
{
    ZipDirEntry& entry = zipDirs[slotIndex];
    if (found) {
        Debug::out(LOG_DEBUG,
                   "TranslatedDisk::doZipDirMountOrStateCheck -- file %s already mounted to %s, reusing and not mounting",
                   zipFilePath.c_str(), entry.mountDir.c_str());
        if (!entry.isMounted) {
            if (MountQueue::getActionState(entry.mountActionId) == MOUNT_STATE_DONE) {
                entry.isMounted = true;
            } else {
                waitingForMount = true;
            }
        }
        return;
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::doZipDirMountOrStateCheck -- mounting file %s to dir %s",
               zipFilePath.c_str(), entry.mountDir.c_str());
    MountRequest request;
    request.action = MOUNT_ACTION_MOUNT_ZIP;
    request.devicePath = zipFilePath;
    request.mountDir = entry.mountDir;
    // The slot may have held another mounted ZIP file, so the new action id, the cleared flag and
    // the new path have to be set together; a stale isMounted would serve the old contents under
    // the new name.
    entry.mountActionId = MountQueue::add(request);
    entry.isMounted = false;
    entry.zipFilePath = zipFilePath;
    // A new holder counts as used now, so that the next new ZIP file takes another slot.
    entry.lastAccessTime = Utils::getCurrentMs();
    waitingForMount = true;
}

int TranslatedDisk::zipDirSlotOfPath(const std::string& hostPath) const
{
    for (int i = 0; i < kZipDirCount; i++) {
        const std::string& dir = zipDirs[i].mountDir;
        // The character after the prefix must be a slash or the end, else "/z/1" would also match
        // "/z/10/A".
        if (hostPath.compare(0, dir.size(), dir) == 0 && (hostPath.size() == dir.size() || hostPath[dir.size()] == '/')) {
            return i;
        }
    }
    return -1;
}
