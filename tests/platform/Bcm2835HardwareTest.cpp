/*
 * Runs the built device program as a child process on a machine that is not a Raspberry Pi and
 * checks that it refuses to touch the GPIO, says so on its output and in the log, and still exits
 * with status 0.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/Utils.h"
#include "tests/support/ProgramCommand.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TempRoot.h"

namespace {

// The device program next to this test program (build/quorvane).
std::string deviceProgram()
{
    return builtProgram("quorvane");
}

bool onRaspberryPi()
{
    // A PC normally has no such file, which counts as not being a Pi.
    FILE* f = fopen("/proc/device-tree/model", "r");
    if (!f) return false;
    char model[128] = {0};
    // One byte is held back for the terminating zero.
    size_t n = fread(model, 1, sizeof(model) - 1, f);
    fclose(f);
    model[n] = 0;
    return std::string(model).find("Raspberry Pi") != std::string::npos;
}

}  // namespace

// On a PC the real backend must refuse before the GPIO library maps any memory.
TEST(Bcm2835Hardware, RefusesOffARaspberryPi)
{
    if (onRaspberryPi()) {
        GTEST_SKIP() << "running on a Raspberry Pi";
    }
    TempRoot root;
    // QV_ROOT keeps the program's files inside the temporary root. A hung program is ended after
    // 20 seconds, and timeout's own exit status then fails the check for 0.
    std::string cmd = "QV_ROOT=" + shellQuote(root.path()) + " timeout 20 " + programShellCommand(deviceProgram()) + " reset 2>&1";
    int status = -1;
    std::string out = commandOutput(cmd, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("This is not a Raspberry Pi, GPIO and SPI are not available."), std::string::npos) << out;
    EXPECT_EQ(out.find("Just did reset and quit"), std::string::npos);
    EXPECT_NE(root.readFile("/var/log/qv.log").find("gpio_open - this is not a Raspberry Pi"), std::string::npos);
}
