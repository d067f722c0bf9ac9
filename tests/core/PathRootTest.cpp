#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "config/ConfigDefs.h"
#include "core/AcsiModule.h"
#include "core/PathRoot.h"
#include "sim/StClient.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

TEST(PathRoot, AppliesRootToAbsolutePathsOnly)
{
    TempRoot root;
    EXPECT_EQ(PathRoot::apply("/qv/settings"), root.path() + "/qv/settings");
    EXPECT_EQ(PathRoot::apply("relative/x"), "relative/x");
}

// The shell reads each text back as exactly one word, whatever it holds.
TEST(PathRoot, ShellWordIsOneWordForTheShell)
{
    const char* texts[] = {"/qv/settings", "/tmp/x y", "it's", "a\"b", "$HOME", "`id`", "back\\slash", "*",
                           "semi;colon", "two  blanks", "tab\there", "''", ""};
    for (const char* t : texts) {
        std::string word = PathRoot::shellWord(t);
        EXPECT_EQ("<" + std::string(t) + ">", commandOutput("printf '<%s>' " + word)) << word;
    }
    // Plain paths stay as they are, so device command lines read as before.
    EXPECT_EQ("/qv/settings", PathRoot::shellWord("/qv/settings"));
}

// A root whose name holds a blank or a quote: the normal start copies the config
// drive inside it and leaves the folder named by the part before the blank alone.
TEST(PathRoot, ProgramStartsInARootWithBlanksAndQuotes)
{
    for (const char* leaf : {"x y", "x y'z"}) {
        TempRoot root(leaf);
        std::string decoy = root.scratch() + "/x";
        ASSERT_EQ(0, mkdir(decoy.c_str(), 0755));
        FILE* f = fopen((decoy + "/keep.txt").c_str(), "w");
        ASSERT_NE(nullptr, f);
        fclose(f);
        root.writeFile("/qv/app/configdrive/drivers/readme.txt", "driver");

        {
            SimProgram sim(root, {}, root.at("/tmp/program.out"));
            ASSERT_TRUE(sim.connectWhenReady(StClient::tagged(1, MODULE_CONFIG_STREAM, CFG_CMD_IDENTIFY)))
                << leaf << "\n" << root.readFile("/tmp/program.out");
            EXPECT_EQ("driver", root.readFile("/tmp/configdrive/drivers/readme.txt")) << leaf;
            EXPECT_TRUE(sim.quit()) << leaf;
        }
        EXPECT_EQ(0, access((decoy + "/keep.txt").c_str(), F_OK)) << "the start emptied " << decoy;
    }
}
