/*
 * Checks how IcmpWrapper builds echo messages, stores replies in its table of datagram slots and
 * counts what fits a caller's buffer. Most of the tests fill the slots by hand or through store(),
 * so they need no network. The last test sends a real echo and polls receiveAll() until the reply
 * lands in a slot. A slot with length 0 is free, and getNonEmptyIndex(), the byte count and the
 * age check all go by that.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/PathRoot.h"
#include "core/Utils.h"
#include "hostsvc/IcmpWrapper.h"
#include "tests/support/PingSocketRun.h"
#include "tests/support/TempRoot.h"

TEST(IcmpWrapper, HeaderChecksum)
{
    const uint8_t header[20] = {0x45, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01,
                                0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02};
    // The words add up to 0xD920 without a carry, and the complement of that is 0x26DF.
    EXPECT_EQ(IcmpWrapper::calcChecksum(header, 20), 0x26DF);
    const uint8_t odd[3] = {0x01, 0x02, 0x03};   // 0x0102 + 0x0300 = 0x0402
    // The complement is computed as an int, so the cast cuts it back to 16 bits, 0xFBFD.
    EXPECT_EQ(IcmpWrapper::calcChecksum(odd, 3), (uint16_t)~0x0402);
}

TEST(IcmpWrapper, MessageIsHeaderPlusPayload)
{
    std::vector<uint8_t> data = {0xAB, 0xCD, 0x00, 0x09};
    for (int i = 0; i < 32; i++) {
        data.push_back((uint8_t)(0x40 + i));
    }
    // The length counts identifier and sequence number but not type, code and checksum, so 36
    // bytes give 40. Below 4 the message is still a full 8-byte header, with zeros for what is
    // missing.
    struct Case {
        uint16_t length;
        int size;
    } cases[] = {{4, 8}, {36, 40}, {2, 8}, {0, 8}};
    for (const Case& c : cases) {
        IcmpWrapper w;
        ASSERT_EQ(w.buildMessage(8, 0, c.length, data.data()), c.size) << c.length;
        const uint8_t* m = w.message();
        EXPECT_EQ(m[0], 8);
        EXPECT_EQ(m[1], 0);
        EXPECT_EQ(Utils::getWord(m + 2), 0);   // the socket completes the checksum
        EXPECT_EQ(Utils::getWord(m + 4), c.length >= 2 ? 0xABCD : 0);
        EXPECT_EQ(Utils::getWord(m + 6), c.length >= 4 ? 9 : 0);
        EXPECT_EQ(memcmp(m + 8, data.data() + 4, (size_t)(c.size - 8)), 0);
    }
}

TEST(IcmpWrapper, LongReplyIsStoredCutWithFullLengths)
{
    IcmpWrapper w;
    // The stored IP header takes its destination from this global, which goes back to 0 so that
    // later tests do not see it.
    localIpAddress = 0x0A000002;
    std::vector<uint8_t> reply(1000, 0x5A);
    reply[4] = 0x12;
    reply[5] = 0x34;
    w.store(0x0A000001, reply.data(), (int)reply.size());
    localIpAddress = 0;

    const IcmpDgram& d = w.dgram[0];
    // 48 bytes stand before the ICMP message, so 462 of the 1000 reply bytes fit into 510. The
    // length fields still tell the full size: 20 + 1000 = 1020.
    ASSERT_EQ(d.length, 510);
    EXPECT_EQ(Utils::getWord(d.data + IcmpStored::kTotalLength), 1020);
    EXPECT_EQ(Utils::getWord(d.data + IcmpStored::kLength), 1000);
    EXPECT_EQ(d.data[0], 0x45);
    EXPECT_EQ(d.data[IcmpStored::kTtl], 128);
    EXPECT_EQ(d.data[IcmpStored::kProtocol], 1);
    EXPECT_EQ(Utils::getDword(d.data + IcmpStored::kSource), 0x0A000001u);
    EXPECT_EQ(Utils::getDword(d.data + IcmpStored::kDest), 0x0A000002u);
    EXPECT_EQ(Utils::getDword(d.data + IcmpStored::kTail), 128u);
    EXPECT_EQ(IcmpWrapper::calcChecksum(d.data, 20), 0);   // a valid header sums to zero
    EXPECT_EQ(Utils::getWord(d.data + IcmpStored::kIdentifier), 0);   // the last identifier sent (none yet)
    EXPECT_EQ(d.data[48], 0x5A);
    EXPECT_EQ(d.data[509], 0x5A);
    EXPECT_EQ(d.data[510], 0);
    EXPECT_EQ(w.calcDataByteCount(), 510);
}

TEST(IcmpWrapper, HowManyDatagramsFit)
{
    struct Case {
        std::vector<int> lengths;
        int buffer;
        // The expected counts follow from 2 extra bytes per datagram and 2 more at the end: two of
        // 200 need 202 + 202 + 2 = 406, and one of 510 needs 514.
        int fit;
    } cases[] = {
        {{300, 300}, 512, 1},
        {{200, 200}, 512, 2},
        {{200, 200}, 405, 1},
        {{200, 200}, 406, 2},
        {{}, 512, 0},
        {{510}, 512, 0},
        {{508}, 512, 1},
    };
    for (const Case& c : cases) {
        IcmpWrapper w;
        for (size_t i = 0; i < c.lengths.size(); i++) {
            w.dgram[i * 3].length = (uint16_t)c.lengths[i];   // gaps between slots do not matter
        }
        EXPECT_EQ(w.calcHowManyDatagramsFitIntoBuffer(c.buffer), c.fit) << c.buffer;
    }
}

TEST(IcmpWrapper, OldRepliesGoAndFullTableDropsTheOldest)
{
    IcmpWrapper w;
    uint8_t msg[8] = {0, 0, 0, 0, 0, 1, 0, 1};
    w.store(1, msg, 8);
    w.store(2, msg, 8);
    uint32_t now = Utils::getCurrentMs();
    // An age of 10000 ms is enough to be dropped, while the second reply still has 100 ms left.
    w.dgram[0].time = now - 10000;
    w.dgram[1].time = now - 9900;
    w.receiveAll();   // no socket: only the age check
    EXPECT_EQ(w.dgram[0].length, 0);
    EXPECT_NE(w.dgram[1].length, 0);

    for (int i = 0; i < IcmpWrapper::kSlots; i++) {
        w.store(100 + (uint32_t)i, msg, 8);
    }
    // Slot 1 (oldest) was refilled by the second store; every slot is now in use.
    for (int i = 0; i < IcmpWrapper::kSlots; i++) {
        w.dgram[i].time = now + (uint32_t)i;
    }
    // Now slot 7 alone is older than the rest, so the next store must pick it.
    w.dgram[7].time = now - 5;
    w.store(999, msg, 8);
    EXPECT_EQ(Utils::getDword(w.dgram[7].data + IcmpStored::kSource), 999u);
    EXPECT_EQ(w.getNonEmptyIndex(), 0);

    w.closeAndClean();
    EXPECT_EQ(w.getNonEmptyIndex(), -1);
    EXPECT_EQ(w.calcDataByteCount(), 0);
}

// A real echo over the kernel's ping socket to 127.0.0.1.
TEST(IcmpWrapper, EchoToLoopback)
{
    QV_RUN_WHERE_PING_SOCKETS_ARE_ALLOWED();
    TempRoot root;
    // The range "1 0" holds no group, so nobody may open a ping socket; send() has to widen it to
    // group 0 first.
    root.writeFile("/proc/sys/net/ipv4/ping_group_range", "1\t0\n");
    IcmpWrapper w;
    std::vector<uint8_t> data = {0x12, 0x34, 0x00, 0x07};   // id, sequence
    for (int i = 0; i < 32; i++) {
        data.push_back((uint8_t)i);
    }
    uint8_t res = w.send(0x7F000001, 8, 0, (uint16_t)data.size(), data.data());
    EXPECT_EQ(root.readFile("/proc/sys/net/ipv4/ping_group_range"), "0 0\n");
    ASSERT_EQ(res, 0);
    // Receiving is polled for about a second at most, and ends early once a reply is stored.
    for (int i = 0; i < 500 && w.getNonEmptyIndex() < 0; i++) {
        w.receiveAll();
        Utils::sleepMs(2);
    }
    int index = w.getNonEmptyIndex();
    ASSERT_GE(index, 0);
    const IcmpDgram& d = w.dgram[index];
    ASSERT_EQ(d.length, 48 + 8 + 32);
    EXPECT_EQ(Utils::getDword(d.data + IcmpStored::kSource), 0x7F000001u);
    EXPECT_EQ(d.data[48], 0);   // echo reply
    // The kernel puts its own identifier into messages of a ping socket, so the stored reply must
    // carry the one the caller sent.
    EXPECT_EQ(Utils::getWord(d.data + IcmpStored::kIdentifier), 0x1234);
    EXPECT_EQ(Utils::getWord(d.data + 54), 7);
    EXPECT_EQ(memcmp(d.data + 56, data.data() + 4, 32), 0);
}
