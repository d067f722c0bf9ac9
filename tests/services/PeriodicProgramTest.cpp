/*
 * Starts the simulator program as a separate process in a scratch root and watches it from
 * outside, through its FIFOs, its exit and the files it leaves. PeriodicSim prepares the folder
 * and environment before the program starts.
 */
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
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

namespace {

// quorvane-sim as main assembles it; ruvoFw gives the simulated Ruvo's start values.
struct PeriodicSim : SimProgram {
    // The order matters: prepare runs as the base's argument, so folder and variable exist when
    // the base is built, and the variable is removed afterwards so the next test does not inherit
    // it.
    PeriodicSim(const TempRoot& root, const char* ruvoFw) : SimProgram(prepare(root, ruvoFw)) { unsetenv("QV_SIM_RUVO"); }
    static const TempRoot& prepare(const TempRoot& root, const char* ruvoFw)
    {
        root.mkdirs("/qv/update");
        if (ruvoFw) {
            setenv("QV_SIM_RUVO", ruvoFw, 1);   // inherited by the program only
        }
        return root;
    }
};

}  // namespace

TEST(PeriodicProgram, TerminalFifoIsServedByTheRunningProgram)
{
    TempRoot root;
    PeriodicSim program(root, nullptr);
    bool made = false;
    // Allows about 5 seconds (200 times 25 ms) for both FIFOs to appear.
    for (int i = 0; i < 200 && !made; i++) {
        made = root.exists(ConfigFifo::kTermRequest) && root.exists(ConfigFifo::kTermReply);
        if (!made) usleep(25000);
    }
    ASSERT_TRUE(made);
    // On Linux, opening a FIFO for reading and writing does not block until the other side opens
    // it.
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
    PeriodicSim program(root, "xilinx=29");
    ASSERT_TRUE(program.exitedWithin(10000));
    EXPECT_EQ("#!/bin/sh\n/qv/qv_update.sh\n", root.readFile(UpdateFiles::kUpdateScript));
    EXPECT_TRUE(root.exists(UpdateFiles::kFlashXilinx));
    // The mismatch asks for the Xilinx flash and the update script, but not for a reboot.
    EXPECT_FALSE(root.exists(UpdateFiles::kRebootAfterUpdate));
}
