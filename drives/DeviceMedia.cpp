/*
 * Gives sector access to a whole block device through one file descriptor. open() must succeed
 * first: it sets the descriptor and the capacity, and the transfer methods refuse to work without
 * it. Each transfer seeks and then moves the data in one call. The two steps share the
 * descriptor's file position, so transfers must not overlap.
 */
#include "drives/DeviceMedia.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/Debug.h"

bool DeviceMedia::open(const char* path, bool)
{
    close();
    changed = false;

    // O_EXCL on a block device: EBUSY while Linux has it (or a partition) mounted.
    fd = ::open(path, O_RDWR | O_LARGEFILE | O_EXCL | O_CLOEXEC);
    // EBUSY is not retried, because the exclusive read-only open would meet the same mount.
    if (fd < 0 && errno != EBUSY) {
        fd = ::open(path, O_RDONLY | O_LARGEFILE | O_EXCL | O_CLOEXEC);
    }
    if (fd < 0) {
        Debug::out(LOG_ERROR, "DeviceMedia - failed to open %s : %s", path, strerror(errno));
        return false;
    }

    unsigned long sectors = 0;
    // BLKGETSIZE counts units of 512 bytes, and it fails on anything but a block device, which is
    // then rejected.
    if (ioctl(fd, BLKGETSIZE, &sectors) != 0) {
        Debug::out(LOG_ERROR, "DeviceMedia - failed to get the size of %s : %s", path, strerror(errno));
        ::close(fd);
        fd = -1;
        return false;
    }
    capacitySectors = (int64_t)sectors;
    capacityBytes = capacitySectors * kSectorSize;

    Debug::out(LOG_DEBUG, "DeviceMedia - open succeeded, capacity: %d MB, sectors: %08x",
               (int)(capacityBytes / 1048576), (unsigned)capacitySectors);
    return true;
}


bool DeviceMedia::readSectors(int64_t sectorNo, uint32_t count, uint8_t* data)
{
    if (!isInit()) {
        Debug::out(LOG_DEBUG, "DeviceMedia::readSectors - not init");
        return false;
    }
    // Widened before multiplying: with 512-byte sectors, sector 8388608 already lies at 4 GB.
    off_t pos = (off_t)sectorNo * kSectorSize;
    if (lseek(fd, pos, SEEK_SET) != pos) {
        Debug::out(LOG_ERROR, "DeviceMedia::readSectors - lseek failed %lld", (long long)pos);
        return false;
    }
    ssize_t want = (ssize_t)(count * kSectorSize);
    // A short read counts as a failure, though part of data may be filled.
    if (read(fd, data, (size_t)want) != want) {
        Debug::out(LOG_DEBUG, "DeviceMedia::readSectors - read() failed");
        return false;
    }
    return true;
}

bool DeviceMedia::writeSectors(int64_t sectorNo, uint32_t count, const uint8_t* data)
{
    if (!isInit()) {
        Debug::out(LOG_DEBUG, "DeviceMedia::writeSectors - not init");
        return false;
    }
    off_t pos = (off_t)sectorNo * kSectorSize;
    if (lseek(fd, pos, SEEK_SET) != pos) {
        Debug::out(LOG_ERROR, "DeviceMedia::writeSectors - lseek failed %lld", (long long)pos);
        return false;
    }
    // Set before writing, since a failed write may still have changed some sectors.
    dirty = true;
    ssize_t want = (ssize_t)(count * kSectorSize);
    if (write(fd, data, (size_t)want) != want) {
        Debug::out(LOG_DEBUG, "DeviceMedia::writeSectors - write() failed");
        return false;
    }
    return true;
}
