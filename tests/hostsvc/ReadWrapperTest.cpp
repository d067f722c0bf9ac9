/*
 * Runs ReadWrapper against real loopback sockets and checks the byte counts it reports, how it
 * cuts data into blocks and what each call consumes. A test hands the reading end of a pair to
 * init, writes through the other end and waits for the data before it checks anything. In the UDP
 * tests datagrams move from the socket into a queue in the wrapper, so their boundaries and the
 * queue limits matter; in the TCP tests there is only a stream of bytes. The pair structs own
 * their sockets and close them when the test ends.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "hostsvc/ReadWrapper.h"
#include "tests/hostsvc/NetTestSupport.h"

using namespace nettest;

namespace {

// A UDP pair on loopback: rx is what the wrapper reads, tx sends to it.
struct UdpPair {
    int rx = boundSocket(SOCK_DGRAM);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ~UdpPair()
    {
        close(rx);
        close(tx);
    }
    void send(const std::vector<uint8_t>& d) const
    {
        // The port is asked from rx on each send, so no fixed port number is needed and tests
        // cannot collide on one.
        sockaddr_in a = loopback(portOf(rx));
        sendto(tx, d.data(), d.size(), 0, (sockaddr*)&a, sizeof(a));
    }
    // Datagrams on loopback are queued at once; wait until the last one is in.
    void sendAll(const std::vector<std::vector<uint8_t>>& list) const
    {
        for (const auto& d : list) {
            send(d);
        }
        waitReadable(rx);
    }
};

std::vector<uint8_t> pattern(int n, uint8_t first)
{
    std::vector<uint8_t> v((size_t)n);
    for (int i = 0; i < n; i++) {
        // The value wraps at 256, so long patterns repeat: pattern(40000, 7) starts 7, 8, 9 and is
        // back at 7 after 256 bytes.
        v[(size_t)i] = (uint8_t)(first + i);
    }
    return v;
}

// A TCP connection on loopback: the wrapper reads `ours`, the test writes `theirs`.
struct TcpPair {
    // Members are initialised in the order they are declared, and here that order is the
    // connection setup: the listener's port is needed to connect, and accept needs the connection
    // to return.
    int listener = boundSocket(SOCK_STREAM);
    int theirs = tcpConnect(portOf(listener));
    int ours = accept(listener, nullptr, nullptr);
    ~TcpPair()
    {
        close(ours);
        close(theirs);
        close(listener);
    }
};

}  // namespace

TEST(ReadWrapperUdp, DatagramsAreServedInOrderAcrossPeekAndRemove)
{
    UdpPair udp;
    ReadWrapper rw;
    rw.init(udp.rx, NET_PROTO_UDP, 1500);
    udp.sendAll({pattern(10, 0), pattern(20, 100), pattern(30, 200)});

    int count = 0;
    // Nothing else in this loop fetches data, so getCount itself has to bring in the datagrams. It
    // stops early at 60 = 10 + 20 + 30 bytes and gives up after 100 rounds.
    for (int i = 0; i < 100 && count < 60; i++) {
        count = rw.getCount();
        usleep(1000);
    }
    EXPECT_EQ(count, 60);

    uint8_t buf[64];
    // 25 bytes cross a boundary: all 10 of the first datagram and 15 of the second.
    ASSERT_EQ(rw.peekBlock(buf, 25), 25);
    std::vector<uint8_t> expect = pattern(10, 0);
    std::vector<uint8_t> second = pattern(15, 100);
    expect.insert(expect.end(), second.begin(), second.end());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 25), expect);
    EXPECT_EQ(rw.getCount(), 60);   // peeking takes nothing

    // Takes the first datagram whole and 15 of the 20 bytes of the second, which leaves 5 + 30 =
    // 35 bytes in two datagrams.
    rw.removeBlock(25);
    EXPECT_EQ(rw.getCount(), 35);
    EXPECT_EQ(rw.queuedDatagrams(), 2);
    ASSERT_EQ(rw.getNextNdbSize(), 5);
    ASSERT_EQ(rw.getNdb(buf), 5);
    // The second datagram began at 100 and lost 15 bytes, so its rest starts at 115.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), pattern(5, 115));
    ASSERT_EQ(rw.getNdb(buf), 30);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 30), pattern(30, 200));
    EXPECT_EQ(rw.getNdb(buf), 0);
    EXPECT_EQ(rw.peekBlock(buf, 10), 0);
}

TEST(ReadWrapperUdp, LongDatagramIsCutToOneBlock)
{
    UdpPair udp;
    // Asks for a receive buffer above 40000 bytes, so that the kernel can accept the whole
    // datagram before the wrapper cuts it.
    int big = 60000;
    setsockopt(udp.rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    ReadWrapper rw;
    rw.init(udp.rx, NET_PROTO_UDP, 1500);
    udp.sendAll({pattern(40000, 7)});
    for (int i = 0; i < 100 && rw.getCount() == 0; i++) {
        usleep(1000);
    }
    EXPECT_EQ(rw.getNextNdbSize(), ReadWrapper::kMaxUdpNdb);
    std::vector<uint8_t> dest(40000);
    EXPECT_EQ(rw.getNdb(dest.data()), ReadWrapper::kMaxUdpNdb);
    EXPECT_EQ(dest[0], 7);
    EXPECT_EQ(rw.getCount(), 0);   // the rest of that datagram is gone with it
}

TEST(ReadWrapperUdp, QueueIsBoundedInCountAndBytes)
{
    // For 65000 bytes the limit is one of size: 16 datagrams are 1040000 bytes and fit under
    // 0xFFFFF = 1048575, while 17 would be 1105000.
    struct Case {
        int size;
        int sent;
        int kept;
    } cases[] = {
        {8, 1200, ReadWrapper::kMaxDatagrams},   // new arrivals beyond 1000 are dropped
        {65000, 17, 16},                         // 17 x 65000 > 0xFFFFF: the newest goes
    };
    for (const Case& c : cases) {
        UdpPair udp;
        ReadWrapper rw;
        rw.init(udp.rx, NET_PROTO_UDP, 1500);
        // Small batches, drained in between, so the socket buffer itself drops nothing.
        std::vector<uint8_t> d = pattern(c.size, 1);
        int sent = 0;
        while (sent < c.sent) {
            int batch = std::min(c.sent - sent, c.size > 1000 ? 1 : 50);
            for (int i = 0; i < batch; i++) {
                udp.send(d);
            }
            sent += batch;
            ASSERT_TRUE(waitReadable(udp.rx));
            int before = rw.queuedDatagrams();
            rw.udpTryReceive();
            // Once the queue is full the target is c.kept, which is already met, so batches that
            // will be dropped cost no waiting: with 1000 queued and 50 sent, min(1050, 1000) is
            // 1000.
            for (int i = 0; i < 100 && rw.queuedDatagrams() < std::min(before + batch, c.kept); i++) {
                usleep(1000);
                rw.udpTryReceive();
            }
        }
        EXPECT_EQ(rw.queuedDatagrams(), c.kept) << c.size;
        EXPECT_EQ(rw.getCount(), c.kept * c.size) << c.size;
        EXPECT_LE(rw.getCount(), ReadWrapper::kMaxQueuedBytes);
    }
}

TEST(ReadWrapperUdp, ClearAndInitEmptyTheQueue)
{
    UdpPair udp;
    ReadWrapper rw;
    rw.init(udp.rx, NET_PROTO_UDP, 1500);
    udp.sendAll({pattern(10, 0)});
    for (int i = 0; i < 100 && rw.getCount() == 0; i++) {
        usleep(1000);
    }
    ASSERT_EQ(rw.getCount(), 10);
    // A second init on the same socket must forget the 10 bytes queued before it.
    rw.init(udp.rx, NET_PROTO_UDP, 1500);
    EXPECT_EQ(rw.queuedDatagrams(), 0);
}

TEST(ReadWrapperTcp, NdbIsCappedAtTheStBufferAndReadsConsumeOnlyWhatIsAsked)
{
    TcpPair tcp;
    ReadWrapper rw;
    rw.init(tcp.ours, NET_PROTO_TCP, 1500);
    std::vector<uint8_t> data = pattern(5000, 3);
    ASSERT_EQ(write(tcp.theirs, data.data(), data.size()), 5000);
    // A stream may arrive in several pieces, so the exact counts below need all 5000 bytes to be
    // in first.
    ASSERT_TRUE(waitBytes(tcp.ours, 5000));

    EXPECT_EQ(rw.getCount(), 5000);
    EXPECT_EQ(rw.getNextNdbSize(), 1500);
    std::vector<uint8_t> buf(5000);
    EXPECT_EQ(rw.peekBlock(buf.data(), 10), 10);
    EXPECT_EQ(rw.getCount(), 5000);
    ASSERT_EQ(rw.getNdb(buf.data()), 1500);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1500), std::vector<uint8_t>(data.begin(), data.begin() + 1500));
    rw.removeBlock(500);
    EXPECT_EQ(rw.getCount(), 3000);
    ASSERT_EQ(rw.peekBlock(buf.data(), 9999), 3000);   // at most what is there
    // 1500 bytes went with getNdb and 500 with removeBlock, so the next byte is number 2000 and
    // 3000 remain.
    EXPECT_EQ(buf[0], data[2000]);
    rw.removeBlock(9999);
    EXPECT_EQ(rw.getCount(), 0);
    EXPECT_EQ(rw.peekBlock(buf.data(), 10), 0);
    EXPECT_EQ(rw.getNdb(buf.data()), 0);
}

TEST(ReadWrapper, NoSocketOrOtherProtocolReadsNothing)
{
    ReadWrapper none;
    uint8_t buf[8];
    EXPECT_EQ(none.getCount(), 0);
    EXPECT_EQ(none.getNextNdbSize(), 0);
    EXPECT_EQ(none.peekBlock(buf, 8), 0);
    none.removeBlock(8);

    TcpPair tcp;
    ASSERT_EQ(write(tcp.theirs, "abc", 3), 3);
    ASSERT_TRUE(waitBytes(tcp.ours, 3));
    ReadWrapper other;
    // Three bytes are waiting on this socket, so the zeros below come from the protocol value and
    // not from a lack of data.
    other.init(tcp.ours, 1, 100);
    EXPECT_EQ(other.getCount(), 0);
    EXPECT_EQ(other.getNdb(buf), 0);
}
