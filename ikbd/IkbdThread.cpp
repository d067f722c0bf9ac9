/*
 * Runs the IKBD emulation as one thread that sleeps in pselect and serves whatever woke it. Each
 * pass reloads the settings if asked, tries to reopen a lost UART, pumps waiting reports, then
 * waits on the UART, the input slots and the inotify descriptor. Directory events pass through
 * handleInotify and lead to a new device search, so devices can appear while the loop runs. The
 * Ikbd object lives from the start of the thread to its end.
 */
#include "ikbd/IkbdThread.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/inotify.h>
#include <sys/select.h>
#include <unistd.h>

#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/PathRoot.h"
#include "ikbd/Ikbd.h"
#include "ikbd/IkbdCoreLinks.h"
#include "ikbd/IkbdLog.h"
#include "platform/Hardware.h"

std::atomic<bool> ikbdReloadRequested{false};

namespace {

constexpr int GPIO_IKBD_ENABLE = 18;
// Room for at least one event with the longest file name: read fails if the buffer can't hold the
// next event.
constexpr int INOTIFY_READ_SIZE = 272;

// The inotify descriptor and its watch numbers; -1 marks one that isn't set up.
struct Watches {
    int fd = -1;
    int devInput = -1;
    int byPath = -1;
    int vdev = -1;
};

// Called at the start and again when by-path is created, since a directory that doesn't exist yet
// can't be watched.
void addByPathWatch(Watches& w)
{
    w.byPath = inotify_add_watch(w.fd, PathRoot::apply("/dev/input/by-path").c_str(), IN_CREATE | IN_DELETE_SELF);
    if (w.byPath < 0) {
        Debug::out(LOG_ERROR, "inotify_add_watch(/dev/input/by-path, IN_CREATE | IN_DELETE_SELF)");
    }
}

void setUpWatches(Watches& w)
{
    w.fd = inotify_init1(IN_CLOEXEC);
    if (w.fd < 0) {
        Debug::out(LOG_ERROR, "inotify_init() failed");
        return;
    }
    w.devInput = inotify_add_watch(w.fd, PathRoot::apply("/dev/input").c_str(), IN_CREATE);
    if (w.devInput < 0) {
        Debug::out(LOG_ERROR, "inotify_add_watch(/dev/input, IN_CREATE) failed");
    }
    addByPathWatch(w);
    w.vdev = inotify_add_watch(w.fd, PathRoot::apply("/tmp/vdev").c_str(), IN_CREATE);
    if (w.vdev < 0) {
        Debug::out(LOG_ERROR, "inotify_add_watch(/tmp/vdev, IN_CREATE)");
    }
}

void handleInotifyEvent(Watches& w, Ikbd& ikbd, const struct inotify_event* ev, int readSize)
{
    const char* name = ev->len > 0 ? ev->name : "";
    Debug::out(LOG_DEBUG, "inotify msg %dbytes wd=%d mask=%04x name=%s", readSize, ev->wd, ev->mask, name);

    // The >= 0 tests matter because inotify reports a queue overflow with wd -1, which would
    // otherwise match a watch that failed to set up.
    if (ev->wd == w.devInput && w.devInput >= 0) {
        if (strcmp(name, "by-path") == 0) {
            // Appears with the first USB input device, whose link may already be in it.
            addByPathWatch(w);
            ikbd.findDevices();
        }
    } else if (ev->wd == w.byPath && w.byPath >= 0) {
        if (ev->mask & IN_DELETE_SELF) {
            inotify_rm_watch(w.fd, w.byPath);
            // The kernel sends a final IN_IGNORED for the deleted directory. With byPath at -1
            // that event matches nothing, instead of being taken for a new device below.
            w.byPath = -1;
        } else {
            ikbd.findDevices();
        }
    } else if (ev->wd == w.vdev && w.vdev >= 0) {
        ikbd.findVirtualDevices();
    }
}

// Every event of the read counts: one read can carry a device of each kind.
void handleInotify(Watches& w, Ikbd& ikbd)
{
    alignas(struct inotify_event) char bfr[INOTIFY_READ_SIZE];
    ssize_t res = read(w.fd, bfr, sizeof(bfr));
    if (res < 0) {
        Debug::out(LOG_ERROR, "read(inotifyFd) : %s", strerror(errno));
        return;
    }
    ssize_t pos = 0;
    while (pos + (ssize_t)sizeof(struct inotify_event) <= res) {
        const struct inotify_event* ev = (const struct inotify_event*)(bfr + pos);
        // Events vary in length: the fixed header is followed by len bytes of padded name, so a
        // 16-byte header with len 16 puts the next event 32 bytes on.
        ssize_t size = (ssize_t)sizeof(struct inotify_event) + (ssize_t)ev->len;
        if (pos + size > res) {
            break;
        }
        handleInotifyEvent(w, ikbd, ev, (int)res);
        pos += size;
    }
}

}  // namespace

