/*
 * Builds the surroundings of the IKBD thread for a test: a pseudo-terminal as its serial line,
 * FIFOs as its input devices, and the thread itself. The constructor prepares the directories and
 * the line, so start() finds them in place. Tests then write to the master or to a FIFO and read
 * the thread's output from the master. The waiting methods poll with a deadline, some of them on
 * state shared with the thread, such as inputDevices and liveStatus.
 */
#include "tests/ikbd/IkbdPeer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "core/CommandLineFlags.h"
#include "core/Flavour.h"
#include "core/Utils.h"
#include "ikbd/IkbdCoreLinks.h"
#include "ikbd/IkbdThread.h"
#include "platform/Hardware.h"

namespace {
// The second byte is the first with the release bit 0x80 set; drain() searches for the two in a
// row.
const Bytes MARKER_KEY = {0x5F, 0xDF};   // an ST key no table entry produces

void onSigint(int) {}

void installSigint()
{
    // sa_flags stays 0, so without SA_RESTART a blocking wait in the thread ends with EINTR when
    // stop() sends the signal. The empty handler keeps SIGINT from ending the test process.
    struct sigaction sa {};
    sa.sa_handler = onSigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

const char* fifoPath(int slot)
{
    return slot == INPUTDEV_VIRTUAL_MOUSE ? "/tmp/vdev/mouse" : "/tmp/vdev/kbd";
}
}  // namespace

IkbdPeer::IkbdPeer(TempRoot& r) : root(r)
{
    for (int& fd : writerFd) {
        fd = -1;
    }
    installSigint();
    hw::init();   // the simulated backend, as main opens GPIO before the thread starts
    root.mkdirs("/dev/input");
    root.mkdirs("/tmp/vdev");
    openPty();
}

IkbdPeer::~IkbdPeer()
{
    // The thread is joined before its line and FIFOs close, so it does not react to hang-ups
    // during teardown.
    stop();
    for (int& fd : writerFd) {
        if (fd != -1) {
            close(fd);
        }
    }
    if (master != -1) {
        close(master);
    }
    if (heldSlave != -1) {
        close(heldSlave);
    }
}

void IkbdPeer::openPty()
{
    int slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Raw from the start: no echo of bytes written before the thread configures it.
    struct termios tio {};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    close(slave);   // the thread opens it by path
    // With a non-blocking master, raw() gets EAGAIN when the line is full instead of hanging
    // inside write().
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string link = root.at(flavour::ikbdSerialDevice);
    // reconnect() comes through here again, and symlink() fails if the name already exists.
    unlink(link.c_str());
    ASSERT_EQ(symlink(name, link.c_str()), 0);
}

void IkbdPeer::start()
{
    quitRequested = 0;
    ASSERT_EQ(pthread_create(&thread, nullptr, ikbdThreadCode, nullptr), 0);
    running = true;
}

void IkbdPeer::stop()
{
    // Lets the destructor follow a test's own stop(): a thread must not be joined twice.
    if (!running) {
        return;
    }
    // The flag is set before the signal, so a wait that the signal interrupts finds the request
    // already there.
    quitRequested = 1;
    pthread_kill(thread, SIGINT);
    pthread_join(thread, nullptr);
    running = false;
    quitRequested = 0;
}

void IkbdPeer::raw(const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        // The line's buffer is full until the thread reads, so the rest is tried again. A partial
        // write just moves done forward.
        if (n < 0 && errno == EAGAIN) {
            Utils::sleepMs(1);
            continue;
        }
        ASSERT_GT(n, 0) << strerror(errno);
        done += (size_t)n;
    }
}

void IkbdPeer::fromSt(const Bytes& bytes)
{
    Bytes framed;
    for (uint8_t b : bytes) {
        framed.push_back(0xAA);
        framed.push_back(b);
    }
    raw(framed);
}

void IkbdPeer::fromKeyboard(const Bytes& bytes)
{
    Bytes framed;
    for (uint8_t b : bytes) {
        framed.push_back(0xBB);
        framed.push_back(b);
    }
    raw(framed);
}

Bytes IkbdPeer::tryRead(size_t count, int timeoutMs)
{
    Bytes got;
    uint32_t deadline = Utils::getEndTime((uint32_t)timeoutMs);
    while (got.size() < count && !Utils::isPast(deadline)) {
        struct pollfd pfd {master, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0 || !(pfd.revents & POLLIN)) {
            Utils::sleepMs(5);   // also while no slave is open (hang-up on the master)
            continue;
        }
        uint8_t bfr[4096];
        // Asks for no more than is still missing, so bytes beyond count stay on the line for the
        // next read.
        size_t want = count - got.size() < sizeof(bfr) ? count - got.size() : sizeof(bfr);
        ssize_t n = ::read(master, bfr, want);
        if (n > 0) {
            got.insert(got.end(), bfr, bfr + n);
        }
    }
    return got;
}

