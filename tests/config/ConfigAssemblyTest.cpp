#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/ConfigDefs.h"
#include "config/ConfigStream.h"
#include "config/ConfigStreams.h"
#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/SettingsReloadRegistry.h"
#include "core/SharedObjects.h"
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

// quorvane-sim as its own process: the program as assembled by main, reached
// through the simulator's control socket.
class QuorvaneSimProcess {
public:
    explicit QuorvaneSimProcess(const TempRoot& root) : socketPath(root.at("/tmp/qv_sim.sock"))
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
            dup2(devnull, 1);
            dup2(devnull, 2);
            setenv("SHELL", "/bin/true", 1);
            execl(program.c_str(), program.c_str(), (char*)nullptr);
            _exit(127);
        }
    }
    ~QuorvaneSimProcess()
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

    bool connectSocket()
    {
        for (int i = 0; i < 200 && pid > 0; i++) {
            fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
            if (::connect(fd, (struct sockaddr*)&addr, sizeof(addr)) == 0) {
                return true;
            }
            ::close(fd);
            fd = -1;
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

private:
    std::string socketPath;
    pid_t pid = -1;
    int fd = -1;
};

}   // namespace

TEST(ConfigStreams, PublishesOneStreamPerAudience)
{
    TempRoot root;
    AcsiDataTrans coreTrans;
    SettingsReloadRegistry registry;
    ConfigStreams::create(&coreTrans, &registry);
    ASSERT_TRUE(shared.configStreamAcsi && shared.configStreamWeb && shared.configStreamTerminal);
    EXPECT_EQ(CFG_STREAM_ST, shared.configStreamAcsi->getWhereShown());
    EXPECT_EQ(CFG_STREAM_WEB, shared.configStreamWeb->getWhereShown());
    EXPECT_EQ(CFG_STREAM_TERMINAL, shared.configStreamTerminal->getWhereShown());
    ASSERT_TRUE(shared.dataTransWeb && shared.dataTransTerminal);
    EXPECT_NE(shared.dataTransWeb, shared.dataTransTerminal);
    EXPECT_NE(&coreTrans, shared.dataTransWeb);
    ConfigStreams::destroy();
    EXPECT_EQ(nullptr, shared.configStreamAcsi);
    EXPECT_EQ(nullptr, shared.configStreamWeb);
    EXPECT_EQ(nullptr, shared.dataTransTerminal);
}

// main plugs the ST's stream in as module 1.
TEST(ConfigAssembly, ProgramAnswersModuleOne)
{
    TempRoot root;
    QuorvaneSimProcess sim(root);
    ASSERT_TRUE(sim.connectSocket());
    std::string expected =
        "in " + toHex(std::vector<uint8_t>{'Q', 'u', 'o', 'r', 'v', 'a', 'n', 'e'}) + "20636f6e66696720636f6e736f6c65" +
        std::string(18, '0');
    std::string reply;
    for (int i = 0; i < 100; i++) {   // until the chips are up
        reply = sim.st(StClient::tagged(1, MODULE_CONFIG_STREAM, CFG_CMD_IDENTIFY));
        if (reply.rfind("ok status 00", 0) == 0) break;
        usleep(50000);
    }
    EXPECT_EQ(0u, reply.rfind("ok status 00", 0)) << reply;
    EXPECT_NE(std::string::npos, reply.find(expected)) << reply;
}
