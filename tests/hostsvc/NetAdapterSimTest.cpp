// Module 4 behind the real core dispatch, the core's AcsiDataTrans and the
// simulated Ruvo, with loopback peers as the far end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/Utils.h"
#include "hostsvc/NetAdapter.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/hostsvc/NetTestSupport.h"
#include "tests/support/PingSocketRun.h"
#include "tests/support/TempRoot.h"

using namespace nettest;

namespace {

const int kId = 1;

// The update-info answer, field by field.
struct Info {
    // One entry per connection slot, indexed by handle minus NET_HANDLE_BASE. The answer stores
    // each field as its own array of 32, not as 32 records.
    uint32_t bytes[32];
    uint8_t status[32];
    uint16_t localPort[32];
    uint32_t remoteIp[32];
    uint16_t remotePort[32];
    uint32_t icmpBytes;
    size_t size;
};

// The arrays follow each other without gaps: 32 dwords end at 128, 32 status bytes at 160, 32
// words at 224, 32 dwords at 352, 32 words at 416. The ICMP dword then ends at 420, which is why
// shorter answers are not parsed. For those the result is all zeros apart from size.
Info parseInfo(const std::vector<uint8_t>& d)
{
    Info info{};
    info.size = d.size();
    if (d.size() < 420) {
        return info;
    }
    const uint8_t* p = d.data();
    for (int i = 0; i < 32; i++) {
        info.bytes[i] = Utils::getDword(p + 4 * i);
        info.status[i] = p[128 + i];
        info.localPort[i] = Utils::getWord(p + 160 + 2 * i);
        info.remoteIp[i] = Utils::getDword(p + 224 + 4 * i);
        info.remotePort[i] = Utils::getWord(p + 352 + 2 * i);
    }
    info.icmpBytes = Utils::getDword(p + 416);
    return info;
}

// Builds the 512-byte sector that both open commands read in their data phase. A remote host and
// port of 0 make a TCP open listen instead of connect, and with a local port of 0 such a listener
// still gets a real port, which the update-info answer reports.
std::vector<uint8_t> openBlock(uint32_t ip, uint16_t port, uint16_t bufferSize, uint16_t localPort)
{
    std::vector<uint8_t> b(512, 0);
    Utils::storeDword(&b[NetOpenBlock::kRemoteHost], ip);
    Utils::storeWord(&b[NetOpenBlock::kRemotePort], port);
    Utils::storeWord(&b[NetOpenBlock::kBufferSize], bufferSize);
    Utils::storeWord(&b[NetOpenBlock::kLocalPort], localPort);
    return b;
}

// Pads with zeros as the module's answers are padded: 3 bytes become 16, 1500 become 1504, and 0
// or 16 stay as they are.
std::vector<uint8_t> padded16(std::vector<uint8_t> v)
{
    v.resize((v.size() + 15) / 16 * 16, 0);
    return v;
}

// Byte count of the transfer command recorded with the reply. Tests use it to check the size of
// the data phase, which can exceed the payload.
uint32_t xferCount(const StResult& r)
{
    return Utils::get24bits(r.xfer + TransferCommand::kCount);
}

// Runs each test through the whole command path: StClient sends a tagged command, the core
// dispatches it to the plugged module, and the module answers through the core's own data transfer
// object. The helpers build command bytes and decode answers. They check with EXPECT, so a failed
// helper marks the test as failed but still returns a value to it.
class NetAdapterThroughCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The module needs its data transfer object before it can answer, so this and the plugging
        // are done before the core starts taking commands.
        net.setAcsiDataTrans(runner.core().getDataTrans());
        runner.core().plugModule(MODULE_NET_ADAPTER, &net);
        ASSERT_TRUE(runner.start());
    }

    void TearDown() override
    {
        // Stop first, so that the findings are read once the core is no longer driving the chips.
        // The check runs for every test of the fixture: a malformed transfer fails a test even if
        // its status and data were right.
        runner.stop();
        EXPECT_TRUE(SimChips::get().findings().empty());
    }

    StResult call(uint8_t function, std::vector<uint8_t> params = {}, const std::vector<uint8_t>& out = {})
    {
        // Parameters reach up to CDB byte 11.
        params.resize(std::max<size_t>(params.size(), 7), 0);
        StResult r = st.send(StClient::tagged(kId, MODULE_NET_ADAPTER, function, params), out);
        EXPECT_FALSE(r.timedOut) << "function " << (int)function;
        return r;
    }

    // The status byte carries either the new handle or an error code, so callers compare it with
    // NET_HANDLE_BASE or with a NET_E value.
    uint8_t open(uint8_t function, uint32_t ip, uint16_t port, uint16_t bufferSize = 2048, uint16_t localPort = 0)
    {
        return call(function, {}, openBlock(ip, port, bufferSize, localPort)).status;
    }

    // Close takes the handle as the first word of a 512-byte data phase, unlike the send and read
    // commands, which take it as a parameter byte. The helper's name hides the POSIX close inside
    // the fixture, so tests write ::close for their own sockets.
    uint8_t close(uint8_t function, int handle)
    {
        std::vector<uint8_t> b(512, 0);
        Utils::storeWord(&b[0], (uint16_t)handle);
        return call(function, {}, b).status;
    }

    Info info()
    {
        StResult r = call(NET_CMD_CN_UPDATE_INFO);
        EXPECT_EQ(r.status, NET_OK);
        return parseInfo(r.dataIn);
    }

    // Polls update info (as the ST driver does) until the condition holds.
    bool waitInfo(const std::function<bool(const Info&)>& done, Info* last = nullptr)
    {
        // Gives up after 500 rounds with 10 ms pauses, so after at least 5 seconds. With last set,
        // the caller gets the newest answer even when the wait fails.
        for (int i = 0; i < 500; i++) {
            Info in = info();
            if (last) {
                *last = in;
            }
            if (done(in)) {
                return true;
            }
            Utils::sleepMs(10);
        }
        return false;
    }

    // Waits for at least n bytes, as TCP may deliver one write in several pieces. The count covers
    // everything unread in the slot, including bytes left from earlier writes.
    bool waitBytesFor(int handle, uint32_t n)
    {
        int slot = handle - NET_HANDLE_BASE;
        return waitInfo([&](const Info& in) { return in.bytes[slot] >= n; });
    }

    // Parameters are the handle, the length with its high byte first, the odd flag and the odd
    // byte. Both odd fields are 0 here, so all the data travel in the data phase.
    uint8_t send(uint8_t function, int handle, const std::vector<uint8_t>& data, StResult* result = nullptr)
    {
        uint8_t n[2];
        Utils::storeWord(n, (uint16_t)data.size());
        StResult r = call(function, {(uint8_t)handle, n[0], n[1], 0, 0}, data);
        if (result) {
            *result = r;
        }
        return r.status;
    }

    // The used count refers to the previous answer: the module drops that many bytes first, then
    // returns what is waiting without removing it. The answer starts with a count byte, so {5,
    // '1', '2', '3', '4', '5', ...} yields "12345" and the padding is cut off.
    std::vector<uint8_t> getChars(int handle, uint8_t used, uint8_t* status = nullptr)
    {
        StResult r = call(NET_CMD_CNGET_CHAR, {(uint8_t)handle, 0, 0, 0, used});
        if (status) {
            *status = r.status;
        }
        if (r.dataIn.empty()) {
            return {};
        }
        int n = r.dataIn[0];
        return std::vector<uint8_t>(r.dataIn.begin() + 1, r.dataIn.begin() + 1 + n);
    }

    // bufferSize has to cover the text plus its terminating zero. The delimiter is taken from the
    // stream but is not part of the answer.
    StResult getString(int handle, uint16_t bufferSize, uint8_t delimiter)
    {
        return call(NET_CMD_CNGETS, {(uint8_t)handle, (uint8_t)(bufferSize >> 8), (uint8_t)bufferSize, delimiter, 0});
    }

    // All or nothing: the module returns exactly size bytes, or NET_E_NO_DATA and leaves what is
    // waiting in place.
    StResult getBlock(int handle, uint16_t size)
    {
        return call(NET_CMD_CNGET_BLOCK, {(uint8_t)handle, (uint8_t)(size >> 8), (uint8_t)size, 0, 0});
    }

    // A TCP connection from the module to a listener of the test: returns the handle,
    // the test's end in *peer.
    int connectToTestListener(int* peer, uint16_t bufferSize = 2048)
    {
        int listener = boundSocket(SOCK_STREAM);
        int handle = open(NET_CMD_TCP_OPEN, kLoopback, portOf(listener), bufferSize);
        // Expects slot 0, so this helper has to make the first connection of a test.
        EXPECT_EQ(handle, NET_HANDLE_BASE);
        EXPECT_TRUE(waitReadable(listener));
        *peer = accept(listener, nullptr, nullptr);
        ::close(listener);
        int slot = handle - NET_HANDLE_BASE;
        // An open can return its handle while the connection is still being made, so wait until
        // the slot reports it as established before the test goes on.
        EXPECT_TRUE(waitInfo([&](const Info& in) { return in.status[slot] == TESTABLISH; }));
        return handle;
    }

    // Members are destroyed in reverse order: the client and the runner go before the module
    // plugged into the runner's core, and the temporary root goes last.
    TempRoot root;
    NetAdapter net;
    CoreLoopRunner runner;
    StClient st;
};

}  // namespace

