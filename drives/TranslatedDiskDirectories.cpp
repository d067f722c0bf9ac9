// GEMDOS and BIOS functions of the translated drive on drives and directories:
// the current drive and path, free space, folders, renaming, deleting and the
// attributes of names, the drive map and media change.
#include "drives/TranslatedDisk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/AcsiDataTrans.h"
#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/Utils.h"

// Answers drive and directory commands by working on the host folders behind the Atari drives. A
// handler that takes a path receives it into dataBuffer, has it translated into a host path and a
// drive index, makes the matching Linux call and reports through dataTrans, with reply data queued
// before the status. currentDriveIndex and the current path of each drive are shared state: the
// setters change them and later queries read them. Creating, deleting and renaming bracket the
// host call with beforeEntryChange and afterEntryChange on the drive's dirTranslator. Queries for
// a drive that is not enabled end with TRAN_STATUS_NOT_HANDLED.
void TranslatedDisk::onDsetdrv(uint8_t* cmd)
{
    int index = cmd[5];
    if (index >= kDriveCount) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetdrv -- new drive index: %d (letter %c) -> out of range, FAIL", index,
                   driveLetter(index));
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    // The call is left unhandled, but the choice is still recorded. Example: C is current (index
    // 2) and the ST selects A (index 0). Without the assignment onDgetdrv would go on answering 2
    // for a drive the ST has already left.
    if (index < 2) {
        currentDriveIndex = (uint8_t)index;
        Debug::out(LOG_DEBUG,
                   "TranslatedDisk::onDsetdrv -- new drive index: %d (letter %c) -> it's a floppy, not handled, current "
                   "drive changed",
                   index, driveLetter(index));
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    if (drives[index].enabled) {
        bool changed = currentDriveIndex != index;
        currentDriveIndex = (uint8_t)index;
        dataTrans->addDataWord(getDrivesBitmap());
        dataTrans->padDataToMul16();
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetdrv -- new drive index: %d (letter %c) -> is enabled, current drive: %s",
                   index, driveLetter(index), changed ? "really changed" : "was already it, not changed");
        dataTrans->setStatus(E_OK);
        return;
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetdrv -- new drive index: %d (letter %c) -> not handled", index,
               driveLetter(index));
    dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
}

// The status byte itself is the answer, with no data block: the index of the current drive, so 2
// stands for C.
void TranslatedDisk::onDgetdrv(uint8_t*)
{
    if (drives[currentDriveIndex].enabled) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDgetdrv -- current drive is enabled");
        dataTrans->setStatus(currentDriveIndex);
        return;
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onDgetdrv -- current drive not enabled, not handled");
    dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
}

// The path may name another drive, and then both the current drive and that drive's path change.
// Nothing is stored until the host path is known to exist, so a failed call leaves the old drive
// and path in force.
void TranslatedDisk::onDsetpath(uint8_t*)
{
    if (!drives[currentDriveIndex].enabled) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetpath - current Drive Index - %d, not enabled, so not handled",
                   currentDriveIndex);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    // No status is set on this way out, here or in the other handlers, so they rely on
    // receiveParamBlock having answered the ST. The same goes for translateOrAnswer when it
    // returns false.
    if (!receiveParamBlock("TranslatedDisk::onDsetpath - failed to receive data...")) {
        return;
    }
    char* newAtariPath = (char*)dataBuffer;
    StPath p;
    if (!translateOrAnswer(newAtariPath, p,
                           {"TranslatedDisk::onDsetpath - newAtariPath: %s, createFullAtariPath failed!",
                            "TranslatedDisk::onDsetpath -- waiting for mount, call this function again to succeed later.",
                            nullptr})) {
        return;
    }
    const std::string& fullAtariPath = p.fullAtariPath;
    const std::string& hostPath = p.hostPath;
    int driveIndex = p.driveIndex;
    if (!hostPathExists(hostPath)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetpath - newAtariPath: %s, hostPathExist failed for %s", newAtariPath,
                   hostPath.c_str());
        dataTrans->setStatus(EPTHNF);
        return;
    }
    // Example: C is current and the ST sets D:\GAMES. currentDriveIndex goes from 2 to 3 and the
    // path is stored for D, while C keeps its own. The index must change before the path is
    // stored, because it picks the drive that receives it.
    if (driveIndex != currentDriveIndex) {
        currentDriveIndex = (uint8_t)driveIndex;
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetpath - current drive changed to %c", driveLetter(driveIndex));
    }
    drives[currentDriveIndex].currentAtariPath = fullAtariPath;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onDsetpath - newAtariPath: %s, host path: %s, fullAtariPath: %s - success",
               newAtariPath, hostPath.c_str(), fullAtariPath.c_str());
    dataTrans->setStatus(E_OK);
}

