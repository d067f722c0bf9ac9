/*
 * Moves configuration screens between the application and its terminal clients over FIFO pairs,
 * and turns the VT52 replies into VT100 text. The application creates both pairs and keeps their
 * descriptors in shared.fifoWeb and shared.fifoTerminal. A client calls sendCmd, which discards
 * stale bytes, writes one request, reads a two-byte count and then that many bytes, and translates
 * them in place. When no reply comes and no main app runs, it sets quitRequested.
 */
#include "config/ConfigFifo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/CommandLineFlags.h"
#include "core/Debug.h"
#include "core/PathRoot.h"
#include "core/ProgramEntry.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"

namespace {
const char kEsc = 0x1B;
const int kEmptyFdChunk = 256;

// VT52 code (after ESC) -> VT100 text; the position code is translated apart.
struct Vt52Translation {
    char code;
    const char* vt100;
};
const Vt52Translation kVt52Table[] = {
    {'E', "\033[37m\033[40m\033[2J\033[H"},   // white on black, clear, home
    {'e', "\033[?25h"},                       // cursor shown
    {'f', "\033[?25l"},                       // cursor hidden
    {'p', "\033[30m\033[47m"},                // black on white
    {'q', "\033[37m\033[40m"},                // white on black
};

class Output {
public:
    Output(uint8_t* buffer, int capacity) : buf(buffer), cap(capacity) {}
    // A piece is appended whole or dropped whole, so an escape sequence is not cut in half at the
    // end of the buffer. With cap 10 and len 8 a 5-byte piece is skipped, yet a later single
    // character still fits.
    void put(const char* text, int n)
    {
        if (n <= cap - len) {
            memcpy(buf + len, text, (size_t)n);
            len += n;
        }
    }
    int length() const { return len; }

private:
    uint8_t* buf;
    int cap;
    int len = 0;
};

// Owner only: a request on these FIFOs drives the configuration tool.
const mode_t kFifoMode = 0600;

// Only a FIFO of our own counts: the names are fixed and /tmp is open to everyone.
int openOwnFifo(const std::string& path)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    // The test runs on the open descriptor, so it judges the very object that will be used, even
    // if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    fchmod(fd, kFifoMode);   // also one left behind by an older run
    return fd;
}

}   // namespace

void qv_conf_createFifos(int fds[2], const char* path1, const char* path2)
{
    std::string p1 = PathRoot::apply(path1);
    std::string p2 = PathRoot::apply(path2);
    if ((mkfifo(p1.c_str(), kFifoMode) != 0 && errno != EEXIST) || (mkfifo(p2.c_str(), kFifoMode) != 0 && errno != EEXIST)) {
        Debug::out(LOG_ERROR, "qv_conf_createFifos -- mkfifo() failed, errno: %d", errno);
        return;
    }
    // Read-write: neither open blocks, and the FIFO never reports end of file.
    int a = openOwnFifo(p1);
    // The second FIFO is opened after the first succeeded, so on failure at most a needs closing
    // and fds keeps its old contents.
    int b = a < 0 ? -1 : openOwnFifo(p2);
    if (a < 0 || b < 0) {
        if (a >= 0) {
            close(a);
        }
        Debug::out(LOG_ERROR, "qv_conf_createFifos -- open() failed");
        return;
    }
    fds[0] = a;
    fds[1] = b;
    int fa = fcntl(a, F_GETFL);
    int fb = fcntl(b, F_GETFL);
    if (fa < 0 || fb < 0 || fcntl(a, F_SETFL, fa | O_NONBLOCK) < 0 || fcntl(b, F_SETFL, fb | O_NONBLOCK) < 0) {
        Debug::out(LOG_ERROR, "qv_conf_createFifos -- fcntl() failed");
    } else {
        Debug::out(LOG_DEBUG, "qv_conf FIFOs created");
    }
}

void qv_conf_createFifoPairs()
{
    qv_conf_createFifos(shared.fifoWeb, ConfigFifo::kWebRequest, ConfigFifo::kWebReply);
    qv_conf_createFifos(shared.fifoTerminal, ConfigFifo::kTermRequest, ConfigFifo::kTermReply);
}

bool receiveStream(int count, uint8_t* buffer, int fd)
{
    uint32_t deadline = Utils::getEndTime(ConfigFifo::kReplyTimeoutMs);
    int received = 0;
    while (received < count) {
        uint32_t now = Utils::getCurrentMs();
        // The signed difference survives a wrap of the millisecond counter: now 5 and deadline
        // 0xFFFFFFFF give 6, which counts as past.
        if ((int32_t)(now - deadline) >= 0) {
            Debug::out(LOG_DEBUG, "receiveStream - fail, wanted %d and got only %d bytes", count, received);
            return false;
        }
        uint32_t left = deadline - now;
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(fd, &readSet);
        struct timeval tv;
        // Each round waits for the time still left, so partial reads share one deadline; 350 ms
        // become 0 s and 350000 us.
        tv.tv_sec = left / 1000;
        tv.tv_usec = (left % 1000) * 1000;
        int res = select(fd + 1, &readSet, nullptr, nullptr, &tv);
        if (res < 0) {
            Debug::out(LOG_ERROR, "receiveStream - select(): %s", strerror(errno));
            continue;
        }
        if (res == 0 || !FD_ISSET(fd, &readSet)) {
            continue;
        }
        // A FIFO may deliver fewer bytes than asked, so the rest is read behind what has arrived.
        // Asking for no more than is missing leaves later bytes in place, which lets sendCmd read
        // the count and the data separately.
        ssize_t n = read(fd, buffer + received, (size_t)(count - received));
        Debug::out(LOG_DEBUG, "receiveStream - read: %d", (int)n);
        if (n == 0) {
            Debug::out(LOG_ERROR, "receiveStream - read(): no more to read");
            return false;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            Debug::out(LOG_ERROR, "receiveStream - read(): %s", strerror(errno));
            return false;
        }
        received += (int)n;
    }
    Debug::out(LOG_DEBUG, "receiveStream - success, %d bytes", count);
    return true;
}