TEST_F(NetAdapterThroughCore, IdentifyReportsModuleAndLocalAddress)
{
    StResult r = call(NET_CMD_IDENTIFY);
    ASSERT_EQ(r.status, NET_OK);
    ASSERT_EQ(r.dataIn.size(), 48u);
    EXPECT_STREQ((const char*)r.dataIn.data(), "Quorvane network module");
    // Layout of the 48 bytes: the 23-character name and its zero fill 0 to 23, eight zero bytes
    // follow, then a word at 32, the address at 34 to 37 and ten zero bytes.
    EXPECT_EQ(std::vector<uint8_t>(r.dataIn.begin() + 24, r.dataIn.begin() + 32), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(Utils::getWord(&r.dataIn[32]), 0x0100);

    IfaceAddresses addrs;
    Utils::getIpAdds(addrs, nullptr);
    uint8_t expect[4] = {0, 0, 0, 0};
    // IfaceAddresses holds two entries of five bytes, a flag and then four address bytes. The
    // first entry that is set wins, and with neither set the module reports 0.0.0.0.
    if (addrs.bytes[0]) {
        memcpy(expect, &addrs.bytes[1], 4);
    } else if (addrs.bytes[5]) {
        memcpy(expect, &addrs.bytes[6], 4);
    }
    EXPECT_EQ(memcmp(&r.dataIn[34], expect, 4), 0);
    EXPECT_EQ(localIpAddress, Utils::getDword(expect));
    EXPECT_EQ(std::vector<uint8_t>(r.dataIn.begin() + 38, r.dataIn.end()), std::vector<uint8_t>(10, 0));
}

TEST_F(NetAdapterThroughCore, UpdateInfoWithoutConnectionsIsAllZero)
{
    StResult r = call(NET_CMD_CN_UPDATE_INFO);
    EXPECT_EQ(r.status, NET_OK);
    // 420 bytes of fields, padded to the next multiple of 16.
    EXPECT_EQ(r.dataIn, std::vector<uint8_t>(432, 0));
}

TEST_F(NetAdapterThroughCore, TcpConversationWithPythonPeer)
{
    PythonPeer peer(kTcpEchoScript);
    ASSERT_NE(peer.port, 0);
    int handle = open(NET_CMD_TCP_OPEN, kLoopback, peer.port);
    ASSERT_EQ(handle, NET_HANDLE_BASE);
    Info in;
    ASSERT_TRUE(waitInfo([](const Info& i) { return i.status[0] == TESTABLISH; }, &in));
    EXPECT_EQ(in.remoteIp[0], kLoopback);
    EXPECT_EQ(in.remotePort[0], peer.port);
    EXPECT_NE(in.localPort[0], 0);

    EXPECT_EQ(send(NET_CMD_TCP_SEND, handle, bytes("hello\nworld")), NET_OK);
    // The upper-cased echo, 11 bytes, shows that the data went out to the peer and came back.
    ASSERT_TRUE(waitBytesFor(handle, 11));

    StResult line = getString(handle, 80, '\n');
    EXPECT_EQ(line.status, NET_OK);
    EXPECT_EQ(line.dataIn, padded16(bytes(std::string("HELLO") + '\0')));
    // The string read took "HELLO" and the newline, 6 of 11 bytes. A used count of 0 drops
    // nothing, so "WORLD" is still waiting after this call.
    EXPECT_EQ(getChars(handle, 0), bytes("WORLD"));
    uint8_t status = 0xAA;
    EXPECT_EQ(getChars(handle, 5, &status), std::vector<uint8_t>());   // the 5 used bytes are gone
    EXPECT_EQ(status, NET_OK);

    EXPECT_EQ(close(NET_CMD_TCP_CLOSE, handle), NET_OK);
    EXPECT_EQ(info().status[0], TCLOSED);
    EXPECT_EQ(close(NET_CMD_TCP_CLOSE, handle), NET_OK);   // a second close is harmless
}

TEST_F(NetAdapterThroughCore, SendRoundsTheDataPhaseAndTakesTheOddByteFromTheCommand)
{
    int peer = -1;
    int handle = connectToTestListener(&peer);

    std::vector<uint8_t> data(700);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(i * 7);
    }
    StResult r;
    EXPECT_EQ(send(NET_CMD_TCP_SEND, handle, data, &r), NET_OK);
    EXPECT_EQ(r.xfer[TransferCommand::kCommand], DATA_CMD_RECV_FROM_ST);
    // 700 bytes need two sectors of 512, so the data phase is 1024 bytes long. The peer must still
    // get 700, without the padding.
    EXPECT_EQ(xferCount(r), 1024u);
    EXPECT_EQ(readAll(peer, 700), data);

    // Odd flag: the first byte travels in the command, the rest in the data phase.
    r = call(NET_CMD_TCP_SEND, {(uint8_t)handle, 0, 5, 1, 'A'}, bytes("BCDE"));
    EXPECT_EQ(r.status, NET_OK);
    // The length of 5 includes the byte in the command, so four bytes remain for the data phase,
    // which is still a full sector.
    EXPECT_EQ(xferCount(r), 512u);
    EXPECT_EQ(readAll(peer, 5), bytes("ABCDE"));
    ::close(peer);
}