// The drive number counts from 1, with 0 meaning the current drive: 3 becomes index 2, which is C.
// The byte can be as large as 255, so driveIsEnabled has to pass the index before drives[] is read
// with it.
void TranslatedDisk::onDgetpath(uint8_t* cmd)
{
    int which = cmd[5];
    int index = which == 0 ? currentDriveIndex : which - 1;
    if (!driveIsEnabled(index)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDgetpath - which drive: %d - not enabled!", which);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    // A copy is needed because the separators are converted in place. The stored path keeps the
    // host's separators, and converting it directly would spoil it for later use.
    std::string path = drives[index].currentAtariPath;
    pathSeparatorHostToAtari(path);
    dataTrans->addDataCString(path.c_str(), true);
    Debug::out(LOG_DEBUG, "TranslatedDisk::onDgetpath - which drive: %d, atari path: %s", which, path.c_str());
    dataTrans->setStatus(E_OK);
}

// Uses the same drive numbering as onDgetpath. The host file system's blocks are presented as
// clusters of 512-byte sectors.
void TranslatedDisk::onDfree(uint8_t* cmd)
{
    int which = cmd[5];
    int index = which == 0 ? currentDriveIndex : which - 1;
    if (!driveIsEnabled(index)) {
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    uint32_t freeClusters = 0, totalClusters = 0, sectorsPerCluster = 0;
    struct statvfs vfs;
    std::string path = drives[index].hostRootPath + "/.";
    // Example: with fragments of 4096 bytes, 4096 >> 9 gives 8 sectors per cluster and the block
    // counts pass through unchanged. If statvfs fails, the three values stay 0 and the status is
    // still E_OK.
    if (statvfs(path.c_str(), &vfs) == 0) {
        freeClusters = (uint32_t)vfs.f_bfree;
        totalClusters = (uint32_t)vfs.f_blocks;
        sectorsPerCluster = (uint32_t)(vfs.f_frsize >> 9);   // f_blocks counts fragments
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDfree - free: %lu, total: %lu, spc: %d", (unsigned long)freeClusters,
                   (unsigned long)totalClusters, (int)sectorsPerCluster);
    } else {
        Debug::out(LOG_ERROR, "TranslatedDisk::onDfree - statvfs FAIL");
    }
    // A drive that can't be written reports no free space, whatever the host file system has left.
    // The total stays as it is, so the drive still shows its size.
    if (isDriveIndexReadOnly(index)) {
        freeClusters = 0;
    }
    // The order is fixed: free clusters, total clusters, bytes per sector, sectors per cluster.
    // Four values of 4 bytes make exactly 16, so this reply needs no padding, unlike the shorter
    // ones.
    dataTrans->addDataDword(freeClusters);
    dataTrans->addDataDword(totalClusters);
    dataTrans->addDataDword(512);
    dataTrans->addDataDword(sectorsPerCluster);
    dataTrans->setStatus(E_OK);
}

// The checks run from the cheapest to the most specific: the form of the name, the translation, an
// existing entry, the parent folder. Each has its own GEMDOS error, which a failed mkdir alone
// would not tell apart as clearly.
void TranslatedDisk::onDcreate(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onDcreate - failed to receive data...")) {
        return;
    }
    char* newAtariPath = (char*)dataBuffer;
    size_t len = strlen(newAtariPath);
    // A name that ends in a separator has no last part to create. The length is tested first, so
    // an empty string is not read at index -1.
    if (len > 0 && newAtariPath[len - 1] == '\\') {
        dataTrans->setStatus(EPTHNF);
        return;
    }
    if (containsWildcards(newAtariPath)) {
        dataTrans->setStatus(EACCDN);
        return;
    }
    StPath p;
    if (!translateOrAnswer(newAtariPath, p,
                           {"TranslatedDisk::onDcreate - newAtariPath: %s -- createFullAtariPath failed",
                            "TranslatedDisk::onDcreate -- waiting for mount, call this function again to succeed later.",
                            "TranslatedDisk::onDcreate - newAtariPath: %s -- path is read only"})) {
        return;
    }
    const std::string& hostPath = p.hostPath;
    // Anything already under this name blocks the new folder, be it a file or a folder.
    if (hostPathExists(hostPath)) {
        dataTrans->setStatus(EACCDN);
        return;
    }
    // Cuts off the last part: /mnt/c/GAMES/NEW leaves /mnt/c/GAMES. Only one level is created, so
    // a missing parent is answered with EPTHNF and not made on the way.
    std::string parent = hostPath.substr(0, hostPath.rfind('/'));
    if (!hostPathExists(parent)) {
        dataTrans->setStatus(EPTHNF);
        return;
    }
    DirTranslator& names = drives[p.driveIndex].dirTranslator;
    // Must run before mkdir, while the directory is still in its old state. The returned change is
    // handed back only after success; the second argument tells whether the name now exists (true)
    // or is gone (false).
    DirTranslator::EntryChange change = names.beforeEntryChange(hostPath);
    if (mkdir(hostPath.c_str(), 0775) == 0) {
        names.afterEntryChange(change, true);
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDcreate - newAtariPath: %s -> hostPath: %s -- dir created", newAtariPath,
                   hostPath.c_str());
        dataTrans->setStatus(E_OK);
        return;
    }
    // Saved at once, because the debug output that follows may change errno. EEXIST can still turn
    // up here if the host creates the entry after the test above.
    int err = errno;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onDcreate - newAtariPath: %s -> hostPath: %s -- failed to create dir",
               newAtariPath, hostPath.c_str());
    dataTrans->setStatus((err == EEXIST || err == EACCES) ? EACCDN : EINTRN);
}