Bytes IkbdPeer::read(size_t count, int timeoutMs)
{
    Bytes got = tryRead(count, timeoutMs);
    EXPECT_EQ(got.size(), count) << "timed out waiting for the thread's bytes";
    return got;
}

Bytes IkbdPeer::drain()
{
    fromKeyboard(MARKER_KEY);
    Bytes got;
    uint32_t deadline = Utils::getEndTime(5000);
    while (!Utils::isPast(deadline)) {
        // One byte at a time, so nothing behind the marker is consumed. Output 0x1E, 0x5F, 0xDF
        // returns {0x1E}.
        Bytes one = read(1, 5000);
        if (one.empty()) {
            break;
        }
        got.push_back(one[0]);
        if (got.size() >= 2 && got[got.size() - 2] == MARKER_KEY[0] && got.back() == MARKER_KEY[1]) {
            got.resize(got.size() - 2);
            return got;
        }
    }
    ADD_FAILURE() << "marker never came back";
    return got;
}

void IkbdPeer::expect(const Bytes& expected)
{
    // With an empty expected this returns at once, and drain() alone proves that nothing was sent.
    Bytes got = read(expected.size());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(drain(), Bytes{}) << "more bytes than expected";
}

void IkbdPeer::openVirtualDevices()
{
    for (int slot : {INPUTDEV_VIRTUAL_MOUSE, INPUTDEV_VIRTUAL_KEYBOARD}) {
        std::string path = root.at(fifoPath(slot));
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        // On Linux, O_RDWR opens a FIFO without waiting for a reader; O_WRONLY with O_NONBLOCK
        // would fail while the thread has not opened it.
        writerFd[slot] = open(path.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(writerFd[slot], 0);
    }
}

void IkbdPeer::waitForSlot(int slot, bool open)
{
    uint32_t deadline = Utils::getEndTime(5000);
    while ((inputDevices[slot].fd != -1) != open && !Utils::isPast(deadline)) {
        Utils::sleepMs(5);
    }
    ASSERT_EQ(inputDevices[slot].fd != -1, open) << "slot " << slot;
}

void IkbdPeer::event(int slot, uint16_t type, uint16_t code, int32_t value)
{
    InputEventRecord ev {0, 0, type, code, value};
    // A full FIFO makes this non-blocking write fail, and the assertion reports it, so an event is
    // not lost unnoticed.
    ASSERT_EQ(::write(writerFd[slot], &ev, sizeof(ev)), (ssize_t)sizeof(ev));
}

void IkbdPeer::closeWriter(int slot)
{
    close(writerFd[slot]);
    writerFd[slot] = -1;
}

void IkbdPeer::waitFifoDrained(int slot)
{
    uint32_t deadline = Utils::getEndTime(5000);
    // Starts at 1 so that a failing ioctl() ends in a failed assertion rather than passing as an
    // empty FIFO.
    int waiting = 1;
    while (!Utils::isPast(deadline) && ioctl(writerFd[slot], FIONREAD, &waiting) == 0 && waiting > 0) {
        Utils::sleepMs(2);
    }
    ASSERT_EQ(waiting, 0) << "the thread does not read slot " << slot;
}

void IkbdPeer::waitStCommandHandled()
{
    uint32_t deadline = Utils::getEndTime(5000);
    while (liveStatus.ikbdFromSt.code.load() != ALIVE_IKBD_CMD && !Utils::isPast(deadline)) {
        Utils::sleepMs(2);
    }
    ASSERT_EQ(liveStatus.ikbdFromSt.code.load(), ALIVE_IKBD_CMD);
}

void IkbdPeer::hangUp()
{
    // Opened before the master closes, because ptsname() needs the open master to find the slave.
    heldSlave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    close(master);
    master = -1;
}

void IkbdPeer::reconnect()
{
    // The old slave is still held while the new line is opened, so the new line gets a different
    // number.
    openPty();
    if (heldSlave != -1) {
        close(heldSlave);
        heldSlave = -1;
    }
}

double IkbdPeer::threadCpuMs() const
{
    clockid_t cid;
    struct timespec ts {};
    // The clock belongs to a thread that has not been joined yet, so call this between start() and
    // stop(). A failure gives -1.
    if (pthread_getcpuclockid(thread, &cid) != 0 || clock_gettime(cid, &ts) != 0) {
        return -1;
    }
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
