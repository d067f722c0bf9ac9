// Module 5 as the assembled program serves it: quorvane-sim driven through its
// control socket.
#include <gtest/gtest.h>


#include "core/AcsiModule.h"
#include "core/Utils.h"
#include "floppy/FloppySetup.h"
#include "sim/StClient.h"
#include "tests/floppy/FloppyTestSupport.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

using namespace floppytest;

namespace {

// One module-5 command in the ICD form the ST floppy tool uses.
SimReply fdd(SimProgram& sim, uint8_t function, uint8_t param = 0)
{
    // The three bytes after the function code carry param and two zeros; none of the commands sent
    // here needs the page word.
    return sim.st(StClient::tagged(1, MODULE_FLOPPY_SETUP, function, {param, 0, 0}, false, true));
}

}   // namespace

TEST(FloppySetupThroughProgram, ModuleFiveIsPluggedIn)
{
    TempRoot root;
    root.mkdirs("/qv/app/configdrive");
    root.mkdirs("/tmp");
    root.writeFile("/qv/app/imagelist.csv", "h\nhttp://127.0.0.1:9/img/One.st,0x1,First Game\n");
    SimProgram sim(root, {}, root.at("/tmp/program.out"));
    ASSERT_TRUE(sim.connect());

    SimReply a;
    // Retries for up to 500 rounds of 20 ms, about ten seconds plus command time, because a
    // connected control socket does not yet mean that module 5 answers.
    for (int i = 0; i < 500 && !a.ok; i++) {
        a = fdd(sim, FDD_CMD_IDENTIFY);
        if (!a.ok) {
            Utils::sleepMs(20);
        }
    }
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(0, a.status);
    ASSERT_EQ(32u, a.in.size());
    EXPECT_EQ("Quorvane floppy setup", std::string(a.in.begin(), a.in.begin() + 21));

    a = fdd(sim, FDD_CMD_NEW_EMPTYIMAGE, 2);
    EXPECT_EQ(0, a.status);
    // 737280 bytes are 80 tracks x 2 sides x 9 sectors x 512 bytes.
    EXPECT_EQ(737280u, readBytes(root.at("/tmp/newimg0.st")).size());
    a = fdd(sim, FDD_CMD_GETSILOCONTENT);
    ASSERT_EQ(512u, a.in.size());
    // Names lie 160 bytes apart, so slot 2 starts at 320. The number in newimg0 counts created
    // images, not slots.
    EXPECT_EQ("newimg0.st", std::string((const char*)a.in.data() + 2 * 160));

    EXPECT_EQ(0, fdd(sim, FDD_CMD_SEARCH_INIT).status);

    // The program must have ended before its output is searched for sanitizer reports.
    EXPECT_TRUE(sim.quit());
    std::string programOut = root.readFile("/tmp/program.out");
    EXPECT_EQ(std::string::npos, programOut.find("Sanitizer")) << programOut;
}