TEST_F(NetAdapterThroughCore, RefusedSendsHaveNoDataPhase)
{
    // Nothing has to answer on port 9: a UDP open needs no handshake, and the sends below are
    // refused before a datagram goes out.
    int udp = open(NET_CMD_UDP_OPEN, kLoopback, 9);
    ASSERT_EQ(udp, NET_HANDLE_BASE);
    struct Case {
        uint8_t function;
        int handle;
        uint8_t status;
    } cases[] = {
        {NET_CMD_TCP_SEND, udp, NET_E_CLOSED},                       // protocol mismatch
        {NET_CMD_TCP_SEND, NET_HANDLE_BASE + 1, NET_E_CLOSED},       // closed slot
        {NET_CMD_UDP_SEND, NET_HANDLE_BASE - 1, NET_E_BAD_HANDLE},
        {NET_CMD_UDP_SEND, NET_HANDLE_BASE + 32, NET_E_BAD_HANDLE},
    };
    for (const Case& c : cases) {
        StResult r;
        EXPECT_EQ(send(c.function, c.handle, bytes("xyz"), &r), c.status) << c.handle;
        // The module has to check the handle and protocol before it asks the ST for data. A
        // refusal after the data phase would show DATA_CMD_RECV_FROM_ST here.
        EXPECT_NE(r.xfer[TransferCommand::kCommand], DATA_CMD_RECV_FROM_ST) << c.handle;
    }
}

