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
#include "tests/support/TempRoot.h"

using namespace nettest;

namespace {

std::string toHex(const std::vector<uint8_t>& data)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : data) {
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

struct Reply {
    bool ok = false;
    uint8_t status = 0xFF;
    std::vector<uint8_t> in;
};

class SimProgram {
public:
    explicit SimProgram(const TempRoot& root) : socketPath(root.at("/tmp/qv_sim.sock"))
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

    ~SimProgram()
    {
        if (fd >= 0) {
            ::close(fd);
        }
        if (pid > 0) {
            kill(pid, SIGINT);
            for (int i = 0; i < 100; i++) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    return;
                }
                usleep(50000);
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    bool connectWhenReady()
    {
        for (int i = 0; i < 200 && pid > 0; i++) {
            fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
            if (::connect(fd, (sockaddr*)&addr, sizeof(addr)) == 0) {
                for (int k = 0; k < 100; k++) {
                    if (st(NET_CMD_CN_UPDATE_INFO).ok) {
                        return true;
                    }
                    usleep(50000);
                }
                return false;
            }
            ::close(fd);
            fd = -1;
            usleep(50000);
        }
        return false;
    }

    Reply st(uint8_t function, std::vector<uint8_t> params = {}, const std::vector<uint8_t>& out = {})
    {
        params.resize(7, 0);
        std::string line = "st " + toHex(StClient::tagged(1, MODULE_NET_ADAPTER, function, params));
        if (!out.empty()) {
            line += " out " + toHex(out);
        }
        line += "\n";
        Reply r;
        if (::write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
            return r;
        }
        std::string answer;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') {
            answer += c;
        }
        std::istringstream words(answer);
        std::string word, hex;
        words >> word;
        if (word != "ok") {
            return r;
        }
        r.ok = true;
        while (words >> word) {
            if (word == "status" && words >> hex) {
                r.status = (uint8_t)std::stoi(hex, nullptr, 16);
            }
            if (word == "in" && words >> hex) {
                r.in = fromHex(hex);
            }
        }
        return r;
    }

private:
    std::string socketPath;
    pid_t pid = -1;
    int fd = -1;
};

}  // namespace

TEST(NetAdapterProgram, MainPlugsTheModuleIn)
{
    TempRoot root;
    SimProgram sim(root);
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
