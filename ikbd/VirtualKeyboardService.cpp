/*
 * Writes key events as input event records into the keyboard FIFO, which the base class opens in
 * start; before that fd is -1 and sendPacket returns false.
 */
#include "ikbd/VirtualKeyboardService.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

#include "core/Debug.h"
#include "ikbd/InputDevice.h"

namespace {
std::mutex g_keyboardMutex;   // web worker threads send at the same time
}

VirtualKeyboardService::VirtualKeyboardService() : VirtualInputService("/tmp/vdev/kbd", "keyboard")
{
}

bool VirtualKeyboardService::sendPacket(int linuxKeyCode, int value)
{
    std::lock_guard<std::mutex> lock(g_keyboardMutex);

    struct timeval now {};
    gettimeofday(&now, nullptr);
    InputEventRecord ev {(uint32_t)now.tv_sec, (uint32_t)now.tv_usec, EVT_KEY, (uint16_t)linuxKeyCode, value};

    ssize_t res = write(fd, &ev, sizeof(ev));
    // Saved at once, because the logging call that follows may change errno.
    int err = errno;
    Debug::out(LOG_DEBUG, "write kbd res=%d", (int)res);
    if (res < 0) {
        Debug::out(LOG_ERROR, "VirtualKeyboardService::sendPacket(0x%x, %d) write() : %s", linuxKeyCode, value,
                   strerror(err));
        return false;
    }
    // A partial write counts as failure, as the reader needs whole 16-byte records.
    return res == (ssize_t)sizeof(ev);
}