TEST_F(NetAdapterThroughCore, BadHandlesAreRefused)
{
    // 0x4F and 0x70 sit just outside the valid handles: exactly 32 values lie between them, one
    // per slot.
    for (int handle : {0, 0x4F, 0x70, 0xFF}) {
        EXPECT_EQ(close(NET_CMD_TCP_CLOSE, handle), NET_E_BAD_HANDLE) << handle;
        for (uint8_t f : {NET_CMD_CNGET_CHAR, NET_CMD_CNGET_NDB, NET_CMD_CNGET_BLOCK, NET_CMD_CNGETS}) {
            EXPECT_EQ(call(f, {(uint8_t)handle}).status, NET_E_BAD_HANDLE) << handle << " " << (int)f;
        }
    }
}

TEST_F(NetAdapterThroughCore, StringBlockAndCharacterReads)
{
    int peer = -1;
    int handle = connectToTestListener(&peer);
    const uint8_t waiting[] = {0x41, 0x42, 0x0A, 0x43, 0x44};
    ASSERT_EQ(write(peer, waiting, sizeof(waiting)), 5);
    ASSERT_TRUE(waitBytesFor(handle, 5));

    // "AB" and its zero need three bytes, so a buffer of 2 is refused. Neither this call nor the
    // one with the missing delimiter takes data, or the read with size 3 would fail.
    EXPECT_EQ(getString(handle, 2, 0x0A).status, NET_E_STRING_TOO_LONG);
    EXPECT_EQ(getString(handle, 80, '#').status, NET_E_NO_DATA);
    StResult r = getString(handle, 3, 0x0A);
    EXPECT_EQ(r.status, NET_OK);
    EXPECT_EQ(r.dataIn, padded16({0x41, 0x42, 0x00}));
    // Three bytes of "AB\nCD" are gone, the delimiter included, which leaves "CD".
    EXPECT_EQ(info().bytes[0], 2u);

    EXPECT_EQ(getBlock(handle, 3).status, NET_E_NO_DATA);
    r = getBlock(handle, 2);
    EXPECT_EQ(r.status, NET_OK);
    EXPECT_EQ(r.dataIn, padded16({0x43, 0x44}));
    EXPECT_EQ(info().bytes[0], 0u);

    // Characters: the ST reports how many of the last answer it used.
    ASSERT_EQ(write(peer, "12345", 5), 5);
    ASSERT_TRUE(waitBytesFor(handle, 5));
    EXPECT_EQ(getChars(handle, 0), bytes("12345"));
    ASSERT_EQ(write(peer, "67", 2), 2);
    // Seven bytes, not two: the five characters already returned still count until the ST reports
    // them as used.
    ASSERT_TRUE(waitBytesFor(handle, 7));
    // Drops "123" and returns the rest of the old answer joined with the new bytes.
    EXPECT_EQ(getChars(handle, 3), bytes("4567"));

    // No data: a zero count and 32 zero bytes.
    StResult empty = call(NET_CMD_CNGET_CHAR, {(uint8_t)handle, 0, 0, 0, 4});
    EXPECT_EQ(empty.status, NET_OK);
    // One count byte and 32 data bytes make 33, padded to 48.
    EXPECT_EQ(empty.dataIn, std::vector<uint8_t>(48, 0));
    ::close(peer);
}

