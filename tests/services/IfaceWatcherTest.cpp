/*
 * Feeds netlink datagrams to IfaceWatcher and checks the flag that reports a new IPv4 address as
 * well as the log lines. Small builders assemble messages from headers and attributes, and the
 * first fixture sends them through a socket pair, so that malformed input can be made at will. The
 * second fixture uses a real netlink socket and lets the kernel answer dump requests. Both run at
 * debug log level and read the log from a temporary root.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/CommandLineFlags.h"
#include "services/IfaceWatcher.h"
#include "tests/support/TempRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Adds n bytes and pads with zeros to a multiple of 4, the alignment netlink uses for headers and
// attributes.
void append(Bytes& b, const void* p, size_t n)
{
    size_t at = b.size();
    b.resize(at + n);
    // The data() of an empty vector may be null, which memcpy() must not be given even for 0
    // bytes.
    if (n > 0) memcpy(b.data() + at, p, n);
    while (b.size() % 4) b.push_back(0);
}

Bytes attr(uint16_t type, const void* payload, size_t n)
{
    Bytes b;
    struct rtattr a;
    // The length counts header and payload but not the padding: "wlan0" with its zero byte gives 4
    // + 6 = 10, while the attribute takes up 12 bytes.
    a.rta_len = (unsigned short)(sizeof(a) + n);
    a.rta_type = type;
    append(b, &a, sizeof(a));
    append(b, payload, n);
    return b;
}

Bytes message(uint16_t type, const void* header, size_t headerLen, const std::vector<Bytes>& attrs)
{
    Bytes body;
    append(body, header, headerLen);
    for (const Bytes& a : attrs) body.insert(body.end(), a.begin(), a.end());
    struct nlmsghdr h;
    memset(&h, 0, sizeof(h));
    // Covers the 16-byte header and the padded body, so the next message in a joined datagram
    // starts right behind it.
    h.nlmsg_len = (uint32_t)(sizeof(h) + body.size());
    h.nlmsg_type = type;
    Bytes m;
    append(m, &h, sizeof(h));
    append(m, body.data(), body.size());
    return m;
}

Bytes link(bool added, int index, uint32_t flags, const char* name)
{
    struct ifinfomsg i;
    memset(&i, 0, sizeof(i));
    i.ifi_type = 1;
    i.ifi_index = index;
    i.ifi_flags = flags;
    return message(added ? RTM_NEWLINK : RTM_DELLINK, &i, sizeof(i), {attr(IFLA_IFNAME, name, strlen(name) + 1)});
}

Bytes address(bool added, int family, int index, const char* text)
{
    struct ifaddrmsg a;
    memset(&a, 0, sizeof(a));
    a.ifa_family = (uint8_t)family;
    a.ifa_prefixlen = 24;
    a.ifa_index = (uint32_t)index;
    uint8_t raw[16] = {0};
    inet_pton(family, text, raw);
    size_t n = family == AF_INET ? 4 : 16;
    // The label is wlan0 whatever the index, so an eth0 in the log has to come from a link message
    // remembered by index.
    return message(added ? RTM_NEWADDR : RTM_DELADDR, &a, sizeof(a),
                   {attr(IFA_ADDRESS, raw, n), attr(IFA_LABEL, "wlan0", 6)});
}

Bytes join(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The watcher reads one end of a datagram socket pair; the test writes the kernel's part.
class IfaceWatcherFed : public ::testing::Test {
protected:
    void SetUp() override
    {
        flags.logLevel = LOG_DEBUG;
        // Datagram sockets keep message boundaries, so one send() is one receive in processMsg().
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, pair));
        watcher.reset(new IfaceWatcher(pair[0]));
    }
    void TearDown() override
    {
        watcher.reset();
        close(pair[1]);
        flags.logLevel = LOG_ERROR;
    }
    bool feed(const Bytes& datagram)
    {
        EXPECT_EQ((ssize_t)datagram.size(), send(pair[1], datagram.data(), datagram.size(), 0));
        bool up = false;
        watcher->processMsg(&up);
        return up;
    }
    std::string log() const { return root.readFile("/var/log/qv.log"); }

    TempRoot root;
    int pair[2] = {-1, -1};
    std::unique_ptr<IfaceWatcher> watcher;
};

}  // namespace

// The cases share one watcher and their order matters: the link from the first case supplies the
// name and the flags 0x1043 logged for the later address on index 3. The batch case brings its own
// link for index 2. An address behind NLMSG_DONE in the same datagram is not counted.
TEST_F(IfaceWatcherFed, OnlyANewIpv4AddressCounts)
{
    struct Case {
        const char* what;
        Bytes datagram;
        bool up;
    };
    const std::vector<Case> cases = {
        {"link only", link(true, 3, 0x1043, "wlan0"), false},
        {"ipv6 address", address(true, AF_INET6, 3, "fe80::1"), false},
        {"ipv4 address removed", address(false, AF_INET, 3, "192.168.1.7"), false},
        {"ipv4 address on wlan0", address(true, AF_INET, 3, "192.168.1.7"), true},
        {"link and address in one batch", join({link(true, 2, 0x1003, "eth0"), address(true, AF_INET, 2, "10.0.0.2")}),
         true},
        {"end of multipart stops the walk", join({message(NLMSG_DONE, "\0\0\0\0", 4, {}), address(true, AF_INET, 2, "10.0.0.2")}),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.up, feed(c.datagram)) << c.what;
    }
    std::string l = log();
    EXPECT_NE(std::string::npos, l.find("IfaceWatcher::processMsg RTM_NEWLINK type=1 index=3 flags=0x00001043"));
    EXPECT_NE(std::string::npos, l.find("IfaceWatcher::processMsg IFLA_IFNAME=wlan0"));
    EXPECT_NE(std::string::npos, l.find("IfaceWatcher::processMsg type=1 192.168.1.7"));
    EXPECT_NE(std::string::npos, l.find("IfaceWatcher::processMsg type=1 fe80::1"));
    EXPECT_NE(std::string::npos, l.find("IfaceWatcher::processMsg IFA_LABEL=wlan0"));
    EXPECT_NE(std::string::npos, l.find("IfaceWatcher::processMsg flags for wlan0 are 0x00001043"));
    EXPECT_NE(std::string::npos, l.find("IfaceWatcher::processMsg flags for eth0 are 0x00001003"));
}

TEST_F(IfaceWatcherFed, DeletedLinkIsForgotten)
{
    feed(link(true, 4, 0x1043, "wlan0"));
    feed(link(false, 4, 0x1002, "wlan0"));
    // The address still counts although its link is no longer known; the log then shows an empty
    // name and zero flags.
    EXPECT_TRUE(feed(address(true, AF_INET, 4, "192.168.1.9")));
    EXPECT_NE(std::string::npos, log().find("IfaceWatcher::processMsg flags for  are 0x00000000"));
    EXPECT_NE(std::string::npos, log().find("RTM_DELLINK type=1 index=4 flags=0x00001002"));

    // Without the out flag nothing is reported, nothing breaks.
    Bytes a = address(true, AF_INET, 4, "192.168.1.9");
    ASSERT_EQ((ssize_t)a.size(), send(pair[1], a.data(), a.size(), 0));
    watcher->processMsg(nullptr);
}

TEST_F(IfaceWatcherFed, MalformedDatagramsAreWalkedSafely)
{
    Bytes v4 = address(true, AF_INET, 3, "192.168.1.7");
    Bytes tooLong = v4;
    // The length is in host byte order, so on a little-endian machine this is its low byte: 44
    // becomes 255 in a datagram of 44 bytes.
    tooLong[0] = 0xFF;   // message length beyond the datagram
    Bytes attrOverrun = v4;
    // Index 24 lies behind the 16-byte message header and the 8-byte ifaddrmsg, where the first
    // attribute's length begins; 0xF0 claims 240 bytes where 20 are left.
    attrOverrun[16 + 8] = 0xF0;   // first attribute longer than what is left
    Bytes cutAddress = address(true, AF_INET, 3, "192.168.1.7");
    cutAddress[16 + 8] = 6;   // IPv4 address attribute with a 2-byte payload
    // One byte, padded to 4, where ifaddrmsg needs 8; the link message below has 4 of the 16 bytes
    // of an ifinfomsg.
    Bytes shortHeader = message(RTM_NEWADDR, "\x02", 1, {});
    Bytes shortLink = message(RTM_NEWLINK, "\0\0\0\0", 4, {});
    Bytes unknown = message(99, "\0\0\0\0", 4, {});
    // The 16 zero bytes form a complete ifinfomsg, so the name is reached. It has no terminating
    // zero, and the log line must still end right after its 8 characters.
    Bytes unterminatedName = message(RTM_NEWLINK, Bytes(16, 0).data(), 16, {attr(IFLA_IFNAME, "eth0XXXX", 8)});

    for (const Bytes& b : {Bytes(3, 0), tooLong, attrOverrun, cutAddress, shortHeader, shortLink, unknown, unterminatedName}) {
        EXPECT_FALSE(feed(b));
    }
    EXPECT_NE(std::string::npos, log().find("IfaceWatcher::processMsg unknown MSG type 99"));
    EXPECT_NE(std::string::npos, log().find("IFLA_IFNAME=eth0XXXX\n"));
}

TEST_F(IfaceWatcherFed, ReceiveErrorIsLogged)
{
    IfaceWatcher broken(-1);
    bool up = false;
    broken.processMsg(&up);
    EXPECT_FALSE(up);
    EXPECT_NE(std::string::npos, log().find("IfaceWatcher::processMsg: recvmsg: Bad file descriptor"));
}

// The kernel itself as the peer: a dump of the links and addresses asked for on
// the watcher's own socket (read-only, no interface is changed).
class IfaceWatcherKernel : public ::testing::Test {
protected:
    void SetUp() override { flags.logLevel = LOG_DEBUG; }
    void TearDown() override { flags.logLevel = LOG_ERROR; }

    void askDump(int fd, uint16_t type)
    {
        struct {
            struct nlmsghdr h;
            struct rtgenmsg g;
        } req;
        memset(&req, 0, sizeof(req));
        req.h.nlmsg_len = sizeof(req);
        req.h.nlmsg_type = type;
        req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.h.nlmsg_seq = 1;
        req.g.rtgen_family = AF_UNSPEC;
        struct sockaddr_nl kernel;
        // The port ID left at 0 addresses the kernel.
        memset(&kernel, 0, sizeof(kernel));
        kernel.nl_family = AF_NETLINK;
        ASSERT_EQ((ssize_t)sizeof(req), sendto(fd, &req, sizeof(req), 0, (struct sockaddr*)&kernel, sizeof(kernel)));
    }
    // Reads until nothing more is waiting.
    bool drain(IfaceWatcher& w)
    {
        // One flag for the whole dump, so that an IPv4 address in any of its datagrams still shows
        // at the end.
        bool up = false;
        for (int i = 0; i < 100; i++) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(w.getFd(), &set);
            struct timeval tv = {0, 200000};
            // processMsg() is called only when data is waiting, as a read at the end of the dump
            // could block; 200 ms of silence counts as that end.
            if (select(w.getFd() + 1, &set, nullptr, nullptr, &tv) <= 0) break;
            w.processMsg(&up);
        }
        return up;
    }
    std::string log() const { return root.readFile("/var/log/qv.log"); }
    TempRoot root;
};

TEST_F(IfaceWatcherKernel, LoopbackLinkAndAddressFromTheKernel)
{
    IfaceWatcher w;
    ASSERT_GE(w.getFd(), 0);
    askDump(w.getFd(), RTM_GETLINK);
    EXPECT_FALSE(drain(w));
    EXPECT_NE(std::string::npos, log().find("IFLA_IFNAME=lo"));
    askDump(w.getFd(), RTM_GETADDR);
    EXPECT_TRUE(drain(w)) << "127.0.0.1 is an IPv4 address";
    EXPECT_NE(std::string::npos, log().find("type=1 127.0.0.1"));
    EXPECT_NE(std::string::npos, log().find("flags for lo are 0x"));
}

TEST_F(IfaceWatcherKernel, AnotherProcessCannotAnnounceAddresses)
{
    IfaceWatcher w;
    ASSERT_GE(w.getFd(), 0);
    struct sockaddr_nl own;
    socklen_t len = sizeof(own);
    // The watcher's port ID is needed to send to its socket directly.
    ASSERT_EQ(0, getsockname(w.getFd(), (struct sockaddr*)&own, &len));

    // A second netlink socket plays the other process: its messages carry its own port ID as the
    // sender, while the kernel's carry 0.
    int forger = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    ASSERT_GE(forger, 0);
    Bytes fake = address(true, AF_INET, 2, "10.9.9.9");
    struct sockaddr_nl to;
    memset(&to, 0, sizeof(to));
    to.nl_family = AF_NETLINK;
    to.nl_pid = own.nl_pid;
    ASSERT_EQ((ssize_t)fake.size(), sendto(forger, fake.data(), fake.size(), 0, (struct sockaddr*)&to, sizeof(to)));
    EXPECT_FALSE(drain(w));
    EXPECT_NE(std::string::npos, log().find("message not from the kernel"));
    // The forged message has to be dropped before its attributes are logged, so the address must
    // not appear at all.
    EXPECT_EQ(std::string::npos, log().find("10.9.9.9"));
    close(forger);
}
