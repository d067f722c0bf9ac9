// The network adapter as main assembles it: quorvane-sim as its own process,
// driven through its control socket, talking to a loopback listener of the test.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <libgen.h>
#include <sstream>
#include <string>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/AcsiModule.h"
#include "core/Utils.h"
#include "hostsvc/NetAdapter.h"
#include "sim/StClient.h"
#include "tests/hostsvc/NetTestSupport.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

using namespace nettest;

namespace {

using Reply = SimReply;

// quorvane-sim as its own process; module 4 commands through its control socket.
struct NetSimProgram : SimProgram {
    explicit NetSimProgram(const TempRoot& root) : SimProgram(root) {}
    bool connectWhenReady() { return SimProgram::connectWhenReady(command(NET_CMD_CN_UPDATE_INFO, {})); }
    Reply st(uint8_t function, std::vector<uint8_t> params = {}, const std::vector<uint8_t>& out = {})
    {
        return SimProgram::st(command(function, params), out);
    }
    static std::vector<uint8_t> command(uint8_t function, std::vector<uint8_t> params)
    {
        params.resize(7, 0);
        return StClient::tagged(1, MODULE_NET_ADAPTER, function, params);
    }
};

}  // namespace

TEST(NetAdapterProgram, MainPlugsTheModuleIn)
{
    TempRoot root;
    NetSimProgram sim(root);
    ASSERT_TRUE(sim.connectWhenReady());

    Reply r = sim.st(NET_CMD_IDENTIFY);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, NET_OK);
    ASSERT_EQ(r.in.size(), 48u);
    EXPECT_STREQ((const char*)r.in.data(), "Quorvane network module");

    int listener = boundSocket(SOCK_STREAM);
    std::vector<uint8_t> block(512, 0);
    Utils::storeDword(&block[0], kLoopback);
    Utils::storeWord(&block[4], portOf(listener));
    Utils::storeWord(&block[8], 2048);
    r = sim.st(NET_CMD_TCP_OPEN, {}, block);
    EXPECT_EQ(r.status, NET_HANDLE_BASE);
    ASSERT_TRUE(waitReadable(listener));
    int peer = accept(listener, nullptr, nullptr);
    ::close(listener);

    r = sim.st(NET_CMD_TCP_SEND, {NET_HANDLE_BASE, 0, 3, 0, 0}, bytes("abc"));
    EXPECT_EQ(r.status, NET_OK);
    EXPECT_EQ(readAll(peer, 3), bytes("abc"));
    ::close(peer);
}

// Codes the module has no handler for still get an answer: EINVFN with no data,
// and the chip sees a well-formed transfer.
TEST(NetAdapterProgram, CodesWithoutHandlerAnswerInvalidFunction)
{
    TempRoot root;
    NetSimProgram sim(root);
    ASSERT_TRUE(sim.connectWhenReady());
    ASSERT_EQ(sim.request("events").substr(0, 17), "ok {\"findings\":[]");

    const uint8_t kInvalidFunction = 0xE0;
    const uint8_t codes[] = {NET_CMD_TCP_WAIT_STATE, NET_CMD_TCP_ACK_WAIT, NET_CMD_TCP_INFO, NET_CMD_ICMP_HANDLER,
                             NET_CMD_ICMP_DISCARD, NET_CMD_CNKICK, NET_CMD_CNBYTE_COUNT, NET_CMD_CNGETINFO,
                             NET_CMD_ON_PORT, NET_CMD_OFF_PORT, NET_CMD_QUERY_PORT, NET_CMD_CNTRL_PORT,
                             0x01, 0x23, 0x7F, 0xFF};
    for (uint8_t code : codes) {
        Reply r = sim.st(code, {NET_HANDLE_BASE});
        ASSERT_TRUE(r.ok) << "code " << (int)code;
        EXPECT_EQ(r.status, kInvalidFunction) << "code " << (int)code;
        EXPECT_TRUE(r.in.empty()) << "code " << (int)code;
    }
    EXPECT_EQ(sim.request("events").substr(0, 17), "ok {\"findings\":[]") << sim.request("events");
    // The module still works after them.
    EXPECT_EQ(sim.st(NET_CMD_IDENTIFY).status, NET_OK);
}
