// quorvane-sim as a whole never acts on the machine it runs on: what would change
// it shows up in the control socket's "host" answer and in the log instead.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "config/ConfigDefs.h"
#include "config/ConfigKeyCode.h"
#include "config/NetworkSettings.h"
#include "core/AcsiModule.h"
#include "core/Utils.h"
#include "sim/StClient.h"
#include "tests/support/FakeMachineTools.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

namespace {

const int kMenuNetwork = 5;

// The strings of a JSON array of strings as the "host" request answers it (no escapes needed here).
std::vector<std::string> hostActions(const std::string& reply)
{
    std::vector<std::string> out;
    if (reply.compare(0, 4, "ok [") != 0) {
        ADD_FAILURE() << "host answered: " << reply;
        return out;
    }
    size_t pos = 4;
    while ((pos = reply.find('"', pos)) != std::string::npos) {
        size_t end = reply.find('"', pos + 1);
        if (end == std::string::npos) {
            break;
        }
        out.push_back(reply.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s)
{
    for (const std::string& x : v) {
        if (x == s) {
            return true;
        }
    }
    return false;
}

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v) {
        s += x + "\n";
    }
    return s;
}

}  // namespace

// Ruvo's recovery key 'S' wipes the settings and reboots the device; the
// simulator records the reboot and ends as the device program would.
TEST(SimHostProgram, RecoveryRebootIsRecordedNotDone)
{
    TempRoot root;
    FakeMachineTools fakes(root);   // a reboot that slipped through lands here
    root.writeFile("/qv/settings/HW_VERSION", "2\n");
    SimProgram sim(root, {}, root.at("/tmp/program.out"));
    ASSERT_TRUE(sim.connectWhenReady(StClient::tagged(1, MODULE_CONFIG_STREAM, CFG_CMD_IDENTIFY)));
    sim.request("host");   // what the start did

    ASSERT_EQ("ok", sim.request("ruvo-fw recovery=S"));
    // The socket serves until the program's last step.
    std::vector<std::string> actions;
    for (int i = 0; i < 20000 && !contains(actions, "reboot"); i++) {
        std::string reply = sim.request("host");
        if (reply.compare(0, 3, "ok ") != 0) {
            break;   // the program has ended (or does not know the request)
        }
        for (const std::string& a : hostActions(reply)) {
            actions.push_back(a);
        }
        usleep(500);
    }
    EXPECT_TRUE(contains(actions, "reboot")) << joined(actions);
    int code = -1;
    EXPECT_TRUE(sim.exitedWithin(10000, &code));
    EXPECT_EQ(0, code);

    EXPECT_EQ(std::vector<std::string>{}, fakes.calls());
    EXPECT_NE(std::string::npos, root.readFile("/var/log/qv.log").find("simulated: reboot\n"));
    EXPECT_FALSE(root.exists("/qv/settings/HW_VERSION"));   // the wipe inside the root is real
}

// Saving a changed eth0 setting on the network screen restarts eth0: recorded.
TEST(SimHostProgram, EthernetRestartAfterASavedSettingIsRecordedNotDone)
{
    TempRoot root;
    FakeMachineTools fakes(root);
    root.mkdirs("/etc/network");
    root.mkdirs("/etc/wpa_supplicant");
    NetworkSettings start;   // eth0 static, written the way the program writes it
    start.load();
    start.eth0.dhcp = false;
    start.eth0.address = "10.0.0.2";
    start.eth0.netmask = "255.0.0.0";
    start.eth0.gateway = "10.0.0.1";
    start.nameserver = "10.0.0.1";
    ASSERT_TRUE(start.save());

    SimProgram sim(root, {}, root.at("/tmp/program.out"));
    auto cmd = [&](uint8_t code, uint8_t param) {
        SimReply r = sim.st(StClient::tagged(1, MODULE_CONFIG_STREAM, code, {param}));
        EXPECT_TRUE(r.ok && r.status == 0) << "config command " << (int)code << " " << (int)param;
    };
    ASSERT_TRUE(sim.connectWhenReady(StClient::tagged(1, MODULE_CONFIG_STREAM, CFG_CMD_IDENTIFY)));
    sim.request("host");

    // Main menu -> network screen; the focus starts on the host name.
    cmd(CFG_CMD_GO_HOME, 0);
    for (int i = 0; i < kMenuNetwork; i++) {
        cmd(CFG_CMD_KEYDOWN, KEY_DOWN);
    }
    cmd(CFG_CMD_KEYDOWN, KEY_ENTER);
    cmd(CFG_CMD_KEYDOWN, KEY_DOWN);   // DNS
    cmd(CFG_CMD_KEYDOWN, KEY_DOWN);   // eth0 "Use DHCP"
    cmd(CFG_CMD_KEYDOWN, ' ');
    for (int i = 0; i < 4; i++) {     // DNS, host name, Cancel, Save
        cmd(CFG_CMD_KEYDOWN, KEY_UP);
    }
    cmd(CFG_CMD_KEYDOWN, ' ');

    NetworkSettings saved;
    saved.load();
    EXPECT_TRUE(saved.eth0.dhcp) << "the screen did not save";

    std::vector<std::string> actions;
    for (int i = 0; i < 500 && !contains(actions, "ifconfig eth0 up"); i++) {
        std::string reply = sim.request("host");
        ASSERT_EQ("ok [", reply.substr(0, 4));
        for (const std::string& a : hostActions(reply)) {
            actions.push_back(a);
        }
        usleep(10000);
    }
    EXPECT_TRUE(contains(actions, "ifconfig eth0 down")) << joined(actions);
    EXPECT_TRUE(contains(actions, "ifconfig eth0 up")) << joined(actions);
    EXPECT_TRUE(sim.quit());
    EXPECT_EQ(std::vector<std::string>{}, fakes.calls());
    EXPECT_NE(std::string::npos, root.readFile("/var/log/qv.log").find("simulated: ifconfig eth0 down\n"));
}
