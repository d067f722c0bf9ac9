#include "ikbd/VirtualInputService.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Debug.h"
#include "core/PathRoot.h"

namespace {
// Only this process writes the FIFOs and reads them: no other user may type into the ST.
constexpr mode_t VDEV_DIR_MODE = 0755;
constexpr mode_t VDEV_FIFO_MODE = 0600;
}  // namespace

VirtualInputService::VirtualInputService(const char* path, const char* displayName)
    : fifoPath(path), name(displayName)
{
}

VirtualInputService::~VirtualInputService()
{
    stop();
}

void VirtualInputService::start()
{
    if (started) {
        return;
    }
    openFifo();
    started = true;
}

void VirtualInputService::stop()
{
    if (!started) {
        return;
    }
    closeFifo();
    started = false;
}

void VirtualInputService::openFifo()
{
    std::string dir = PathRoot::apply("/tmp/vdev/");
    if (mkdir(dir.c_str(), VDEV_DIR_MODE) != 0 && errno != EEXIST) {
        Debug::out(LOG_ERROR, "Virtual %s could not create /tmp/vdev/ - errno: %d", name, errno);
    }

    std::string path = PathRoot::apply(fifoPath);
    Debug::out(LOG_DEBUG, "Virtual %s creating %s", name, path.c_str());
    unlink(path.c_str());   // a leftover of an earlier run
    if (mkfifo(path.c_str(), VDEV_FIFO_MODE) != 0) {
        int err = errno;
        Debug::out(LOG_ERROR, "Virtual %s could not create %s - errno: %d", name, path.c_str(), err);
        if (err == EEXIST) {
            Debug::out(LOG_ERROR, "    %s already exists.", path.c_str());
        }
    }

    // Read-write: the FIFO always has a writer, and opening never waits for a reader.
    fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Debug::out(LOG_ERROR, "VirtualInputService::openFifo(): open(%s) : %s", path.c_str(), strerror(errno));
        fd = -1;
    }
}

void VirtualInputService::closeFifo()
{
    std::string path = PathRoot::apply(fifoPath);
    Debug::out(LOG_DEBUG, "Virtual %s closing %s", name, path.c_str());
    if (fd != -1) {
        close(fd);
    }
    fd = -1;
    unlink(path.c_str());
}
