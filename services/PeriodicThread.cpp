/*
 * A single loop multiplexes slow-changing events with select(): inotify for disk links, netlink
 * for interfaces, two config FIFOs and the time sync socket. Each pass first checks flags and
 * deadlines that other code sets in shared variables, then sleeps until a descriptor is readable
 * or a timeout ends, then passes each ready descriptor to its handler. Disk events end in a
 * DevFinder scan, interface events in a settings reload and new display lines, and FIFO requests
 * in a config stream that writes its reply to the paired descriptor. The shared SCSI, translated
 * disk and config stream objects are used under their mutexes.
 */
#include "services/PeriodicThread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include "config/ConfigDefs.h"
#include "config/ConfigFifo.h"
#include "config/ConfigStream.h"
#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/ISettingsUser.h"
#include "core/PathRoot.h"
#include "core/SharedObjects.h"
#include "drives/Scsi.h"
#include "drives/TranslatedDisk.h"
#include "services/DevFinder.h"
#include "services/IfaceWatcher.h"
#include "services/TimeSync.h"
#include "services/Update.h"

namespace {

// Upper limit for one sleep. Quit, remount and update requests are plain flags that do not wake
// select(), so an idle loop notices them after at most this long.
constexpr uint32_t kSelectTimeoutMs = 1000;
constexpr int kInotifyReadSize = 272;
constexpr int kFifoRequestSize = ConfigFifo::kRequestSize;
constexpr uint32_t kPartialPollMs = 20;

std::atomic<void (*)(int, const char*)> displayLineSink{nullptr};

void setDisplayLine(int line, const char* text)
{
    // Loaded once, so the pointer tested is the one called even if another thread swaps the sink
    // in between.
    if (void (*sink)(int, const char*) = displayLineSink.load()) {
        sink(line, text);
    }
}

int openInotify()
{
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        Debug::out(LOG_ERROR, "inotify_init() failed");
        return -1;
    }
    // Raw mounting follows the links named by device id, translated mounting those named by
    // filesystem UUID.
    const char* watched = shared.mountRawNotTrans ? "/dev/disk/by-id" : "/dev/disk/by-uuid";
    std::string path = PathRoot::apply(watched);
    if (inotify_add_watch(fd, path.c_str(), IN_CREATE | IN_DELETE) < 0) {
        Debug::out(LOG_ERROR, "inotify_add_watch(%s, IN_CREATE|IN_DELETE) failed", path.c_str());
    }
    return fd;
}

void handleInotify(int fd, DevFinder& devFinder)
{
    // The buffer is read through an inotify_event pointer, so it needs that struct's alignment.
    alignas(struct inotify_event) char buffer[kInotifyReadSize];
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0) {
        Debug::out(LOG_ERROR, "read(inotifyFd) : %s", strerror(errno));
        return;
    }
    if ((size_t)got >= sizeof(struct inotify_event)) {
        const struct inotify_event* ev = (const struct inotify_event*)buffer;
        std::string name;
        // The length counts the null padding after the name, hence strnlen: "sda" with a length of
        // 16 gives three characters. The name is used only if it lies wholly within the bytes
        // read.
        if (ev->len > 0 && sizeof(struct inotify_event) + ev->len <= (size_t)got) {
            name.assign(ev->name, strnlen(ev->name, ev->len));
        }
        Debug::out(LOG_DEBUG, "inotify msg %dbytes wd=%d mask=%04x name=%s", (int)got, ev->wd, (unsigned)ev->mask,
                   name.c_str());
    }
    // Only the first event is decoded, and just for the log. One scan answers the whole batch,
    // whatever it held.
    devFinder.lookForDevChanges();
}

// A remount detaches the media first, a plain rescan does not; both then clear the device map and
// scan again. The SCSI mutex is taken before the translated disk mutex, and code needing both must
// keep that order or risk a deadlock.
void remountOrRescan(DevFinder& devFinder)
{
    if (shared.remountUsbMedia) {
        pthread_mutex_lock(&shared.mtxScsi);
        TranslatedDisk::mutexLock();
        if (TranslatedDisk* td = TranslatedDisk::getInstance()) {
            td->detachAllUsbMedia();
        }
        TranslatedDisk::mutexUnlock();
        if (Scsi* scsi = dynamic_cast<Scsi*>(shared.scsi)) {
            scsi->detachAllDeviceMedia();
        }
        pthread_mutex_unlock(&shared.mtxScsi);
    }
    devFinder.clearMap();
    devFinder.lookForDevChanges();
    shared.remountUsbMedia = false;
    shared.rescanUsbMedia = false;
}

