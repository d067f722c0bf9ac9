/*
 * Flushes written data before giving up the descriptor, then resets the capacity and flags, so
 * closing an already closed medium does no harm.
 */
#include "drives/FdMedia.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/Debug.h"

FdMedia::~FdMedia()
{
    FdMedia::close();
}

void FdMedia::close()
{
    if (fd >= 0) {
        if (dirty && fdatasync(fd) != 0) {
            Debug::out(LOG_ERROR, "%s::close - fdatasync failed : %s", className, strerror(errno));
        }
        ::close(fd);
    }
    fd = -1;
    dirty = false;
    capacityBytes = 0;
    capacitySectors = 0;
    changed = false;
}
