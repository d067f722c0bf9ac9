/*
 * Checks the configuration streams at two levels. The first test creates them inside the test
 * process and inspects the pointers in shared; the second starts the whole simulated program and
 * sends it an identify command through SimProgram's connection.
 */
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
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"


TEST(ConfigStreams, PublishesOneStreamPerAudience)
{
    TempRoot root;
    AcsiDataTrans coreTrans;
    SettingsReloadRegistry registry;
    ConfigStreams::create(&coreTrans, &registry);
    // ASSERT ends the test here if a stream is missing, because the next lines dereference the
    // pointers.
    ASSERT_TRUE(shared.configStreamAcsi && shared.configStreamWeb && shared.configStreamTerminal);
    EXPECT_EQ(CFG_STREAM_ST, shared.configStreamAcsi->getWhereShown());
    EXPECT_EQ(CFG_STREAM_WEB, shared.configStreamWeb->getWhereShown());
    EXPECT_EQ(CFG_STREAM_TERMINAL, shared.configStreamTerminal->getWhereShown());
    ASSERT_TRUE(shared.dataTransWeb && shared.dataTransTerminal);
    // Web and terminal each need a transport of their own, apart from the one passed in for the
    // ST, or their replies would mix.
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
    SimProgram sim(root);
    ASSERT_TRUE(sim.connect());
    // The expected data in hex: 8 bytes of name, 15 bytes of text and 9 zero bytes, 32 in all.
    std::string expected =
        "in " + toHex(std::vector<uint8_t>{'Q', 'u', 'o', 'r', 'v', 'a', 'n', 'e'}) + "20636f6e66696720636f6e736f6c65" +
        std::string(18, '0');
    std::string reply;
    // The connection can be up before the chips answer, so the command is repeated until its
    // status is good. The pauses add up to at most 5 seconds, on top of the time the requests
    // take.
    for (int i = 0; i < 100; i++) {   // until the chips are up
        reply = sim.request("st " + toHex(StClient::tagged(1, MODULE_CONFIG_STREAM, CFG_CMD_IDENTIFY)));
        if (reply.rfind("ok status 00", 0) == 0) break;
        usleep(50000);
    }
    // rfind with position 0 tests for a prefix, so 0 means the reply starts with a good status.
    // After 100 failed tries the last reply is checked and printed here.
    EXPECT_EQ(0u, reply.rfind("ok status 00", 0)) << reply;
    EXPECT_NE(std::string::npos, reply.find(expected)) << reply;
}
