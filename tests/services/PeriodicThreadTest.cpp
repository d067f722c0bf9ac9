/*
 * Runs the periodic thread's loop inside the test process and feeds it events: requests through
 * FIFOs, device links in a scratch /dev, address messages through a socket pair, and an NTP reply
 * from a local socket. The outcome is read from the log, the recorded display lines, the recorded
 * host commands and the flags the loop clears. Tests prepare files first, then call start, and
 * after that wait for a condition with a time limit, since the loop reacts in its own time. Flags,
 * settings and the time endpoints are shared by the process, so TearDown stops the thread before
 * it puts them back.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/ConfigDefs.h"
#include "config/ConfigFifo.h"
#include "config/ConfigStreams.h"
#include "core/AcsiDataTrans.h"
#include "core/CommandLineFlags.h"
#include "core/MountQueue.h"
#include "core/Settings.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "drives/TranslatedDisk.h"
#include "services/IfaceWatcher.h"
#include "services/Mounter.h"
#include "services/PeriodicThread.h"
#include "services/TimeSync.h"
#include "services/Update.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The loop's thread adds lines while the test reads them, so both sides take this lock.
std::mutex linesMutex;
std::vector<std::pair<int, std::string>> displayLines;

void recordLine(int line, const char* text)
{
    std::lock_guard<std::mutex> lock(linesMutex);
    displayLines.push_back({line, text});
}

size_t lineWrites()
{
    std::lock_guard<std::mutex> lock(linesMutex);
    return displayLines.size();
}

bool waitFor(const std::function<bool()>& pred, int ms = 5000)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (pred()) return true;
        Utils::sleepMs(10);
    }
    // One last look after the time is up, so a condition met during the final sleep still counts.
    return pred();
}

// Builds an RTM_NEWADDR message by hand: a 16-byte netlink header, 8 bytes of address info, then
// one attribute with a 4-byte header and the address. For IPv4 that makes 16 + 8 + 8 = 32 bytes,
// for IPv6 16 + 8 + 20 = 44. The fields are copied in host byte order, as netlink uses, while
// inet_pton writes the address in network order.
Bytes newAddress(int family, const char* text)
{
    Bytes m(16 + 8 + 4 + 16, 0);
    uint32_t attrLen = 4 + (family == AF_INET ? 4 : 16);
    uint32_t len = 16 + 8 + attrLen;
    m.resize(len);
    memcpy(&m[0], &len, 4);
    uint16_t type = RTM_NEWADDR;
    memcpy(&m[4], &type, 2);
    m[16] = (uint8_t)family;
    uint32_t index = 3;
    memcpy(&m[20], &index, 4);
    uint16_t al = (uint16_t)attrLen, at = IFA_ADDRESS;
    memcpy(&m[24], &al, 2);
    memcpy(&m[26], &at, 2);
    inet_pton(family, text, &m[28]);
    return m;
}

// The periodic thread in a scratch root: config streams, a translated drive, a
// watcher fed from a socket pair and the display lines recorded.
class PeriodicThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        flags.logLevel = LOG_DEBUG;
        quitRequested = 0;
        updateTerminateTime = 0;
        shared.mountRawNotTrans = false;
        root.mkdirs("/dev/disk/by-uuid");
        root.mkdirs("/dev/disk/by-id");
        root.mkdirs("/tmp/configdrive");
        Mounter::resetState();
        Settings().setString("TIME_NTP_SERVER", "127.0.0.1");
        // Points both time sources at this machine, so the test does not depend on an outside
        // server; the NTP port belongs to a socket the fixture reads itself.
        TimeSync::setServiceEndpoints(ntpPort(), "http://127.0.0.1:1/quorvane/time.php");
        ConfigStreams::create(&stTrans, nullptr);
        td = TranslatedDisk::createInstance(nullptr, nullptr, nullptr);
        // Datagram sockets keep message boundaries, so one send arrives as one message, as it
        // would from a netlink socket.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, netlink));
        watcher.reset(new IfaceWatcher(netlink[0]));
        {
            std::lock_guard<std::mutex> lock(linesMutex);
            displayLines.clear();
        }
        // Set before the thread exists, so the first two lines are not missed; start waits for
        // them.
        periodicSetDisplayLineSink(recordLine);
    }
    void TearDown() override
    {
        // The loop uses the watcher, the translated drive and the config streams, so it has to be
        // joined before they are taken down.
        stop();
        periodicSetDisplayLineSink(nullptr);
        watcher.reset();
        // Only the test's end is closed here; the other end was handed to the watcher.
        close(netlink[1]);
        TranslatedDisk::deleteInstance();
        ConfigStreams::destroy();
        for (int* pair : {shared.fifoTerminal, shared.fifoWeb}) {
            for (int i = 0; i < 2; i++) {
                if (pair[i] >= 0) close(pair[i]);
                // Marks the descriptor as closed, so a later test does not close or use a number
                // that may by then belong to something else.
                pair[i] = -1;
            }
        }
        for (int fd : clientFds) close(fd);
        if (ntpFd >= 0) close(ntpFd);
        TimeSync::setServiceEndpoints(TimeSync::kNtpPort, TimeSync::defaultTimePageUrl());
        Mounter::resetState();
        updateTerminateTime = 0;
        shared.remountUsbMedia = false;
        shared.rescanUsbMedia = false;
        quitRequested = 0;
        flags.logLevel = LOG_ERROR;
    }

    void start()
    {
        thread = std::thread([this] { periodicThreadLoop(watcher.get()); });
        // The display lines are written once the inotify watch is in place.
        ASSERT_TRUE(waitFor([] { return lineWrites() >= 2; }));
    }
    void stop()
    {
        // A test may already have joined the thread itself, as the update deadline test does; then
        // there is nothing left to stop.
        if (thread.joinable()) {
            quitRequested = 1;
            thread.join();
        }
    }
    uint16_t ntpPort()
    {
        ntpFd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the system picks a free one and getsockname reports
        // which.
        bind(ntpFd, (struct sockaddr*)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(ntpFd, (struct sockaddr*)&a, &len);
        return ntohs(a.sin_port);
    }
    int openClient(const char* path)
    {
        EXPECT_TRUE(waitFor([&] { return root.exists(path); }));
        // The FIFO is made by the running loop, hence the wait. Read-write mode opens without a
        // partner and also lets waitingBytes look at the request side.
        int fd = open(root.at(path).c_str(), O_RDWR);
        EXPECT_GE(fd, 0) << path;
        clientFds.push_back(fd);
        return fd;
    }
    int waitingBytes(int fd)
    {
        int n = 0;
        ioctl(fd, FIONREAD, &n);
        return n;
    }
    // One counted reply: u16 length in host order, then the bytes.
    bool readReply(int fd, std::string& out)
    {
        uint16_t len = 0;
        if (!receiveStream(2, (uint8_t*)&len, fd)) return false;
        std::vector<uint8_t> body(len);
        if (!receiveStream(len, body.data(), fd)) return false;
        out.assign(body.begin(), body.end());
        return true;
    }
    // The bytes go out in a single write, so a full request does not reach the loop in pieces
    // unless the test splits it.
    void write3(int fd, const Bytes& bytes) { ASSERT_EQ((ssize_t)bytes.size(), write(fd, bytes.data(), bytes.size())); }
    std::string log() const { return root.readFile("/var/log/qv.log"); }
    size_t logCount(const std::string& what) const
    {
        std::string l = log();
        size_t n = 0;
        // Moves on by one character after a hit, so overlapping matches would count as well.
        for (size_t at = l.find(what); at != std::string::npos; at = l.find(what, at + 1)) n++;
        return n;
    }

    TempRoot root;
    RecordingHostSystem host;
    AcsiDataTrans stTrans;
    TranslatedDisk* td = nullptr;
    int netlink[2] = {-1, -1};
    std::unique_ptr<IfaceWatcher> watcher;
    std::vector<int> clientFds;
    int ntpFd = -1;
    std::thread thread;
};

}  // namespace

TEST_F(PeriodicThreadTest, ConfigFifoRequestsAreServedOneAtATime)
{
    start();
    int termOut = openClient(ConfigFifo::kTermRequest);
    int termIn = openClient(ConfigFifo::kTermReply);
    int webOut = openClient(ConfigFifo::kWebRequest);
    int webIn = openClient(ConfigFifo::kWebReply);

    // Two requests in one write: two replies.
    write3(termOut, {MODULE_CONFIG_STREAM, CFG_CMD_IDENTIFY, 0, MODULE_CONFIG_STREAM, CFG_CMD_IDENTIFY, 1});
    std::string first, second;
    ASSERT_TRUE(readReply(termIn, first));
    ASSERT_TRUE(readReply(termIn, second));
    EXPECT_FALSE(first.empty());
    // The two requests differ in their last byte alone, which lets the log lines tell them apart
    // while the replies stay equal.
    EXPECT_EQ(first, second);
    EXPECT_EQ(1u, logCount("confStream - through FIFO: 01 00 00 (ires = 3)"));
    EXPECT_EQ(1u, logCount("confStream - through FIFO: 01 00 01 (ires = 3)"));

    // Two bytes wait untouched until the third arrives.
    write3(webOut, {MODULE_CONFIG_STREAM, CFG_CMD_IDENTIFY});
    // A terminal request written after them is answered in a pass that saw them too.
    write3(termOut, {MODULE_CONFIG_STREAM, CFG_CMD_IDENTIFY, 2});
    std::string third;
    ASSERT_TRUE(readReply(termIn, third));
    EXPECT_EQ(first, third);
    EXPECT_EQ(0, waitingBytes(webIn));
    // The incomplete request is still in the FIFO: the loop looked at how much was waiting and did
    // not read fewer than three bytes.
    EXPECT_EQ(2, waitingBytes(webOut));
    write3(webOut, {7});
    std::string web;
    ASSERT_TRUE(readReply(webIn, web));
    EXPECT_EQ(first, web);
    // The web reply went to the web FIFO alone.
    EXPECT_EQ(0, waitingBytes(termIn));
}

TEST_F(PeriodicThreadTest, PastUpdateDeadlineEndsTheApplication)
{
    start();
    // Zero, as set in SetUp, means no deadline; a time one millisecond ago is already past when
    // the loop next looks.
    updateTerminateTime = Utils::getCurrentMs() - 1;
    ASSERT_TRUE(waitFor([] { return quitRequested.load() != 0; }, 3000));
    // Joined here so that the closing log lines are complete before they are counted.
    thread.join();
    EXPECT_EQ(1u, logCount(">>> Terminating app, because user requests update and update was found. <<<"));
    EXPECT_EQ(1u, logCount("Periodic thread terminated."));
}

TEST_F(PeriodicThreadTest, UsbStickFollowsInotifyAndRemounts)
{
    root.writeFile("/dev/sda1", std::string(512, '\0'));
    // The link points two levels up, from /dev/disk/by-id to /dev/sda1. On its own it does not
    // attach anything, as the count of 0 after the start shows.
    ASSERT_EQ(0, symlink("../../sda1", root.at("/dev/disk/by-id/usb-Stick-0:0-part1").c_str()));
    start();
    EXPECT_EQ(0u, logCount("device attached:"));

    // This link is made while the loop is watching, so the attach that follows is driven by the
    // change in the folder.
    ASSERT_EQ(0, symlink("../../sda1", root.at("/dev/disk/by-uuid/1234-ABCD").c_str()));
    std::string mountDir = root.at("/mnt/sda1");
    auto attached = [&] {
        // The loop's thread attaches and detaches drives, so the query takes the drive's lock.
        TranslatedDisk::mutexLock();
        bool a = td->isAlreadyAttached(mountDir);
        TranslatedDisk::mutexUnlock();
        return a;
    };
    ASSERT_TRUE(waitFor(attached));
    EXPECT_NE(std::string::npos, log().find("name=1234-ABCD"));
    EXPECT_EQ(1u, logCount("device attached: " + root.at("/dev/sda")));

    // A remount detaches all USB drives and attaches what is still there.
    shared.remountUsbMedia = true;
    // The loop clears the flag when it has taken the request. The second "attached" line, waited
    // for next, shows that the stick came back.
    ASSERT_TRUE(waitFor([] { return !shared.remountUsbMedia; }));
    ASSERT_TRUE(waitFor([&] { return logCount("device attached: " + root.at("/dev/sda")) == 2; }));
    EXPECT_TRUE(waitFor(attached));
    shared.rescanUsbMedia = true;
    ASSERT_TRUE(waitFor([] { return !shared.rescanUsbMedia; }));

    ASSERT_EQ(0, unlink(root.at("/dev/disk/by-uuid/1234-ABCD").c_str()));
    ASSERT_EQ(0, unlink(root.at("/dev/disk/by-id/usb-Stick-0:0-part1").c_str()));
    ASSERT_TRUE(waitFor([&] { return !attached(); }));
    // Just one "detached" line in all: the remount above did not log one, the removal of the links
    // did.
    EXPECT_EQ(1u, logCount("device detached: " + root.at("/dev/sda")));
}

TEST_F(PeriodicThreadTest, NewIpv4AddressReloadsTheDrivesAndRefreshesTheDisplay)
{
    start();
    ASSERT_TRUE(waitFor([] { return lineWrites() >= 2; }));
    {
        // Held in its own block and released before the next wait, because lineWrites takes the
        // same mutex and would block forever.
        std::lock_guard<std::mutex> lock(linesMutex);
        EXPECT_EQ(PERIODIC_DISPLAY_LINE_LAN, displayLines[0].first);
        EXPECT_EQ(0u, displayLines[0].second.find("LAN : "));
        EXPECT_EQ(PERIODIC_DISPLAY_LINE_WLAN, displayLines[1].first);
        EXPECT_EQ(0u, displayLines[1].second.find("WLAN: "));
    }

    Bytes v6 = newAddress(AF_INET6, "fe80::2");
    ASSERT_EQ((ssize_t)v6.size(), send(netlink[1], v6.data(), v6.size(), 0));
    // Each refresh writes two lines, so 4 means one more refresh. An IPv6 address updates the
    // display but must not reload the network mounts.
    ASSERT_TRUE(waitFor([] { return lineWrites() >= 4; }));
    EXPECT_EQ(0u, logCount("Internet interface comes up"));

    // Taken as a baseline, since settings may have been reloaded before this point.
    size_t reloads = logCount("TranslatedDisk::reloadSettings");
    Bytes v4 = newAddress(AF_INET, "192.168.7.7");
    ASSERT_EQ((ssize_t)v4.size(), send(netlink[1], v4.data(), v4.size(), 0));
    ASSERT_TRUE(waitFor([] { return lineWrites() >= 6; }));
    EXPECT_EQ(1u, logCount("Internet interface comes up: reload network mount settings"));
    EXPECT_EQ(reloads + 1, logCount("TranslatedDisk::reloadSettings"));
}

TEST_F(PeriodicThreadTest, NtpExchangeRunsInTheLoop)
{
    start();
    // The first request goes out about a second after the start.
    uint8_t req[1500];
    struct sockaddr_in client;
    socklen_t len = sizeof(client);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(ntpFd, &set);
    struct timeval tv = {5, 0};
    // Waits up to 5 seconds for the request, so a loop that sends nothing fails the test and does
    // not leave it stuck in recvfrom.
    ASSERT_EQ(1, select(ntpFd + 1, &set, nullptr, nullptr, &tv));
    ASSERT_EQ(48, recvfrom(ntpFd, req, sizeof(req), 0, (struct sockaddr*)&client, &len));
    EXPECT_EQ(0x08, req[0]);

    Bytes reply(48, 0);
    uint32_t unixTime = 1798000000u;   // 2026
    // NTP counts seconds from 1900 and Unix time from 1970, 2208988800 seconds later. The sum,
    // 4006988800, still fits in 32 bits. Offset 40 is the transmit time, and the clock command
    // must show the Unix value again.
    Utils::storeDword(reply.data() + 40, unixTime + 2208988800u);
    ASSERT_EQ(48, sendto(ntpFd, reply.data(), reply.size(), 0, (struct sockaddr*)&client, len));
    EXPECT_TRUE(waitFor([&] { return host.ran("setclock " + std::to_string(unixTime)); }));
}

TEST(PeriodicDisplayLines, AddressesOrDisabled)
{
    IfaceAddresses a;
    std::string lan, wlan;
    // A fresh IfaceAddresses has neither interface marked as present, so both lines read
    // "disabled".
    networkAddressLines(a, lan, wlan);
    EXPECT_EQ("LAN : disabled", lan);
    EXPECT_EQ("WLAN: disabled", wlan);
    // Two groups of five bytes, LAN first: a presence byte, then the four address bytes. The
    // strings are reused from above, so the call has to replace their old text.
    const uint8_t bytes[10] = {1, 192, 168, 0, 12, 1, 10, 0, 255, 1};
    memcpy(a.bytes, bytes, sizeof(bytes));
    networkAddressLines(a, lan, wlan);
    EXPECT_EQ("LAN : 192.168.0.12", lan);
    EXPECT_EQ("WLAN: 10.0.255.1", wlan);
}