void onNetlink(IfaceWatcher& watcher)
{
    bool newIpv4 = false;
    watcher.processMsg(&newIpv4);
    if (newIpv4) {
        Debug::out(LOG_DEBUG, "Internet interface comes up: reload network mount settings");
        TranslatedDisk::mutexLock();
        TranslatedDisk* td = TranslatedDisk::getInstance();
        TranslatedDisk::mutexUnlock();
        // It takes its own mutex; the instance lives until this thread has ended.
        if (td) {
            td->reloadSettings(SETTINGSUSER_TRANSLATED_DISK);
        }
        Debug::out(LOG_DEBUG, "periodic thread: eth0 or wlan0 changed to up");
    }
    // Runs for every message, not just a new IPv4 address, so an interface that goes down is
    // redrawn too.
    showNetworkAddressesOnDisplay();
}

void addToSet(int fd, fd_set& set, int& maxFd)
{
    // A negative descriptor means "not watched"; FD_SET on it would write outside the set.
    if (fd < 0) {
        return;
    }
    FD_SET(fd, &set);
    if (fd > maxFd) {
        maxFd = fd;
    }
}

bool isReady(int fd, const fd_set& set)
{
    return fd >= 0 && FD_ISSET(fd, &set);
}

}  // namespace

void periodicSetDisplayLineSink(void (*setLine)(int line, const char* text))
{
    displayLineSink = setLine;
}

void networkAddressLines(const IfaceAddresses& addresses, std::string& lan, std::string& wlan)
{
    auto format = [&addresses](int offset, const char* label) {
        const uint8_t* b = addresses.bytes + offset;
        char line[32];
        if (b[0]) {
            snprintf(line, sizeof(line), "%s%d.%d.%d.%d", label, b[1], b[2], b[3], b[4]);
        } else {
            snprintf(line, sizeof(line), "%sdisabled", label);
        }
        return std::string(line);
    };
    lan = format(0, "LAN : ");
    wlan = format(5, "WLAN: ");
}

void showNetworkAddressesOnDisplay()
{
    IfaceAddresses addresses;
    Utils::getIpAdds(addresses, nullptr);
    std::string lan, wlan;
    networkAddressLines(addresses, lan, wlan);
    setDisplayLine(PERIODIC_DISPLAY_LINE_LAN, lan.c_str());
    setDisplayLine(PERIODIC_DISPLAY_LINE_WLAN, wlan.c_str());
}

bool confStream(ConfigStream* const& stream, const int* fifo)
{
    if (fifo[0] < 0 || fifo[1] < 0) {
        return false;
    }
    int waiting = 0;
    // Asking for the byte count first leaves a partial request in the FIFO untouched and keeps
    // read() from blocking this thread.
    if (ioctl(fifo[0], FIONREAD, &waiting) < 0 || waiting < kFifoRequestSize) {
        return false;
    }
    uint8_t request[kFifoRequestSize] = {0};
    ssize_t got = read(fifo[0], request, sizeof(request));
    // The three request bytes follow a fixed prefix: 01 02 03 becomes 00 'Q' 'V' 01 02 03.
    uint8_t cmd[6] = {0x00, 'Q', 'V', request[0], request[1], request[2]};
    // A typed key may be part of a password: the log says a key came, not which.
    bool typed = request[1] == CFG_CMD_KEYDOWN || request[1] == CFG_CMD_LINUXCONSOLE_GETSTREAM;
    char param[4] = "--";
    if (!typed) {
        snprintf(param, sizeof(param), "%02x", request[2]);
    }
    Debug::out(LOG_DEBUG, "confStream - through FIFO: %02x %02x %s (ires = %d)", request[0], request[1], param, (int)got);
    if (got != kFifoRequestSize) {
        return false;   // nothing whole to answer
    }
    // Held for the whole call, so code that takes this lock to replace or delete the stream cannot
    // do so midway. With no stream the request is consumed unanswered, and still counts as served.
    pthread_mutex_lock(&shared.mtxConfigStreams);
    if (stream) {
        stream->handleConfigStream(cmd, fifo[1]);
    }
    pthread_mutex_unlock(&shared.mtxConfigStreams);
    return true;
}

void* periodicThreadCode(void*)
{
    periodicThreadLoop(nullptr);
    return nullptr;
}