void emptyFd(int fd)
{
    uint8_t scratch[kEmptyFdChunk];
    while (true) {
        int waiting = 0;
        // Asking for the waiting amount first keeps read() from blocking on an empty FIFO. 600
        // waiting bytes go in chunks of 256, 256 and 88; then the outer loop asks again, as more
        // may have arrived.
        if (ioctl(fd, FIONREAD, &waiting) < 0 || waiting <= 0) {
            return;
        }
        while (waiting > 0) {
            int chunk = waiting < kEmptyFdChunk ? waiting : kEmptyFdChunk;
            ssize_t n = read(fd, scratch, (size_t)chunk);
            if (n <= 0) {
                return;
            }
            Debug::out(LOG_DEBUG, "emptyFd - read %d bytes", (int)n);
            waiting -= (int)n;
        }
    }
}

int translateVT52toVT100(uint8_t* data, uint8_t* work, int length, int bufferSize)
{
    // The text can outgrow its source (ESC E is 2 bytes and becomes 17), so it is built in work
    // and copied back at the end. Both buffers must therefore hold bufferSize bytes, not just
    // length.
    memset(work, 0, (size_t)bufferSize);
    Output out(work, bufferSize);
    int i = 0;
    while (i < length) {
        uint8_t c = data[i];
        if (c != (uint8_t)kEsc) {
            out.put((const char*)&c, 1);
            i++;
            continue;
        }
        if (i + 1 >= length) {
            break;   // a lone ESC at the end carries nothing
        }
        char code = (char)data[i + 1];
        if (code == 'Y') {
            // A position sequence cut off by the end of the data is dropped.
            if (i + 3 >= length) {
                break;
            }
            char pos[24];
            // Row and column arrive with 32 added: bytes 37 and 42 become ESC[5;10H.
            int n = snprintf(pos, sizeof(pos), "\033[%d;%dH", data[i + 2] - 32, data[i + 3] - 32);
            out.put(pos, n);
            i += 4;
            continue;
        }
        bool known = false;
        for (const Vt52Translation& t : kVt52Table) {
            if (t.code == code) {
                out.put(t.vt100, (int)strlen(t.vt100));
                known = true;
                break;
            }
        }
        if (!known) {
            printf("Unknown ESC sequence: %02d %02d \n", data[i], data[i + 1]);
        }
        i += 2;
    }
    int len = out.length();
    memcpy(data, work, (size_t)len);
    return len;
}

bool sendCmd(uint8_t cmd, uint8_t param, int fdOut, int fdIn, uint8_t* data, uint8_t* work, int& outLen,
             int bufferSize)
{
    outLen = 0;
    emptyFd(fdIn);   // a late answer to a request that timed out

    uint8_t request[ConfigFifo::kRequestSize] = {1, cmd, param};
    if (write(fdOut, request, sizeof(request)) < (ssize_t)sizeof(request)) {
        printf("sendCmd -- write failed!\n");
        return false;
    }

    uint16_t count = 0;
    if (!receiveStream((int)sizeof(count), (uint8_t*)&count, fdIn)) {
        // A missing count means a slow or an absent application, and the pid file check tells them
        // apart. With a running instance just this request fails; otherwise the message stays up
        // for three seconds before quitRequested is set.
        if (otherInstanceIsRunning()) {
            printf("sendCmd -- failed to receive byte count\n");
            Debug::out(LOG_DEBUG, "sendCmd fail on receiving howManyBytes");
        } else {
            // The check claimed the pid file for this tool; it is no main app.
            removePidFile();
            printf("\033[2J\033[H");
            printf("The Quorvane main app not running, terminating config tool!\n");
            fflush(stdout);
            Utils::sleepMs(3000);
            quitRequested = 1;
        }
        return false;
    }
    if (count == 0) {
        Debug::out(LOG_DEBUG, "sendCmd success because didn't need any other data");
        return true;
    }
    // Refused before reading, because data holds no more than bufferSize bytes. The unread reply
    // stays in the FIFO until emptyFd() discards it at the next request.
    if ((int)count > bufferSize) {
        Debug::out(LOG_DEBUG, "sendCmd fail on getting VT52 stream");
        return false;
    }
    bool ok = receiveStream(count, data, fdIn);
    if (ok) {
        outLen = translateVT52toVT100(data, work, count, bufferSize);
        Debug::out(LOG_DEBUG, "sendCmd success, %d bytes of VT52 translated to %d bytes of VT100", (int)count, outLen);
    } else {
        Debug::out(LOG_DEBUG, "sendCmd fail on getting VT52 stream");
    }
    return ok;
}
