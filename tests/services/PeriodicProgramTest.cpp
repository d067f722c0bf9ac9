#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/ConfigDefs.h"
#include "config/ConfigFifo.h"
#include "core/AcsiModule.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "services/Update.h"
#include "tests/support/TempRoot.h"

namespace {

// quorvane-sim as its own process, as main assembles it.
class SimProgram {
public:
    SimProgram(const TempRoot& root, const char* ruvoFw)
    {
        // Time sync stays on loopback; the simulated host never sets the clock.
        Settings().setString("TIME_NTP_SERVER", "127.0.0.1");
        root.mkdirs("/qv/update");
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
            if (ruvoFw) setenv("QV_SIM_RUVO", ruvoFw, 1);
            execl(program.c_str(), program.c_str(), (char*)nullptr);
            _exit(127);
        }
    }
    ~SimProgram()
    {
        if (pid > 0) {
            kill(pid, SIGINT);
            if (!exitedWithin(5000)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    bool exitedWithin(int ms)
    {
        for (int waited = 0; waited < ms; waited += 50) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            usleep(50000);
        }
        return false;
    }
    pid_t pid = -1;
};

}  // namespace

TEST(PeriodicProgram, TerminalFifoIsServedByTheRunningProgram)
{
    TempRoot root;
    SimProgram program(root, nullptr);
    bool made = false;
    for (int i = 0; i < 200 && !made; i++) {
        made = root.exists(ConfigFifo::kTermRequest) && root.exists(ConfigFifo::kTermReply);
        if (!made) usleep(25000);
    }
    ASSERT_TRUE(made);
    int out = open(root.at(ConfigFifo::kTermRequest).c_str(), O_RDWR);
    int in = open(root.at(ConfigFifo::kTermReply).c_str(), O_RDWR);
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    std::vector<uint8_t> data(ConfigFifo::kTerminalBufferSize), work(ConfigFifo::kTerminalBufferSize);
    int len = 0;
    bool answered = false;
    for (int i = 0; i < 20 && !answered; i++) {   // until the thread has opened its side
        answered = sendCmd(CFG_CMD_IDENTIFY, 0, out, in, data.data(), work.data(), len);
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(0, std::string((const char*)data.data(), (size_t)len).find("Quorvane"));
    close(out);
    close(in);
}

TEST(PeriodicProgram, XilinxMismatchLeavesTheUpdateRequestAndEnds)
{
    TempRoot root;
    SimProgram program(root, "xilinx=29");
    ASSERT_TRUE(program.exitedWithin(10000));
    EXPECT_EQ("#!/bin/sh\n/qv/qv_update.sh\n", root.readFile(UpdateFiles::kUpdateScript));
    EXPECT_TRUE(root.exists(UpdateFiles::kFlashXilinx));
    EXPECT_FALSE(root.exists(UpdateFiles::kRebootAfterUpdate));
}