// Passes no read-only message to translateOrAnswer and does that test itself, together with two
// more: folders inside a ZIP and the drive's root are refused as well. An empty fullAtariPath is
// what marks the root.
void TranslatedDisk::onDdelete(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onDdelete - failed to receive data...")) {
        return;
    }
    char* newAtariPath = (char*)dataBuffer;
    StPath p;
    if (!translateOrAnswer(
            newAtariPath, p,
            {"TranslatedDisk::onDdelete - newAtariPath: %s -- createFullAtariPath failed, the path doesn't bellong to us",
             "TranslatedDisk::onDdelete -- waiting for mount, call this function again to succeed later.", nullptr})) {
        return;
    }
    const std::string& hostPath = p.hostPath;
    // The drive's root is its mount point: never removed from the ST.
    if (isDriveIndexReadOnly(p.driveIndex) || p.zipDirNestingLevel > 0 || p.fullAtariPath.empty()) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDdelete - newAtariPath: %s -> hostPath: %s -- path is read only",
                   newAtariPath, hostPath.c_str());
        dataTrans->setStatus(EACCDN);
        return;
    }
    DirTranslator& names = drives[p.driveIndex].dirTranslator;
    DirTranslator::EntryChange change = names.beforeEntryChange(hostPath);
    // Zero means the folder is gone, and only then is the name dropped from the translator. After
    // a failure the entry is still there and its name must stay known.
    int result = deleteDirectoryPlain(hostPath);
    if (result == 0) {
        names.afterEntryChange(change, false);
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onDdelete - deleting directory hostPath: %s, result is %d", hostPath.c_str(),
               result);
    // The status is one byte, so the negative error wraps: -36 is sent as 220.
    dataTrans->setStatus((uint8_t)result);
}

// rmdir removes only empty folders, so a folder with files in it survives and gives the error
// value. Every cause of failure returns the same number; the exact reason goes to the log.
int TranslatedDisk::deleteDirectoryPlain(const std::string& hostPath)
{
    if (rmdir(hostPath.c_str()) == 0) {
        return 0;
    }
    Debug::out(LOG_ERROR, "TranslatedDisk::deleteDirectoryPlain rmdir(%s) : %s", hostPath.c_str(), strerror(errno));
    return -36;
}

