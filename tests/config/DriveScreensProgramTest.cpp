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
#include "tests/support/TempRoot.h"

namespace {

std::string toHex(const std::vector<uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// quorvane-sim as its own process, with main's shell child on its pseudo-terminal,
// reached through the simulator's control socket.
class Program {
public:
    explicit Program(const TempRoot& root) : socketPath(root.at("/tmp/qv_sim.sock"))
    {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        self[n > 0 ? n : 0] = 0;
        std::string program = std::string(dirname(self)) + "/../../quorvane-sim";
        if (access(program.c_str(), X_OK) != 0) {
            ADD_FAILURE() << "quorvane-sim not built next to the tests: " << program;
            return;
        }
        pid = fork();
        if (pid == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            setenv("SHELL", "/bin/sh", 1);
            execl(program.c_str(), program.c_str(), (char*)nullptr);
            _exit(127);
        }
    }
    ~Program()
    {
        if (fd >= 0) ::close(fd);
        if (pid > 0) {
            kill(pid, SIGINT);
            for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) != pid; i++) {
                usleep(50000);
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Connects and waits until the chips are up (module 1 answers).
    bool ready()
    {
        for (int i = 0; i < 200 && pid > 0 && fd < 0; i++) {
            fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
            if (::connect(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
                ::close(fd);
                fd = -1;
                usleep(50000);
            }
        }
        for (int i = 0; i < 100 && fd >= 0; i++) {
            if (st(StClient::tagged(1, MODULE_CONFIG_STREAM, CFG_CMD_IDENTIFY)).rfind("ok status 00", 0) == 0) {
                return true;
            }
            usleep(50000);
        }
        return false;
    }

    // "ok status xx xfer ... in <hex>" for one ST command.
    std::string st(const std::vector<uint8_t>& command)
    {
        std::string line = "st " + toHex(command) + "\n";
        if (::write(fd, line.data(), line.size()) != (ssize_t)line.size()) return "";
        std::string reply;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
        return reply;
    }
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

private:
    std::string socketPath;
    pid_t pid = -1;
    int fd = -1;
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
