#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/CommandLineFlags.h"
#include "core/TcpSectorBridge.h"
#include "tests/support/TempRoot.h"

namespace {

using namespace tcpbridge;

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    }
    return v;
}

// A command as the client side sends it: header, then for a write the data
// and its checksum.
std::vector<uint8_t> command(uint8_t first, bool readNotWrite, uint8_t sectors, const std::vector<uint8_t>& data,
                             int checksumDelta = 0)
{
    std::vector<uint8_t> m(kHeaderSize, 0);
    for (int i = 0; i < kHeaderCommandBytes; i++) {
        m[i] = (uint8_t)(first + i);
    }
    m[kHeaderReadNotWrite] = readNotWrite ? 1 : 0;
    m[kHeaderSectorCount] = sectors;
    if (!readNotWrite) {
        uint16_t sum = (uint16_t)(sockCalcChecksum(data.data(), (int)data.size()) + checksumDelta);
        m.resize(kHeaderSize + data.size() + 2);
        if (!data.empty()) {
            memcpy(m.data() + kHeaderSize, data.data(), data.size());
        }
        memcpy(m.data() + kHeaderSize + data.size(), &sum, 2);   // machine byte order
    }
    return m;
}

// A plain loopback client of our own, for the cases where a client goes away.
int rawConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The server side listens on an ephemeral port; clients connect on 127.0.0.1.
class TcpSectorBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { flags.logLevel = LOG_DEBUG; }
    void TearDown() override
    {
        sockCloseAll();
        if (server.joinable()) {
            server.join();
        }
        flags.logLevel = LOG_ERROR;
    }

    // Starts accepting on a thread; returns the port once it listens.
    int startServer()
    {
        serverSocket_setParams(0);
        server = std::thread([this] { accepted = serverSocket_createConnection(); });
        for (int i = 0; i < 5000 && serverSocket_boundPort() == 0; i++) {
            usleep(1000);
        }
        return serverSocket_boundPort();
    }
    void waitForClient()
    {
        server.join();
        ASSERT_TRUE(accepted);
    }
    // Polls gotCmd as a caller would, until a command is there.
    bool nextCommand()
    {
        for (int i = 0; i < 5000; i++) {
            if (gotCmd()) {
                return true;
            }
            usleep(1000);
        }
        return false;
    }
    std::string log() const { return root.exists("/var/log/qv.log") ? root.readFile("/var/log/qv.log") : ""; }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    TempRoot root;
    std::thread server;
    bool accepted = false;
};

TEST_F(TcpSectorBridgeTest, WriteAndReadCommandsCrossTheLink)
{
    int port = startServer();
    ASSERT_NE(0, port);
    clientSocket_setParams("127.0.0.1", port);
    ASSERT_TRUE(clientSocket_createConnection());
    EXPECT_TRUE(clientSocket_createConnection());   // an existing link is kept
    waitForClient();

    // A write of 255 sectors, the most a header can carry.
    std::vector<uint8_t> data = pattern(255 * kSectorSize, 3);
    std::vector<uint8_t> m = command(0x0A, false, 255, data);
    int written = 0;
    std::thread sender([&] { written = clientSocket_write(m.data(), (int)m.size()); });   // more than a socket buffer
    bool got = nextCommand();
    sender.join();
    ASSERT_TRUE(got);
    ASSERT_EQ((int)m.size(), written);
    EXPECT_EQ(0, memcmp(m.data(), sockLastHeader(), kHeaderSize));
    EXPECT_FALSE(sockReadNotWrite());
    ASSERT_EQ(255 * kSectorSize, sockByteCount());
    EXPECT_EQ(0, memcmp(data.data(), sockData(), data.size()));
    EXPECT_TRUE(logged("gotCmd - got header (16 bytes)[0a 0b 0c 0d 0e 0f], sockByteCount: 130560, sockReadNotWrite: 0"));

    // A read: the header alone, then the server answers with the sectors.
    m = command(0x08, true, 3, {});
    ASSERT_EQ(kHeaderSize, clientSocket_write(m.data(), (int)m.size()));
    ASSERT_TRUE(nextCommand());
    EXPECT_TRUE(sockReadNotWrite());
    EXPECT_EQ(3 * kSectorSize, sockByteCount());
    std::vector<uint8_t> reply = pattern(3 * kSectorSize, 9);
    EXPECT_EQ((int)reply.size(), serverSocket_write(reply.data(), (int)reply.size()));
    std::vector<uint8_t> in(reply.size());
    EXPECT_EQ((int)in.size(), clientSocket_read(in.data(), (int)in.size()));
    EXPECT_EQ(reply, in);

    // Damaged data is no command; the good one after it is.
    data = pattern(2 * kSectorSize, 5);
    m = command(0x20, false, 2, data, 1);
    std::vector<uint8_t> next = command(0x30, true, 1, {});
    m.insert(m.end(), next.begin(), next.end());
    ASSERT_EQ((int)m.size(), clientSocket_write(m.data(), (int)m.size()));
    ASSERT_TRUE(nextCommand());
    EXPECT_EQ(0x30, sockLastHeader()[0]);
    EXPECT_TRUE(logged("gotCmd - checksum fail -- "));
}