// The block holds two strings, the old name and, right after its terminator, the new one. Both are
// translated before anything is decided, and they may lie on different drives.
void TranslatedDisk::onFrename(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onFrename - failed to receive data...")) {
        return;
    }
    // Guards the second string. If the first one ends only at kParamBlockSize, the new name starts
    // at kParamBlockSize + 1, and this zero makes it an empty string instead of leftover bytes.
    dataBuffer[kParamBlockSize + 1] = 0;
    char* oldAtariPath = (char*)dataBuffer;
    char* newAtariPath = oldAtariPath + strlen(oldAtariPath) + 1;
    replaceNonAllowedCharacters(oldAtariPath);
    replaceNonAllowedCharacters(newAtariPath);

    std::string oldFullAtariPath, oldHostPath, newFullAtariPath, newHostPath;
    int oldDrive, newDrive, zipLevel;
    bool oldWaiting = false, newWaiting = false;
    bool oldOk = createFullAtariPathAndFullHostPath(oldAtariPath, oldFullAtariPath, oldDrive, oldHostPath, oldWaiting,
                                                    zipLevel);
    // lastPathEscaped describes the latest translation only, so it has to be saved before the
    // second call overwrites it.
    bool oldEscaped = lastPathEscaped;
    bool newOk = createFullAtariPathAndFullHostPath(newAtariPath, newFullAtariPath, newDrive, newHostPath, newWaiting,
                                                    zipLevel);
    bool newEscaped = lastPathEscaped;
    // Tested before the other results: while the old path's mount is under way, its translation is
    // not final, and the ST is to repeat the call.
    if (oldWaiting) {
        dataTrans->setStatus(TRAN_STATUS_WAIT_FOR_MOUNT);
        return;
    }
    if (oldEscaped || newEscaped) {
        dataTrans->setStatus(EACCDN);
        return;
    }
    if (!oldOk || !newOk) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFrename - failed to createFullAtariPath for %s or %s", oldAtariPath,
                   newAtariPath);
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFrename - rename %s to %s", oldHostPath.c_str(), newHostPath.c_str());
    if (isDriveIndexReadOnly(oldDrive) || isDriveIndexReadOnly(newDrive) || zipLevel > 0 ||
        oldFullAtariPath.empty() || newFullAtariPath.empty()) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFrename - it's read only");
        dataTrans->setStatus(EACCDN);
        return;
    }
    // The old name is looked up with stat, the new one with lstat, which also finds a symbolic
    // link whose target is missing. If both names give the same device and inode, they are one
    // file, as with readme.txt and README.TXT on a file system that ignores case, and the rename
    // goes on.
    struct stat oldSt, newSt;
    if (stat(oldHostPath.c_str(), &oldSt) != 0) {
        dataTrans->setStatus(EFILNF);
        return;
    }
    // GEMDOS never replaces an existing file by renaming onto it (a case-only
    // rename of the same file is fine).
    if (lstat(newHostPath.c_str(), &newSt) == 0 && (newSt.st_dev != oldSt.st_dev || newSt.st_ino != oldSt.st_ino)) {
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFrename - %s already exists", newHostPath.c_str());
        dataTrans->setStatus(EACCDN);
        return;
    }
    DirTranslator& oldNames = drives[oldDrive].dirTranslator;
    DirTranslator& newNames = drives[newDrive].dirTranslator;
    // Both changes are announced before the rename, since afterwards neither directory is in its
    // old state. On a rename within one drive, oldNames and newNames are the same object.
    DirTranslator::EntryChange oldChange = oldNames.beforeEntryChange(oldHostPath);
    DirTranslator::EntryChange newChange = newNames.beforeEntryChange(newHostPath);
    // Shared by the plain rename and the copy across file systems, so both record the old name as
    // gone and the new one as present.
    auto renamed = [&] {
        oldNames.afterEntryChange(oldChange, false);
        newNames.afterEntryChange(newChange, true);
        dataTrans->setStatus(E_OK);
    };
    if (rename(oldHostPath.c_str(), newHostPath.c_str()) == 0) {
        renamed();
        return;
    }
    // ZIP folders live in /tmp, the other drives on file systems of their own:
    // a file moved out of one is copied across.
    if (errno == EXDEV && S_ISREG(oldSt.st_mode)) {
        // The move counts only if the copy is complete and the original is removed. If either step
        // fails, the copy is deleted again, so a file whose original could not be removed does not
        // end up in both places. A folder never gets here and is answered with EACCDN.
        if (Utils::copyFile(oldHostPath, newHostPath) && unlink(oldHostPath.c_str()) == 0) {
            renamed();
            return;
        }
        unlink(newHostPath.c_str());   // it did not exist before
        Debug::out(LOG_ERROR, "TranslatedDisk::onFrename - moving %s to %s across file systems failed",
                   oldHostPath.c_str(), newHostPath.c_str());
    }
    dataTrans->setStatus(EACCDN);
}