TEST_F(NetAdapterThroughCore, DataBlocksAreCappedAtTheStBuffer)
{
    int peer = -1;
    int handle = connectToTestListener(&peer, 1500);
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); i++) {
        // Mixing in the high byte makes neighbouring 256-byte stretches differ, so data taken from
        // an offset wrong by 256 would not match.
        data[i] = (uint8_t)(i ^ (i >> 8));
    }
    ASSERT_EQ(write(peer, data.data(), data.size()), 5000);
    ASSERT_TRUE(waitBytesFor(handle, 5000));

    // Second parameter 0 asks for the size of the next block and takes nothing. With 1 the block
    // itself is fetched and removed.
    StResult size = call(NET_CMD_CNGET_NDB, {(uint8_t)handle, 0});
    EXPECT_EQ(size.status, NET_OK);
    ASSERT_EQ(size.dataIn.size(), 16u);
    // 5000 bytes are waiting, but a block is limited to the buffer size of 1500 given at open.
    EXPECT_EQ(Utils::getDword(size.dataIn.data()), 1500u);
    EXPECT_EQ(size.dataIn[4], 3);

    StResult block = call(NET_CMD_CNGET_NDB, {(uint8_t)handle, 1});
    EXPECT_EQ(block.status, NET_OK);
    ASSERT_EQ(block.dataIn.size(), 1504u);
    EXPECT_EQ(std::vector<uint8_t>(block.dataIn.begin(), block.dataIn.begin() + 1500),
              std::vector<uint8_t>(data.begin(), data.begin() + 1500));
    EXPECT_EQ(info().bytes[0], 3500u);
    ::close(peer);
}