void* ikbdThreadCode(void*)
{
    // SIGINT stays blocked except inside pselect, so a stop signal that arrives
    // just before the wait still ends it.
    sigset_t blockInt;
    sigset_t waitMask;
    sigemptyset(&blockInt);
    sigaddset(&blockInt, SIGINT);
    // waitMask receives the thread's earlier mask, so signals that were blocked before stay
    // blocked during the wait; only SIGINT is let through.
    pthread_sigmask(SIG_BLOCK, &blockInt, &waitMask);
    sigdelset(&waitMask, SIGINT);

    Ikbd* ikbd = new Ikbd();
    ikbdLog("%s", std::string(58, '-').c_str());
    ikbdLog("ikbdThreadCode will enter loop...");
    hw::pinWrite(GPIO_IKBD_ENABLE, true);

    termios tio {};
    int fdUart = -1;
    if (ikbd->serialSetup(fdUart, tio) < 0) {
        Debug::out(LOG_ERROR, "ikbd.serialSetup failed, won't be able to send IKDB data");
        ikbdLog("ikbd.serialSetup failed, won't be able to send IKDB data");
    }

    Watches watches;
    // The watches come before the first search: a device that appears between the two is then
    // still reported by an event.
    setUpWatches(watches);

    ikbd->showDevicesOnDisplay();
    ikbd->findDevices();
    ikbd->findVirtualDevices();

    while (!quitRequested) {
        // The flag is cleared before loading, so a request made during the load is kept for a
        // later pass.
        if (ikbdReloadRequested.exchange(false)) {
            ikbd->loadSettings();
        }

        // The wait times out only while a lost UART is waited for, or while reports wait for the line.
        struct timespec retry {Ikbd::UART_RETRY_MS / 1000, (long)(Ikbd::UART_RETRY_MS % 1000) * 1000000L};
        if (ikbd->uartLost() && ikbd->serialReopen()) {
            continue;
        }
        ikbd->pumpLine();
        struct timespec lineWait {};
        struct timespec* timeout = nullptr;
        // A lost UART takes precedence over waiting reports. With neither, timeout stays null and
        // the wait lasts until a descriptor is ready or a signal arrives.
        if (ikbd->uartLost()) {
            timeout = &retry;
        } else if (ikbd->lineWait(lineWait)) {
            timeout = &lineWait;
        }

        fd_set readFds;
        FD_ZERO(&readFds);
        int maxFd = -1;
        auto addFd = [&](int fd) {
            // Free slots give -1, and FD_SET outside 0 to FD_SETSIZE - 1 would write beyond the
            // set.
            if (fd >= 0 && fd < FD_SETSIZE) {
                FD_SET(fd, &readFds);
                maxFd = fd > maxFd ? fd : maxFd;
            }
        };
        for (int slot = 0; slot < INPUTDEV_COUNT; slot++) {
            addFd(ikbd->getFdByIndex(slot));
        }
        addFd(ikbd->fdUart);
        addFd(watches.fd);

        int res = pselect(maxFd + 1, &readFds, nullptr, nullptr, timeout, &waitMask);
        if (res < 0) {
            // EINTR is the normal way out for a stop signal: continue leads back to the
            // quitRequested test. After any error readFds can't be relied on, so nothing is read.
            if (errno != EINTR) {
                Debug::out(LOG_ERROR, "ikbdThreadCode() select: %s", strerror(errno));
                usleep(10 * 1000);   // never spin on a failing wait
            }
            continue;
        }
        if (res == 0) {
            continue;
        }
        // Keeps the same bounds as addFd, as FD_ISSET is undefined for -1.
        auto ready = [&](int fd) { return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &readFds); };

        if (ready(watches.fd)) {
            handleInotify(watches, *ikbd);
        }

        bool hotkeysPaused = ikbdHotkeysPaused();
        if (ready(ikbd->fdUart)) {
            ikbd->processReceivedCommands(hotkeysPaused);
        }

        for (int slot = 0; slot < INPUTDEV_COUNT; slot++) {
            if (ready(ikbd->getFdByIndex(slot))) {
                ikbd->readInputDevice(slot);
            }
        }
    }

    if (watches.fd >= 0) {
        close(watches.fd);
    }
    ikbd->closeDevs();
    Debug::out(LOG_DEBUG, "ikbdThreadCode has quit");
    ikbdLog("ikbdThreadCode has quit");
    delete ikbd;
    return nullptr;
}
