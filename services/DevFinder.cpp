/*
 * Compares the links under /dev/disk with the devices known from the scan before and signals what
 * came or went. A scan clears the flags in knownDevices, sets them again for the devices it finds,
 * attaches new ones and finally detaches those whose flag stayed false. Attaching gives the whole
 * device to the disk target or mounts and attaches its partitions, depending on
 * shared.mountRawNotTrans. Where both locks are needed, shared.mtxScsi is taken before the
 * TranslatedDisk mutex, an order to keep.
 */
#include "services/DevFinder.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Debug.h"
#include "core/MountQueue.h"
#include "core/PathRoot.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "drives/Scsi.h"
#include "drives/ScsiDefs.h"
#include "drives/TranslatedDisk.h"
#include "services/Mounter.h"

namespace {

// Atari partition table in sector 0: four 12-byte entries (flag, 3-char id, start, size).
constexpr int kSectorSize = 512;
// The offsets are 12 apart; the last entry starts at 490 and ends at 502, so it lies inside the
// 512-byte sector.
constexpr int kPartitionEntryOffsets[4] = {0x1C6, 0x1D2, 0x1DE, 0x1EA};
constexpr unsigned char kPartitionInUse = 0x01;

// Calls fn(link target's last path component) for every symbolic link in dir.
template <typename Fn>
bool forEachLinkTarget(const std::string& dir, Fn fn)
{
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return false;
    }
    while (struct dirent* de = readdir(d)) {
        std::string path = dir + "/" + de->d_name;
        struct stat st;
        // lstat looks at the link itself, where stat would follow it to the device. This also
        // passes over "." and "..".
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            continue;
        }
        char target[1025];
        ssize_t n = readlink(path.c_str(), target, 1024);
        if (n <= 0) {
            continue;
        }
        target[n] = 0;
        const char* slash = strrchr(target, '/');
        // A target such as ../../sda1 is passed on as sda1.
        fn(std::string(slash ? slash + 1 : target));
    }
    closedir(d);
    return true;
}

}  // namespace

void DevFinder::lookForDevChanges()
{
    std::string dir = PathRoot::apply(shared.mountRawNotTrans ? "/dev/disk/by-id" : "/dev/disk/by-uuid");
    DIR* probe = opendir(dir.c_str());
    // The scan stops before any flag is cleared, so a folder that cannot be opened leaves the
    // known devices as they are.
    if (!probe) {
        return;
    }
    closedir(probe);

    clearFoundFlags();
    forEachLinkTarget(dir, [this](const std::string& name) {
        if (name.find("mmcblk") != std::string::npos) {
            return;   // the Pi's own SD card
        }
        // Links to a disk and to its partitions come down to one device path: sda, sda1 and sda2
        // all give sda.
        onFoundDev(PathRoot::apply("/dev/") + stripPartitionNumber(name));
    });
    // Must run after the whole folder was walked, since a flag that is still false now means the
    // device is gone.
    findAndSignalDetached();
}

void DevFinder::clearMap()
{
    knownDevices.clear();
}

std::string DevFinder::stripPartitionNumber(const std::string& name)
{
    // Keeps what stands before the first digit; a name without digits comes back whole.
    size_t i = 0;
    while (i < name.size() && !isdigit((unsigned char)name[i])) {
        i++;
    }
    return name.substr(0, i);
}

void DevFinder::clearFoundFlags()
{
    for (auto& known : knownDevices) {
        known.second = false;
    }
}

void DevFinder::onFoundDev(const std::string& devicePath)
{
    auto it = knownDevices.find(devicePath);
    if (it != knownDevices.end()) {
        it->second = true;
        return;
    }
    // The device goes into the map before it is attached, so its further links in this scan only
    // set the flag again, and the next scan does not attach it a second time.
    knownDevices[devicePath] = true;
    bool atari = isAtariDrive(devicePath);
    Debug::out(LOG_DEBUG, "device attached: %s, is atari drive: %d", devicePath.c_str(), (int)atari);
    onDevAttached(devicePath, atari);
}

void DevFinder::findAndSignalDetached()
{
    for (auto it = knownDevices.begin(); it != knownDevices.end();) {
        if (it->second) {
            ++it;
            continue;
        }
        Debug::out(LOG_DEBUG, "device detached: %s", it->first.c_str());
        onDevDetached(it->first);
        it = knownDevices.erase(it);
    }
}