// Removes a single file. The path must exist and must not be a folder before the translator and
// unlink are involved.
void TranslatedDisk::onFdelete(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onFdelete - failed to receive data...")) {
        return;
    }
    char* atariPath = (char*)dataBuffer;
    StPath p;
    if (!translateOrAnswer(atariPath, p,
                           {"TranslatedDisk::onFdelete - %s - createFullAtariPath failed",
                            "TranslatedDisk::onFdelete  -- waiting for mount, call this function again to succeed later.",
                            "TranslatedDisk::onFdelete - %s - it's read only"})) {
        return;
    }
    const std::string& hostPath = p.hostPath;
    if (!hostPathExists(hostPath)) {
        dataTrans->setStatus(EFILNF);
        return;
    }
    struct stat st;
    if (stat(hostPath.c_str(), &st) != 0) {
        Debug::out(LOG_ERROR, "TranslatedDisk::onFdelete() -- stat(%s) failed", hostPath.c_str());
        dataTrans->setStatus(EINTRN);
        return;
    }
    // Without this test unlink would fail on a folder with EISDIR, which the mapping at the end
    // turns into EINTRN instead of EFILNF.
    if (S_ISDIR(st.st_mode)) {
        Debug::out(LOG_ERROR, "TranslatedDisk::onFdelete() -- can't use Fdelete() to delete a directory!");
        dataTrans->setStatus(EFILNF);
        return;
    }
    DirTranslator& names = drives[p.driveIndex].dirTranslator;
    DirTranslator::EntryChange change = names.beforeEntryChange(hostPath);
    if (unlink(hostPath.c_str()) == 0) {
        names.afterEntryChange(change, false);
        Debug::out(LOG_DEBUG, "TranslatedDisk::onFdelete - %s - deleted, success", atariPath);
        dataTrans->setStatus(E_OK);
        return;
    }
    // ENOENT means the file vanished after the checks above, so it is reported as not found. EPERM
    // and EACCES become EACCDN, and other causes EINTRN.
    int err = errno;
    Debug::out(LOG_DEBUG, "TranslatedDisk::onFdelete - %s - unlink failed", atariPath);
    dataTrans->setStatus(err == ENOENT ? EFILNF : ((err == EPERM || err == EACCES) ? EACCDN : EINTRN));
}

