/*
 * Serves sector reads and writes from an image file through the descriptor kept by FdMedia. open
 * takes the capacity once, after a new file has been filled, and both transfer methods check their
 * first sector against it. Each transfer seeks and then uses the shared file position, so two
 * transfers on one object must not overlap in time. Failed transfers are logged and return false.
 */
#include "drives/ImageFileMedia.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Debug.h"

bool ImageFileMedia::open(const char* path, bool createIfNotExists)
{
    close();   // a second open must not leak the first descriptor
    changed = false;

    // O_NONBLOCK only so that opening a FIFO cannot hang; it is cleared below.
    int mode = (readOnly ? O_RDONLY : O_RDWR) | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK;
    bool created = false;
    fd = ::open(path, mode);
    // Creation is a second try, so created is set only when the plain open failed, and just then
    // the file is filled. A read-only image is not created.
    if (fd < 0 && createIfNotExists && !readOnly) {
        fd = ::open(path, mode | O_CREAT, 0666);
        created = (fd >= 0);
    }
    if (fd < 0) {
        Debug::out(LOG_ERROR, "ImageFileMedia - failed to open %s : %s", path, strerror(errno));
        return false;
    }

    struct stat st;
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        Debug::out(LOG_ERROR, "ImageFileMedia - %s is not a regular file, not opening it", path);
        ::close(fd);
        fd = -1;
        return false;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) {
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }

    if (created) {
        Debug::out(LOG_DEBUG, "ImageFileMedia - creating %s, filling with 1MB of 0", path);
        if (!fillWithZeros(path)) {
            ::close(fd);
            fd = -1;
            return false;
        }
    }

    // Taken after the fill, so a new image reports 1048576 bytes and 2048 sectors. A tail shorter
    // than a sector is not counted: 1000 bytes give 1 sector.
    if (fstat(fd, &st) != 0) {
        Debug::out(LOG_ERROR, "fstat(%d) %s FAILED : %s", fd, path, strerror(errno));
    } else {
        capacityBytes = st.st_size;
        capacitySectors = st.st_size / kSectorSize;
    }

    Debug::out(LOG_DEBUG, "ImageFileMedia - open succeeded, capacity: %lld sectors / %lld bytes, was created: %d",
               (long long)capacitySectors, (long long)capacityBytes, created ? 1 : 0);
    return true;
}

bool ImageFileMedia::fillWithZeros(const char* path)
{
    uint8_t zeros[kSectorSize];
    memset(zeros, 0, sizeof(zeros));
    // 2048 sectors of 512 bytes make the 1 MB, written from the start of the newly opened file; a
    // short write counts as a failure.
    for (uint32_t i = 0; i < kMaxSectorsPerCall; i++) {
        if (write(fd, zeros, sizeof(zeros)) != (ssize_t)sizeof(zeros)) {
            Debug::out(LOG_ERROR, "ImageFileMedia - failed to fill %s : %s", path, strerror(errno));
            return false;
        }
    }
    // dirty stays false during the fill, so close() would not flush these zeros.
    fsync(fd);
    return true;
}


bool ImageFileMedia::readSectors(int64_t sectorNo, uint32_t count, uint8_t* data)
{
    if (!isInit()) {
        return false;
    }
    if (sectorNo >= capacitySectors) {
        Debug::out(LOG_ERROR, "ImageFileMedia::readSectors(%lld) after end of disk : total # of sectors = %lld",
                   (long long)sectorNo, (long long)capacitySectors);
        return false;
    }
    off_t pos = (off_t)sectorNo * kSectorSize;
    if (lseek(fd, pos, SEEK_SET) != pos) {
        Debug::out(LOG_ERROR, "ImageFileMedia - lseek failed %lld %s", (long long)pos, strerror(errno));
        return false;
    }

    // At the limit of 2048 sectors this is 1048576 bytes. The start alone was checked, so a run
    // crossing the end of the file delivers what is there and then fails on the read that returns
    // 0.
    uint32_t left = count * kSectorSize;
    while (left > 0) {
        ssize_t n = read(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Debug::out(LOG_ERROR, "ImageFileMedia - read error : %s", strerror(errno));
            return false;
        }
        if (n == 0) {
            Debug::out(LOG_ERROR, "ImageFileMedia - read returned 0 (byteCount=%llu)", (unsigned long long)left);
            return false;
        }
        // read may deliver less than asked, so the loop goes on behind the part received.
        data += n;
        left -= (uint32_t)n;
    }
    return true;
}

bool ImageFileMedia::writeSectors(int64_t sectorNo, uint32_t count, const uint8_t* data)
{
    if (!isInit()) {
        return false;
    }
    if (sectorNo >= capacitySectors) {
        Debug::out(LOG_ERROR, "ImageFileMedia::writeSectors(%lld) after end of disk : total # of sectors = %lld",
                   (long long)sectorNo, (long long)capacitySectors);
        return false;
    }
    off_t pos = (off_t)sectorNo * kSectorSize;
    if (lseek(fd, pos, SEEK_SET) != pos) {
        Debug::out(LOG_ERROR, "ImageFileMedia - lseek failed %lld %s", (long long)pos, strerror(errno));
        return false;
    }

    // Set before the first write, so that a transfer failing halfway is still flushed on close.
    dirty = true;
    uint32_t left = count * kSectorSize;
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            Debug::out(LOG_ERROR, "ImageFileMedia - write error : %s", strerror(errno));
            return false;
        }
        if (n == 0) {
            Debug::out(LOG_ERROR, "ImageFileMedia - write returned 0");
            return false;
        }
        data += n;
        left -= (uint32_t)n;
    }
    return true;
}