bool DevFinder::isAtariDrive(const std::string& devicePath)
{
    if (geteuid() != 0) {
        Debug::out(LOG_ERROR, "Warning! Not running as root, won't be able to check dev partitions types!");
    }
    int fd = open(devicePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    unsigned char sector[kSectorSize];
    ssize_t n = read(fd, sector, sizeof(sector));
    close(fd);
    if (n != kSectorSize) {
        return false;
    }
    for (int offset : kPartitionEntryOffsets) {
        const unsigned char* entry = sector + offset;
        if ((entry[0] & kPartitionInUse) && isAtariPartitionType(entry)) {
            return true;
        }
    }
    return false;
}

bool DevFinder::isAtariPartitionType(const unsigned char* entry)
{
    const char* id = reinterpret_cast<const char*>(entry + 1);
    // The id has no terminator, so exactly three characters are compared.
    return strncmp(id, "GEM", 3) == 0 || strncmp(id, "BGM", 3) == 0 || strncmp(id, "XGM", 3) == 0;
}

void DevFinder::onDevAttached(const std::string& devicePath, bool)
{
    Debug::out(LOG_DEBUG, "DevFinder::onDevAttached: devName %s", devicePath.c_str());
    pthread_mutex_lock(&shared.mtxScsi);
    if (shared.mountRawNotTrans) {
        Debug::out(LOG_DEBUG, "DevFinder::onDevAttached -- should mount USB media as raw, attaching as RAW");
        // The cast gives null when shared.scsi is null or is another kind of target.
        Scsi* scsi = dynamic_cast<Scsi*>(shared.scsi);
        if (scsi) {
            scsi->attachToHostPath(devicePath, MEDIA_SOURCE_DEVICE, MEDIA_ACCESS_READ_WRITE);
        } else {
            Debug::out(LOG_ERROR, "DevFinder::onDevAttached - no disk target, %s not attached", devicePath.c_str());
        }
    } else {
        Debug::out(LOG_DEBUG, "DevFinder::onDevAttached -- should mount USB media as translated, attaching as TRANSLATED");
        attachDevAsTranslated(devicePath);
    }
    pthread_mutex_unlock(&shared.mtxScsi);
}

void DevFinder::attachDevAsTranslated(const std::string& devicePath)
{
    std::vector<std::string> partitions;
    getDevPartitions(devicePath, partitions);
    for (const std::string& partition : partitions) {
        std::string dir, name;
        Utils::splitFilenameFromPath(partition, dir, name);
        std::string mountDir = PathRoot::apply("/mnt/") + name;

        MountRequest request;
        request.action = MOUNT_ACTION_MOUNT;
        request.deviceNotShared = true;
        request.devicePath = partition;
        request.mountDir = mountDir;
        // This hands the request to the mount thread; the attach below does not wait for the
        // mount.
        Mounter::add(request);

        bool attached = false;
        TranslatedDisk::mutexLock();
        if (TranslatedDisk* td = TranslatedDisk::getInstance()) {
            attached = td->attachToHostPath(mountDir, TRANSLATED_DRIVE_USB, partition);
        }
        TranslatedDisk::mutexUnlock();
        if (attached) {
            // Only attached folders are remembered; onDevDetached uses this list to find what to
            // detach.
            translatedMounts.insert({devicePath, mountDir});
        } else {
            Debug::out(LOG_ERROR, "attachDevAsTranslated: failed to attach %s", mountDir.c_str());
        }
    }
}

void DevFinder::getDevPartitions(const std::string& devicePath, std::vector<std::string>& partitions)
{
    partitions.clear();
    std::string devDir = PathRoot::apply("/dev/");
    bool opened = forEachLinkTarget(PathRoot::apply("/dev/disk/by-id"), [&](const std::string& name) {
        std::string path = devDir + name;
        // The path must be longer than the device path, which leaves out the device itself: for
        // /dev/sda, /dev/sda1 is taken and /dev/sda is not.
        if (path.size() > devicePath.size() && path.compare(0, devicePath.size(), devicePath) == 0) {
            partitions.push_back(path);
        }
    });
    // Without the folder the list stays empty; the whole-device fallback applies only when the
    // folder could be read.
    if (!opened) {
        return;
    }
    // Directory order is arbitrary; sorting makes sda1 attach before sda2.
    std::sort(partitions.begin(), partitions.end());
    if (partitions.empty()) {
        Debug::out(LOG_DEBUG, "DevFinder::getDevPartitions -- no partitions found on the device %s, using whole device...",
                   devicePath.c_str());
        partitions.push_back(devicePath);
    }
}

void DevFinder::onDevDetached(const std::string& devicePath)
{
    pthread_mutex_lock(&shared.mtxScsi);
    // Both targets are asked to let go without looking at mountRawNotTrans, so the setting may
    // have changed since the attach.
    if (Scsi* scsi = dynamic_cast<Scsi*>(shared.scsi)) {
        scsi->detachMediaByHostPath(devicePath);
    }
    auto range = translatedMounts.equal_range(devicePath);
    TranslatedDisk::mutexLock();
    if (TranslatedDisk* td = TranslatedDisk::getInstance()) {
        for (auto it = range.first; it != range.second; ++it) {
            td->detachByHostPath(it->second);
        }
    }
    TranslatedDisk::mutexUnlock();
    translatedMounts.erase(range.first, range.second);
    pthread_mutex_unlock(&shared.mtxScsi);
}