TEST_F(NetAdapterThroughCore, ListeningSlotAcceptsAndSeesTheRemoteCloseAfterTheData)
{
    // Remote host and port 0: the slot listens on a port the system picks, which the test reads
    // back from update info.
    int handle = open(NET_CMD_TCP_OPEN, 0, 0);
    ASSERT_EQ(handle, NET_HANDLE_BASE);
    Info in = info();
    EXPECT_EQ(in.status[0], TLISTEN);
    uint16_t port = in.localPort[0];
    ASSERT_NE(port, 0);

    int client = tcpConnect(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(waitInfo([](const Info& i) { return i.status[0] == TESTABLISH; }, &in));
    EXPECT_EQ(in.remoteIp[0], kLoopback);
    EXPECT_EQ(in.remotePort[0], portOf(client));

    ASSERT_EQ(write(client, "xy", 2), 2);
    ::close(client);
    ASSERT_TRUE(waitBytesFor(handle, 2));
    EXPECT_EQ(info().status[0], TESTABLISH);   // the data comes first
    EXPECT_EQ(getBlock(handle, 2).dataIn, padded16(bytes("xy")));
    // The slot turns to TCLOSED once the last bytes have been read, so an ST program that polls
    // the status does not lose the end of the stream.
    ASSERT_TRUE(waitInfo([](const Info& i) { return i.status[0] == TCLOSED; }));
    EXPECT_TRUE(net.connection(0).isClosed());

    // The module's own send on the accepted socket reaches a peer too.
    handle = open(NET_CMD_TCP_OPEN, 0, 0);
    // The slot freed by the remote close is handed out again, so index 0 is right for the second
    // round too.
    port = info().localPort[0];
    client = tcpConnect(port);
    ASSERT_TRUE(waitInfo([](const Info& i) { return i.status[0] == TESTABLISH; }));
    EXPECT_EQ(send(NET_CMD_TCP_SEND, handle, bytes("pong")), NET_OK);
    EXPECT_EQ(readAll(client, 4), bytes("pong"));
    ::close(client);
}

TEST_F(NetAdapterThroughCore, ConnectToAClosedPortEndsClosed)
{
    // Bound here but never listened on: refused, and no other process can take the port.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(0, ::bind(probe, (sockaddr*)&a, sizeof(a)));
    uint16_t port = portOf(probe);
    uint8_t status = open(NET_CMD_TCP_OPEN, kLoopback, port);
    // The refusal can show up in two ways: the open itself fails, or it returns a handle and the
    // slot ends as TCLOSED shortly after. Both are accepted.
    if (status != NET_E_NO_CONNECTION) {   // else refused at once
        ASSERT_EQ(status, NET_HANDLE_BASE);
        EXPECT_TRUE(waitInfo([](const Info& i) { return i.status[0] == TCLOSED; }));
        EXPECT_TRUE(net.connection(0).isClosed());
    }
    ::close(probe);
}

TEST_F(NetAdapterThroughCore, UdpDatagramsWithPythonPeer)
{
    PythonPeer peer(kUdpEchoScript);
    ASSERT_NE(peer.port, 0);
    int handle = open(NET_CMD_UDP_OPEN, kLoopback, peer.port, 1500);
    ASSERT_EQ(handle, NET_HANDLE_BASE);
    EXPECT_EQ(info().status[0], TESTABLISH);

    EXPECT_EQ(send(NET_CMD_UDP_SEND, handle, bytes("abc")), NET_OK);
    // Waiting for the first echo before sending the next datagram fixes the order in which the two
    // replies are queued.
    ASSERT_TRUE(waitBytesFor(handle, 3));
    EXPECT_EQ(send(NET_CMD_UDP_SEND, handle, bytes("12345")), NET_OK);
    ASSERT_TRUE(waitBytesFor(handle, 8));

    StResult size = call(NET_CMD_CNGET_NDB, {(uint8_t)handle, 0});
    // The count in update info is the sum of both datagrams, 8, but a block is one datagram, so
    // the size reported is 3.
    EXPECT_EQ(Utils::getDword(size.dataIn.data()), 3u);
    EXPECT_EQ(size.dataIn[4], 1);
    EXPECT_EQ(call(NET_CMD_CNGET_NDB, {(uint8_t)handle, 1}).dataIn, padded16(bytes("cba")));
    EXPECT_EQ(getChars(handle, 0), bytes("54321"));
    // Reporting all 5 characters as used removes the second datagram and leaves the slot empty.
    EXPECT_EQ(getChars(handle, 5), std::vector<uint8_t>());
    EXPECT_EQ(close(NET_CMD_UDP_CLOSE, handle), NET_OK);
}

TEST_F(NetAdapterThroughCore, ThirtyThreeOpensAndIdentifyClosesAll)
{
    for (int i = 0; i < NetAdapter::kConnections; i++) {
        // Opens take the lowest free slot, so the handles come out in sequence.
        ASSERT_EQ(open(NET_CMD_UDP_OPEN, kLoopback, 9), NET_HANDLE_BASE + i);
    }
    // TCP and UDP share one set of slots, so both kinds of open fail once all are taken.
    EXPECT_EQ(open(NET_CMD_UDP_OPEN, kLoopback, 9), NET_E_NO_CONNECTION);
    EXPECT_EQ(open(NET_CMD_TCP_OPEN, 0, 0), NET_E_NO_CONNECTION);

    Info in = info();
    EXPECT_EQ(std::count(in.status, in.status + 32, TESTABLISH), 32);
    // Identify also resets the module: it closes all connections, and the next open starts at the
    // first slot again.
    EXPECT_EQ(call(NET_CMD_IDENTIFY).status, NET_OK);
    in = info();
    EXPECT_EQ(std::count(in.status, in.status + 32, TCLOSED), 32);
    EXPECT_EQ(open(NET_CMD_TCP_OPEN, 0, 0), NET_HANDLE_BASE);
}

TEST_F(NetAdapterThroughCore, NameResolution)
{
    auto resolve = [&](const std::string& name) {
        std::vector<uint8_t> block(512, 0);
        // Copies at most one sector. A 600-character name fills the block completely and leaves no
        // terminating zero.
        memcpy(block.data(), name.data(), std::min<size_t>(name.size(), 512));
        return call(NET_CMD_RESOLVE, {}, block).status;
    };
    auto response = [&](int handle) {
        StResult r;
        for (int i = 0; i < 500; i++) {
            r = call(NET_CMD_RESOLVE_GET_RESPONSE, {(uint8_t)handle});
            // Only the pending status is retried, so any other outcome ends the loop at once.
            // After 500 rounds the last result is returned, still pending.
            if (r.status != NET_E_LOOKUP_PENDING) {
                break;
            }
            Utils::sleepMs(10);
        }
        return r;
    };
    auto addresses = [](const StResult& r) {
        std::vector<std::vector<uint8_t>> out;
        // The name occupies the first 256 bytes, byte 256 holds the number of addresses, and the
        // addresses follow from 258, four bytes each. One address ends at 262, padded to 272.
        if (r.dataIn.size() < 258) {
            return out;
        }
        for (int i = 0; i < r.dataIn[256]; i++) {
            out.emplace_back(r.dataIn.begin() + 258 + 4 * i, r.dataIn.begin() + 262 + 4 * i);
        }
        return out;
    };
    const std::vector<uint8_t> loop = {127, 0, 0, 1};

    int quad = resolve("127.0.0.1");
    ASSERT_EQ(quad, 0);
    // A dotted quad needs no lookup, so the answer must be there on the first request, without
    // polling.
    StResult r = call(NET_CMD_RESOLVE_GET_RESPONSE, {(uint8_t)quad});
    ASSERT_EQ(r.status, NET_OK);
    EXPECT_STREQ((const char*)r.dataIn.data(), "127.0.0.1");
    EXPECT_EQ(r.dataIn.size(), 272u);
    EXPECT_EQ(addresses(r), std::vector<std::vector<uint8_t>>{loop});
    EXPECT_EQ(call(NET_CMD_RESOLVE_GET_RESPONSE, {(uint8_t)quad}).status, NET_E_LOOKUP_PENDING);   // freed

    int local = resolve("localhost");
    // Lookup handles count from 0, apart from the connection handles. Fetching the previous answer
    // freed entry 0, so it is used again.
    ASSERT_EQ(local, 0);
    r = response(local);
    ASSERT_EQ(r.status, NET_OK);
    auto found = addresses(r);
    // The system may return further addresses for localhost, but the loopback address must appear
    // exactly once.
    EXPECT_EQ(std::count(found.begin(), found.end(), loop), 1);

    EXPECT_EQ(resolve(""), NET_E_BAD_NAME);
    EXPECT_EQ(resolve("..-"), NET_E_BAD_NAME);
    EXPECT_EQ(resolve(std::string(600, '.')), NET_E_BAD_NAME);   // no terminator: read within the block
    EXPECT_EQ(call(NET_CMD_RESOLVE_GET_RESPONSE, {10}).status, NET_E_BAD_HANDLE);
}

TEST_F(NetAdapterThroughCore, StoredIcmpRepliesAreFetchedAsFitsTheStBuffer)
{
    uint8_t reply[8] = {0, 0, 0x12, 0x34, 0x00, 0x2A, 0x00, 0x01};
    net.icmp().store(kLoopback, reply, 8);
    net.icmp().store(kLoopback + 1, reply, 8);
    // Each stored reply is a 48-byte header followed by the ICMP message, here 48 + 8 = 56 bytes.
    EXPECT_EQ(info().icmpBytes, 2u * 56u);

    StResult r = call(NET_CMD_ICMP_GET_DGRAMS, {1});
    ASSERT_EQ(r.status, NET_OK);
    ASSERT_EQ(r.dataIn.size(), 128u);   // 2 + 56 + 2 + 56 + 2, padded
    EXPECT_EQ(Utils::getWord(&r.dataIn[0]), 56);
    EXPECT_EQ(Utils::getDword(&r.dataIn[2 + IcmpStored::kSource]), kLoopback);
    // Compares the first four bytes only, because the store replaces the identifier in bytes 4 and
    // 5 (0x002A in this reply). The sequence number after it, at 48 + 6 = 54, stays as received.
    EXPECT_EQ(memcmp(&r.dataIn[2 + 48], reply, 4), 0);
    EXPECT_EQ(Utils::getWord(&r.dataIn[2 + IcmpStored::kIdentifier]), 0);   // the last identifier sent: none yet
    EXPECT_EQ(Utils::getWord(&r.dataIn[2 + 54]), 1);
    EXPECT_EQ(Utils::getWord(&r.dataIn[58]), 56);
    EXPECT_EQ(Utils::getDword(&r.dataIn[60 + IcmpStored::kSource]), kLoopback + 1);
    // The second record starts at 60 and ends at 116, where a zero length word closes the list.
    EXPECT_EQ(Utils::getWord(&r.dataIn[116]), 0);
    EXPECT_EQ(call(NET_CMD_ICMP_GET_DGRAMS, {1}).status, NET_E_NO_DATA);

    // Two long replies of 510 bytes: one sector holds none, two hold one.
    std::vector<uint8_t> big(1000, 0x77);
    net.icmp().store(kLoopback, big.data(), 1000);
    net.icmp().store(kLoopback, big.data(), 1000);
    r = call(NET_CMD_ICMP_GET_DGRAMS, {1});
    EXPECT_EQ(r.status, NET_OK);
    // A record of 510 bytes with its length word and the closing word needs 514 bytes, more than
    // one sector. The answer is then an empty list with NET_OK, not NET_E_NO_DATA, and the replies
    // stay stored.
    EXPECT_EQ(r.dataIn, std::vector<uint8_t>(16, 0));
    r = call(NET_CMD_ICMP_GET_DGRAMS, {2});
    // Two sectors give 1024 bytes, but two records would need 2 + 510 + 2 + 510 + 2 = 1026, so one
    // is returned: 514 bytes, padded to 528.
    ASSERT_EQ(r.dataIn.size(), 528u);
    EXPECT_EQ(Utils::getWord(&r.dataIn[0]), 510);
    EXPECT_EQ(Utils::getWord(&r.dataIn[512]), 0);
    EXPECT_EQ(info().icmpBytes, 510u);

    EXPECT_EQ(call(NET_CMD_IDENTIFY).status, NET_OK);   // also empties the ICMP store
    EXPECT_EQ(info().icmpBytes, 0u);
}

TEST_F(NetAdapterThroughCore, IcmpEchoToLoopback)
{
    QV_RUN_WHERE_PING_SOCKETS_ARE_ALLOWED();
    EXPECT_EQ(call(NET_CMD_ICMP_GET_DGRAMS, {1}).status, NET_E_NO_DATA);

    // "1 0" is an empty range, with which Linux lets no group open ping sockets. The module has to
    // write "0 0" to the file under the temporary root, as checked after the send.
    root.writeFile("/proc/sys/net/ipv4/ping_group_range", "1\t0\n");
    std::vector<uint8_t> echo = {0x00, 0x2A, 0x00, 0x01, 'p', 'i', 'n', 'g'};
    // Odd form: the data start at the second byte of the data phase.
    std::vector<uint8_t> odd = echo;
    odd.insert(odd.begin(), 0xEE);
    // Parameters are the four address bytes, ICMP type 8 (echo request) shifted left by three, and
    // the length as a word. The length of 8 leaves out the filler byte at the front of the odd
    // form.
    StResult r = call(NET_CMD_ICMP_SEND_ODD, {0x7F, 0, 0, 1, (uint8_t)(8 << 3), 0, (uint8_t)echo.size()}, odd);
    EXPECT_EQ(root.readFile("/proc/sys/net/ipv4/ping_group_range"), "0 0\n");
    EXPECT_EQ(r.xfer[TransferCommand::kCommand], DATA_CMD_RECV_FROM_ST);
    // 8 bytes plus the filler: this data phase has the exact length, whereas TCP send rounds up to
    // whole sectors.
    EXPECT_EQ(xferCount(r), echo.size() + 1);
    ASSERT_EQ(r.status, NET_OK);

    Info in;
    ASSERT_TRUE(waitInfo([](const Info& i) { return i.icmpBytes > 0; }, &in));
    // A 48-byte header and 12 bytes of ICMP: type, code and checksum take 4, identifier and
    // sequence 4, "ping" 4.
    EXPECT_EQ(in.icmpBytes, 48u + 12u);
    r = call(NET_CMD_ICMP_GET_DGRAMS, {1});
    ASSERT_EQ(r.status, NET_OK);
    ASSERT_GE(r.dataIn.size(), 2u + 60u + 2u);
    EXPECT_EQ(Utils::getWord(&r.dataIn[0]), 60);
    const uint8_t* d = &r.dataIn[2];
    EXPECT_EQ(Utils::getDword(d + IcmpStored::kSource), kLoopback);
    EXPECT_EQ(d[48], 0);   // echo reply
    // Linux puts its own identifier into echo requests sent on a ping socket, so the module has to
    // restore the one the ST sent for the ST to recognise its reply.
    EXPECT_EQ(Utils::getWord(d + IcmpStored::kIdentifier), 0x2A);
    EXPECT_EQ(memcmp(d + 56, "ping", 4), 0);
    EXPECT_EQ(Utils::getWord(&r.dataIn[62]), 0);
    EXPECT_EQ(info().icmpBytes, 0u);
}