TEST_F(TcpSectorBridgeTest, ServerTakesTheNextClientWhenOneLeaves)
{
    int port = startServer();
    ASSERT_NE(0, port);
    int first = rawConnect(port);
    ASSERT_GE(first, 0);
    waitForClient();
    // The first client leaves halfway through a write's data.
    std::vector<uint8_t> m = command(0x0A, false, 1, pattern(kSectorSize, 1));
    ASSERT_EQ(100, write(first, m.data(), 100));
    close(first);
    EXPECT_FALSE(gotCmd());

    int second = rawConnect(port);   // waits in the backlog until gotCmd accepts it
    ASSERT_GE(second, 0);
    m = command(0x40, true, 0, {});
    ASSERT_EQ(kHeaderSize, write(second, m.data(), m.size()));
    ASSERT_TRUE(nextCommand());
    EXPECT_EQ(0x40, sockLastHeader()[0]);
    EXPECT_TRUE(logged("sockRead: closing socked\n"));
    close(second);
}

// python3 as an independent client: it packs the header and computes the
// checksum itself (16-bit words in the machine's byte order).
TEST_F(TcpSectorBridgeTest, ChecksumAgreesWithAnIndependentClient)
{
    int port = startServer();
    ASSERT_NE(0, port);
    std::string script = root.at("/tmp/client.py");
    root.writeFile("/tmp/client.py",
                   "import socket, struct, sys\n"
                   "data = bytes((i * 13 + (i >> 9)) & 255 for i in range(4 * 512))\n"
                   "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                   "words = struct.unpack('=%dH' % (len(data) // 2), data)\n"
                   "header = bytes([0x0A, 1, 2, 3, 4, 5] + [0] * 8 + [0, 4])\n"
                   "s.sendall(header + data + struct.pack('=H', sum(words) & 0xFFFF))\n"
                   "got = b''\n"
                   "while len(got) < 512:\n"
                   "    chunk = s.recv(512 - len(got))\n"
                   "    if not chunk: break\n"
                   "    got += chunk\n"
                   "print(got.hex())\n");
    FILE* peer = popen(("python3 " + script + " " + std::to_string(port)).c_str(), "r");
    ASSERT_NE(nullptr, peer);
    waitForClient();
    ASSERT_TRUE(nextCommand());
    ASSERT_EQ(4 * kSectorSize, sockByteCount());
    for (int i = 0; i < 4 * kSectorSize; i++) {
        ASSERT_EQ((uint8_t)((i * 13 + (i >> 9)) & 255), sockData()[i]) << i;
    }
    std::vector<uint8_t> reply = pattern(kSectorSize, 77);
    EXPECT_EQ(kSectorSize, serverSocket_write(reply.data(), kSectorSize));
    char line[2048] = {0};
    ASSERT_NE(nullptr, fgets(line, sizeof(line), peer));
    pclose(peer);
    std::string hex;
    char two[3];
    for (uint8_t b : reply) {
        snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    EXPECT_EQ(hex + "\n", std::string(line));
}

TEST_F(TcpSectorBridgeTest, ClientFailuresAreReported)
{
    // A port bound here but never listened on: connecting is refused, and no other
    // process can take it while the test holds it.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(probe, (struct sockaddr*)&addr, sizeof(addr)));
    socklen_t len = sizeof(addr);
    getsockname(probe, (struct sockaddr*)&addr, &len);
    int closedPort = ntohs(addr.sin_port);

    struct Case {
        std::string address;
        const char* log;
    };
    const Case cases[] = {
        {"not-an-address", "Error: inet_pton failed\n"},
        {"::1", "Error: inet_pton failed\n"},
        {"127.0.0.1", "Error: Socket connect failed\n"},
        {std::string(200, '1'), "Error: inet_pton failed\n"},   // cut to 127 characters
    };
    for (const Case& c : cases) {
        clientSocket_setParams(c.address.c_str(), closedPort);
        EXPECT_FALSE(clientSocket_createConnection()) << c.address;
        EXPECT_TRUE(logged(c.log)) << c.address;
    }
    uint8_t byte = 0;
    EXPECT_EQ(-1, clientSocket_write(&byte, 1));
    EXPECT_EQ(-1, clientSocket_read(&byte, 1));
    EXPECT_TRUE(logged("clientSocket_write: Failed to create connection to server!\n"));
    EXPECT_TRUE(logged("clientSocket_read: Failed to create connection to server!\n"));
    close(probe);
}

}   // namespace
