#include <gtest/gtest.h>

#include "hostsvc/NetConnection.h"
#include "tests/hostsvc/NetTestSupport.h"

using namespace nettest;

// Once a slot is closed its descriptor number belongs to whoever opens a file
// next (the log, a web client); reads on the closed slot must not reach it.
TEST(NetConnection, ClosedSlotReadsNoReusedDescriptor)
{
    int listener = boundSocket(SOCK_STREAM);
    NetConnection nc;
    nc.fd = tcpConnect(portOf(listener));
    int server = accept(listener, nullptr, nullptr);
    nc.protocol = NET_PROTO_TCP;
    nc.rw.init(nc.fd, NET_PROTO_TCP, 2048);
    int number = nc.fd;
    int writer = tcpConnect(portOf(listener));
    int other = accept(listener, nullptr, nullptr);
    ASSERT_FALSE(nc.isClosed());
    nc.closeIt();
    EXPECT_TRUE(nc.isClosed());
    EXPECT_EQ(nc.status, TCLOSED);
    close(server);

    ASSERT_EQ(dup2(other, number), number);
    close(other);
    ASSERT_EQ(write(writer, "secret", 6), 6);
    ASSERT_TRUE(waitBytes(number, 6));

    uint8_t buf[16];
    EXPECT_EQ(nc.rw.getCount(), 0);
    EXPECT_EQ(nc.rw.peekBlock(buf, 16), 0);
    EXPECT_EQ(nc.rw.getNdb(buf), 0);
    nc.rw.removeBlock(6);
    EXPECT_EQ(readAll(number, 6), bytes("secret"));   // nothing was taken

    close(number);
    close(writer);
    close(listener);
}