void periodicThreadLoop(IfaceWatcher* givenWatcher)
{
    Debug::out(LOG_DEBUG, "Periodic thread starting...");
    qv_conf_createFifoPairs();
    // The watch is set before the first scan, so a device that appears in between still leaves an
    // event to read.
    int inotifyFd = openInotify();
    showNetworkAddressesOnDisplay();

    DevFinder devFinder;
    devFinder.lookForDevChanges();
    std::unique_ptr<IfaceWatcher> ownWatcher;
    if (!givenWatcher) {
        ownWatcher.reset(new IfaceWatcher());
    }
    IfaceWatcher& watcher = givenWatcher ? *givenWatcher : *ownWatcher;
    TimeSync timeSync;
    // A FIFO holding only part of a request stays readable; it is polled instead
    // of watched until the rest arrives, so the loop does not spin on it.
    bool webPartial = false;
    bool terminalPartial = false;

    while (!quitRequested) {
        fd_set readSet;
        FD_ZERO(&readSet);
        uint32_t timeoutMs = kSelectTimeoutMs;
        uint32_t now = Utils::getCurrentMs();

        uint32_t terminateAt = updateTerminateTime;
        // Zero means no deadline. The signed difference survives a wrap of the millisecond
        // counter: now 5 and deadline 0xFFFFFFFB differ by 10, so it has passed.
        if (terminateAt != 0 && (int32_t)(now - terminateAt) >= 0) {
            Debug::out(LOG_INFO, ">>> Terminating app, because user requests update and update was found. <<<\n");
            quitRequested = 1;
            continue;
        }

        if (shared.remountUsbMedia || shared.rescanUsbMedia) {
            remountOrRescan(devFinder);
            // Starts the pass again because the scan takes time and "now" would be stale.
            continue;
        }

        uint32_t due = timeSync.getNextProcessTime();
        if ((int32_t)(now - due) >= 0) {
            timeSync.process(false);
        } else if (due - now < timeoutMs) {
            // Sleeps no longer than the next time sync step: due in 300 ms gives a 300 ms timeout.
            timeoutMs = due - now;
        }

        int maxFd = -1;
        addToSet(webPartial ? -1 : shared.fifoWeb[0], readSet, maxFd);
        addToSet(terminalPartial ? -1 : shared.fifoTerminal[0], readSet, maxFd);
        if ((webPartial || terminalPartial) && timeoutMs > kPartialPollMs) {
            timeoutMs = kPartialPollMs;
        }
        addToSet(inotifyFd, readSet, maxFd);
        addToSet(watcher.getFd(), readSet, maxFd);
        // Kept in a variable so that the descriptor tested after select() is the one that was
        // added.
        int ntpFd = timeSync.waitingForReply() ? timeSync.getSocket() : -1;
        addToSet(ntpFd, readSet, maxFd);

        struct timeval tv;
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
        int res = select(maxFd + 1, &readSet, nullptr, nullptr, &tv);
        if (res < 0) {
            if (errno != EINTR) {
                Debug::out(LOG_ERROR, "periodic thread : select() %s", strerror(errno));
            }
            // After an error the set's contents are undefined, so no handler may look at it. A
            // signal merely restarts the pass, which checks the quit flag again.
            continue;
        }
        // Must come before the timeout exit below, since a polled FIFO is not in the set and its
        // turn usually comes on a timeout. For the same reason it cannot be served twice in one
        // pass.
        if (webPartial) {
            webPartial = !confStream(shared.configStreamWeb, shared.fifoWeb);
        }
        if (terminalPartial) {
            terminalPartial = !confStream(shared.configStreamTerminal, shared.fifoTerminal);
        }
        if (res == 0) {
            continue;
        }

        if (isReady(watcher.getFd(), readSet)) {
            onNetlink(watcher);
        }
        if (isReady(inotifyFd, readSet)) {
            handleInotify(inotifyFd, devFinder);
        }
        if (isReady(shared.fifoWeb[0], readSet)) {
            webPartial = !confStream(shared.configStreamWeb, shared.fifoWeb);
        }
        if (isReady(shared.fifoTerminal[0], readSet)) {
            terminalPartial = !confStream(shared.configStreamTerminal, shared.fifoTerminal);
        }
        if (isReady(ntpFd, readSet)) {
            timeSync.process(true);
        }
    }

    Debug::out(LOG_DEBUG, "Periodic thread terminated.");
    if (inotifyFd >= 0) {
        close(inotifyFd);
    }
}
