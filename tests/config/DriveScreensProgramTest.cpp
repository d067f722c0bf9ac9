#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/ConfigDefs.h"
#include "config/ConfigKeyCode.h"
#include "core/AcsiModule.h"
#include "core/Utils.h"
#include "sim/StClient.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

namespace {

// quorvane-sim as its own process, with main's shell child on its pseudo-terminal,
// reached through the simulator's control socket.
struct Program : SimProgram {
    explicit Program(const TempRoot& root) : SimProgram(root, {}, "/dev/null", "/bin/sh") {}

    // Connects and waits until the chips are up (module 1 answers).
    bool ready()
    {
        if (!connect()) {
            return false;
        }
        for (int i = 0; i < 100; i++) {
            if (st(StClient::tagged(1, MODULE_CONFIG_STREAM, CFG_CMD_IDENTIFY)).rfind("ok status 00", 0) == 0) {
                return true;
            }
            usleep(50000);
        }
        return false;
    }

    // "ok status xx xfer ... in <hex>" for one ST command.
    std::string st(const std::vector<uint8_t>& command) { return request("st " + toHex(command)); }
    // The data a command brought to the ST; empty unless status 0.
    std::vector<uint8_t> data(const std::vector<uint8_t>& command)
    {
        std::string reply = st(command);
        size_t in = reply.find(" in ");
        if (reply.rfind("ok status 00", 0) != 0 || in == std::string::npos) return {};
        return fromHex(reply.substr(in + 4));
    }
    std::string configText(uint8_t code, uint8_t param = 0)
    {
        std::vector<uint8_t> d = data(StClient::tagged(1, MODULE_CONFIG_STREAM, code, {param}));
        std::string s(d.begin(), d.end());
        return s.substr(0, s.find('\0'));
    }
    void keys(const std::string& text)
    {
        for (char c : text) configText(CFG_CMD_KEYDOWN, (uint8_t)c);
    }

};

}   // namespace

// What the ST tool does on the assembled program: a command typed into the
// console runs in main's shell; the IDs and disk-image screens reload the disk
// target, which then serves the image on the new raw ID.
TEST(DriveScreensProgram, ConsoleAndDriveScreensOnTheAssembledProgram)
{
    TempRoot root;
    std::string image(64 * 512, 0);
    for (size_t i = 0; i < image.size(); i++) image[i] = (char)(i * 7 + i / 512);
    root.writeFile("/img/disk.img", image);

    Program program(root);
    ASSERT_TRUE(program.ready());

    for (char c : std::string("echo qv$((6*7))")) {
        program.data(StClient::tagged(1, MODULE_CONFIG_STREAM, CFG_CMD_LINUXCONSOLE_GETSTREAM, {(uint8_t)c}));
    }
    std::string console;
    uint8_t key = KEY_ENTER;
    uint32_t deadline = Utils::getCurrentMs() + 5000;
    while (console.find("qv42\r\n") == std::string::npos && !Utils::isPast(deadline)) {
        std::vector<uint8_t> d =
            program.data(StClient::tagged(1, MODULE_CONFIG_STREAM, CFG_CMD_LINUXCONSOLE_GETSTREAM, {key}));
        console += std::string(d.begin(), d.end()).c_str();
        key = 0;
        usleep(10000);
    }
    EXPECT_NE(std::string::npos, console.find("qv42\r\n")) << console;

    // IDs: ID 0 to raw, Save.
    EXPECT_NE(std::string::npos, program.configText(CFG_CMD_GO_HOME).find("Main menu"));
    program.configText(CFG_CMD_KEYDOWN, KEY_ENTER);
    program.configText(CFG_CMD_KEYDOWN, KEY_RIGHT);
    program.configText(CFG_CMD_KEYDOWN, KEY_RIGHT);
    program.configText(CFG_CMD_KEYDOWN, ' ');
    program.configText(CFG_CMD_KEYDOWN, KEY_TAB);
    EXPECT_NE(std::string::npos, program.configText(CFG_CMD_KEYDOWN, KEY_ENTER).find("Main menu"));
    EXPECT_EQ("2\n", root.readFile("/qv/settings/ACSI_DEVTYPE_0"));

    // Disk image: the path, Save.
    program.configText(CFG_CMD_KEYDOWN, KEY_DOWN);
    program.configText(CFG_CMD_KEYDOWN, KEY_DOWN);
    EXPECT_NE(std::string::npos, program.configText(CFG_CMD_KEYDOWN, KEY_ENTER).find("Disk Image settings"));
    program.keys(root.at("/img/disk.img"));
    program.configText(CFG_CMD_KEYDOWN, KEY_TAB);
    EXPECT_NE(std::string::npos, program.configText(CFG_CMD_KEYDOWN, KEY_ENTER).find("Main menu"));
    EXPECT_EQ(root.at("/img/disk.img"), root.readFile("/qv/settings/HDDIMAGE"));

    // READ(6) of sector 3 on ID 0, once the new ID table has reached Ruvo.
    std::vector<uint8_t> sector;
    deadline = Utils::getCurrentMs() + 5000;
    while (sector.empty() && !Utils::isPast(deadline)) {
        sector = program.data(StClient::cmd6(0, 0x08, {0, 0, 3, 1, 0}));
        if (sector.empty()) usleep(100000);
    }
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 3 * 512, image.begin() + 4 * 512), sector);
}
