#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Utils.h"
#include "services/Update.h"
#include "sim/ControlSocketClient.h"
#include "tests/support/FakeMachineTools.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TempRoot.h"

namespace {

// The real quorvane-sim next to this test program (build/quorvane-sim).
std::string simProgram()
{
    return builtProgram("quorvane-sim");
}

// Runs the program to its end with the given environment and words; returns its output.
std::string runToEnd(const std::string& root, const std::string& env, const std::string& args, int& status)
{
    std::string cmd = "QV_ROOT=" + shellQuote(root) + " " + env + " timeout 30 " + programShellCommand(simProgram()) + " " + args + " 2>&1";
    return commandOutput(cmd, &status);
}

std::string ask(const std::string& path, const std::string& line)
{
    ControlSocketClient client;
    return client.connect(path) ? client.request(line) : "";
}

}  // namespace

// Without a root of its own the simulator would write settings, its log and the
// network files into the machine's own /qv, /var and /etc.
TEST(ProgramModes, SimulatorRefusesToStartWithoutARootOfItsOwn)
{
    for (const char* env : {"env -u QV_ROOT", "env QV_ROOT=/", "env QV_ROOT=//"}) {
        int status = 0;
        std::string out = commandOutput(std::string(env) + " timeout 30 " + programShellCommand(simProgram()) + " 2>&1",
                                        &status);
        EXPECT_EQ(status, 2) << env << ": " << out;
        EXPECT_NE(out.find("quorvane-sim: set QV_ROOT to the folder it may use as the device's root"),
                  std::string::npos) << env << ": " << out;
        EXPECT_EQ(out.find("starting"), std::string::npos) << env << ": " << out;
    }
}

TEST(ProgramModes, ResetPulsesBothChipsAndQuits)
{
    TempRoot root;
    int status = 0;
    std::string out = runToEnd(root.path(), "", "reset", status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("\nJust did reset and quit..."), std::string::npos) << out;
    EXPECT_FALSE(root.exists("/tmp/qv_sim.sock")) << "the socket goes with gpio_close";
}

TEST(ProgramModes, HwInfoReportsWhatRuvoSays)
{
    struct Case {
        const char* env;
        const char* lines[3];
    } cases[] = {
        {"QV_SIM_RUVO=xilinx=22", {"HW_VER: 2", "HDD_IF: SCSI", "HWFWMM: OK"}},
        {"QV_SIM_RUVO=xilinx=2a", {"HW_VER: 2", "HDD_IF: ACSI", "HWFWMM: MISMATCH"}},
        {"", {"HW_VER: 2", "HDD_IF: ACSI", "HWFWMM: OK"}},
    };
    for (const Case& c : cases) {
        TempRoot root;
        int status = 0;
        std::string out = runToEnd(root.path(), c.env, "hwinfo", status);
        EXPECT_EQ(status, 0);
        for (const char* line : c.lines) {
            EXPECT_NE(out.find(std::string("\n") + line + "\n"), std::string::npos) << c.env << ": " << line << "\n" << out;
        }
        EXPECT_FALSE(root.exists("/qv/update/doupdate.sh"));
    }
}

// The hardware-information tool runs the core loop with the same hooks as the
// normal mode: Ruvo's recovery key 'T' wipes the settings and leaves the update
// request for the device's scripts.
TEST(ProgramModes, HwInfoRecoveryLevelThreeLeavesTheUpdateFiles)
{
    TempRoot root;
    FakeMachineTools fakes(root);
    root.writeFile("/qv/settings/HW_VERSION", "2\n");
    root.mkdirs("/qv/update");
    int status = 0;
    std::string out = runToEnd(root.path(), "QV_SIM_RUVO=recovery=T", "hwinfo", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\nHW_VER: "), std::string::npos) << out;
    EXPECT_FALSE(root.exists("/qv/settings/HW_VERSION"));
    EXPECT_TRUE(root.exists(UpdateFiles::kUpdateScript));
    EXPECT_TRUE(root.exists(UpdateFiles::kRebootAfterUpdate));
    EXPECT_FALSE(root.exists(UpdateFiles::kFlashXilinx));
    EXPECT_EQ(std::vector<std::string>{}, fakes.calls());
}

TEST(ProgramModes, TenSecondsOfNormalRunLeaveTheCheckerEmpty)
{
    TempRoot root;
    std::string sock = root.at("/tmp/qv_sim.sock");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("QV_ROOT", root.path().c_str(), 1);
        freopen(root.at("/tmp/program.out").c_str(), "w", stdout);
        execProgram(simProgram());
        _exit(127);
    }
    std::string first;
    for (int i = 0; i < 100 && first.empty(); i++) {
        usleep(50000);
        first = ask(sock, "events");
    }
    ASSERT_FALSE(first.empty()) << "socket never came up";
    // Ten of the loop's once-a-second reports with both chips live: ten seconds of
    // exchanges with both, however slowly the machine runs them.
    size_t live = 0;
    uint32_t deadline = Utils::getEndTime(60000);
    while (live < 10 && !Utils::isPast(deadline)) {
        std::string out = root.readFile("/tmp/program.out");
        live = 0;
        for (size_t at = out.find("Ruvo: LIVE, Tilka: LIVE"); at != std::string::npos;
             at = out.find("Ruvo: LIVE, Tilka: LIVE", at + 1)) {
            live++;
        }
        if (live < 10) {
            Utils::sleepMs(200);
        }
    }
    EXPECT_GE(live, 10u);
    std::string ev = ask(sock, "events");
    std::string tilka = ask(sock, "last-fw tilka");
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(ev.substr(0, 18), "ok {\"findings\":[]," ) << ev;
    EXPECT_EQ(tilka.substr(0, 3), "ok ");
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(root.readFile("/var/log/qv.log").find("Quorvane terminated."), std::string::npos);
}