// The first byte chooses between reading and setting, the second holds the new attributes and the
// path starts at the third. The status carries the attributes as they were read before the change,
// for both kinds of call.
void TranslatedDisk::onFattrib(uint8_t*)
{
    if (!receiveParamBlock("TranslatedDisk::onFattrib - failed to receive data...")) {
        return;
    }
    bool setAttributes = dataBuffer[0] != 0;
    uint8_t newAttributes = dataBuffer[1];
    char* atariPath = (char*)dataBuffer + 2;
    StPath p;
    if (!translateOrAnswer(atariPath, p, {nullptr, nullptr, nullptr})) {
        return;
    }
    const std::string& hostPath = p.hostPath;
    struct stat st;
    if (stat(hostPath.c_str(), &st) != 0) {
        Debug::out(LOG_ERROR, "TranslatedDisk::onFattrib() -- stat(%s) failed", hostPath.c_str());
        dataTrans->setStatus(EINTRN);
        return;
    }
    uint8_t attributes = S_ISDIR(st.st_mode) ? FA_DIR : 0;
    // Becomes true only if the file system answers the FAT request. Elsewhere the reply is just
    // FA_DIR or 0, and a request to set attributes changes nothing.
    bool onFat = false;
    int fd = open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);   // a pipe must not stall us
    if (fd >= 0) {
        uint32_t fatAttributes = 0;
        if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &fatAttributes) == 0) {
            onFat = true;
            attributes |= (uint8_t)(fatAttributes & (FA_READONLY | FA_HIDDEN | FA_SYSTEM));
        }
        close(fd);
    }
    if (setAttributes && onFat) {
        // Linux does not open folders for writing, so a request to set a folder's attributes on a
        // FAT drive ends here with EACCDN.
        fd = open(hostPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            Debug::out(LOG_ERROR, "TranslatedDisk::onFattrib() -- setting attributes open(%s) failed", hostPath.c_str());
            dataTrans->setStatus(EACCDN);
            return;
        }
        uint32_t fatAttributes = newAttributes & (FA_READONLY | FA_HIDDEN | FA_SYSTEM | FA_VOLUME | FA_DIR | FA_ARCHIVE);
        if (ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &fatAttributes) != 0) {
            Debug::out(LOG_ERROR, "TranslatedDisk::onFattrib() -- ioctl(%s, FAT_IOCTL_SET_ATTRIBUTES, %x) failed errno %d",
                       hostPath.c_str(), fatAttributes, errno);
        } else {
            Debug::out(LOG_DEBUG, "TranslatedDisk::onFattrib() -- FAT attributes %x set %s", fatAttributes,
                       hostPath.c_str());
        }
        close(fd);
    }
    dataTrans->setStatus(attributes);
}

// Sends the bitmap word and a zero word, then pads the reply.
void TranslatedDisk::onDrvMap(uint8_t*)
{
    uint16_t bitmap = getDrivesBitmap();
    dataTrans->addDataWord(bitmap);
    dataTrans->addDataWord(0);
    dataTrans->padDataToMul16();
    // The letters are needed for the log alone, so the string is built only when debug output can
    // be shown.
    if (flags.logLevel > LOG_ERROR) {
        std::string letters;
        for (int i = 2; i < kDriveCount; i++) {
            if (drives[i].enabled) {
                letters += driveLetter(i);
            }
        }
        Debug::out(LOG_DEBUG, "TranslatedDisk::onDrvMap -- translated drives: %s", letters.c_str());
    }
    dataTrans->setStatus(E_OK);
}

// Reports one bit per changed drive: a change on D, index 3, sets bit 3, which is 0x0008. The
// flags are not cleared here, so repeated calls report the same change until onGetbpb is called
// for that drive.
void TranslatedDisk::onMediach(uint8_t*)
{
    uint16_t changed = 0;
    int count = 0;
    for (int i = 2; i < kDriveCount; i++) {
        if (drives[i].enabled && drives[i].mediaChanged) {
            changed |= (uint16_t)(1 << i);
            count++;
            Debug::out(LOG_DEBUG, "TranslatedDisk::onMediach() - drive %c: changed", driveLetter(i));
        }
    }
    Debug::out(LOG_DEBUG, "TranslatedDisk::onMediach() - drives changed count: %d", count);
    dataTrans->addDataWord(changed);
    dataTrans->padDataToMul16();
    dataTrans->setStatus(E_OK);
}

// The index counts from 0 here, without the special meaning of 0 that onDgetpath has. The range
// test comes first, because drives[] must not be read beyond its end.
void TranslatedDisk::onGetbpb(uint8_t* cmd)
{
    int index = cmd[5];
    if (index >= kDriveCount || !drives[index].enabled) {
        dataTrans->setStatus(TRAN_STATUS_NOT_HANDLED);
        return;
    }
    // Asking for the drive's parameters acknowledges the media change, so onMediach stops
    // reporting it. The reply itself is left to onPexec_getBpb, which gets the same command bytes.
    drives[index].mediaChanged = false;
    onPexec_getBpb(cmd);
}
