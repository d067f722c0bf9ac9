/*
 * Turns mouse buttons and moves into input event records and writes them to the inherited
 * descriptor. Both send methods take the same mutex, stamp their records with the current time and
 * do a single write. They return true only when the whole buffer went out, so a short write counts
 * as a failure too.
 */
#include "ikbd/VirtualMouseService.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "core/Debug.h"
#include "core/PathRoot.h"
#include "ikbd/InputDevice.h"

namespace {
std::mutex g_mouseMutex;   // web worker threads send at the same time

struct timeval timeOfDay()
{
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return now;
}
}  // namespace

VirtualMouseService::VirtualMouseService() : VirtualInputService("/tmp/vdev/mouse", "mouse")
{
}

bool VirtualMouseService::sendMouseButton(int button, int state)
{
    // Anything but 0 and 1 is refused here, because the choice of code below would otherwise turn,
    // say, button 2 into a right click.
    if (button != 0 && button != 1) {
        Debug::out(LOG_ERROR, "VirtualMouseService::sendMouseButton() - no such button: %d", button);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_mouseMutex);

    struct timeval now = timeOfDay();
    InputEventRecord ev {(uint32_t)now.tv_sec, (uint32_t)now.tv_usec, EVT_KEY,
                         (uint16_t)(button == 0 ? CODE_BTN_LEFT : CODE_BTN_RIGHT), state};

    Debug::out(LOG_DEBUG, "write mouse button");
    ssize_t res = write(fd, &ev, sizeof(ev));
    if (res < 0) {
        // errno is saved first, since the calls made for the log line may change it.
        int err = errno;
        Debug::out(LOG_ERROR, "VirtualMouseService::sendMouseButton() write(%s) : %s",
                   PathRoot::apply(fifoPath).c_str(), strerror(err));
        return false;
    }
    return res == (ssize_t)sizeof(ev);
}

bool VirtualMouseService::sendMousePacket(int dx, int dy)
{
    std::lock_guard<std::mutex> lock(g_mouseMutex);

    struct timeval now = timeOfDay();
    // Both axes are sent even when one is 0: a move of 3, 0 gives an X record of 3 and a Y record
    // of 0.
    InputEventRecord ev[2] = {
        {(uint32_t)now.tv_sec, (uint32_t)now.tv_usec, EVT_REL, CODE_REL_X, dx},
        {(uint32_t)now.tv_sec, (uint32_t)now.tv_usec, EVT_REL, CODE_REL_Y, dy},
    };

    Debug::out(LOG_DEBUG, "write mouse X, Y");
    ssize_t res = write(fd, ev, sizeof(ev));
    Debug::out(LOG_DEBUG, "write mouse X, Y done res=%d", (int)res);
    if (res < 0) {
        int err = errno;
        Debug::out(LOG_ERROR, "VirtualMouseService::sendMousePacket() write(%s) : %s",
                   PathRoot::apply(fifoPath).c_str(), strerror(err));
        return false;
    }
    return res == (ssize_t)sizeof(ev);
}
