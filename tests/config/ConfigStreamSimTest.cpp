/*
 * Drives a ConfigStream end to end: commands go from the simulated ST client through the running
 * core loop to the plugged module, and the status and data that come back are checked. The fixture
 * stores its settings, builds the runner, connects the stream to the runner's data transfer and
 * reload registry, plugs it in and only then starts the loop. The set-value tests also send
 * 512-byte record blocks as command data and look at two effects: what lands in Settings and how
 * often the media user was told to reload.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/ConfigKeyCode.h"
#include "config/ConfigStream.h"
#include "config/UpdateState.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/ISettingsUser.h"
#include "core/Settings.h"
#include "drives/TranslatedDisk.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/support/TempRoot.h"

namespace {

class CountingUser : public ISettingsUser {
public:
    void reloadSettings(int) override { reloads++; }
    // Adds up over commands, so a loop over several cases sets it back to 0 before each send.
    int reloads = 0;
};

// Module 1 through the real core dispatch, data transfer and simulated Ruvo.
class ConfigStreamSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stored before the runner is built. The first drive letter is what makes the USB drive
        // attached in the path tests C:.
        Settings s;
        s.setChar("DRIVELETTER_FIRST", 'C');
        s.setInt("ACSI_DEVTYPE_1", 3);
        runner.reset(new CoreLoopRunner());
        stream.setAcsiDataTrans(runner->core().getDataTrans());
        stream.setSettingsReloadRegistry(runner->core().getSettingsReloadRegistry());
        runner->core().getSettingsReloadRegistry()->addSettingsUser(&acsiMediaUser, SETTINGSUSER_ACSI_MEDIA);
        runner->core().plugModule(MODULE_CONFIG_STREAM, &stream);
        // A fatal failure here skips the test body, but gtest still calls TearDown.
        ASSERT_TRUE(runner->start());
    }
    void TearDown() override
    {
        // The loop stops first, so it is no longer running when the TranslatedDisk instance goes
        // away.
        runner->stop();
        TranslatedDisk::deleteInstance();
        std::vector<std::string> findings = SimChips::get().findings();
        // The message is evaluated only when the check fails, so findings[0] is not read from an
        // empty vector.
        EXPECT_TRUE(findings.empty()) << findings[0];
    }

    StResult cmd(uint8_t code, uint8_t param = 0, bool retry = false, const std::vector<uint8_t>& dataOut = {})
    {
        StResult r = st.send(StClient::tagged(1, MODULE_CONFIG_STREAM, code, {param}, retry), dataOut);
        // A timeout is a non-fatal failure: the caller still gets the result and goes on with its
        // own checks.
        EXPECT_FALSE(r.timedOut) << "command " << (int)code;
        return r;
    }
    static std::string text(const std::vector<uint8_t>& data)
    {
        std::string s(data.begin(), data.end());
        // Without a zero byte, find gives npos and the whole data is returned.
        return s.substr(0, s.find('\0'));
    }

    // Members are destroyed in reverse order, so the temporary tree goes last and the runner goes
    // before the stream and the user it was given pointers to.
    TempRoot root;
    CountingUser acsiMediaUser;
    ConfigStream stream{CFG_STREAM_ST};   // outlives the runner
    std::unique_ptr<CoreLoopRunner> runner;
    StClient st;
};

struct Record {
    uint8_t type;
    std::string key;
    std::string value;
};

// Writes the 6-byte magic, then for each record the type, the key with its zero, a length byte and
// the value with its zero. Type 4 with key FIRST and value C:\A.IMG takes 1 + 6 + 1 + 9 = 17
// bytes, at offsets 6 to 22.
std::vector<uint8_t> cfgBlock(const std::vector<Record>& records, const char* magic = "QVCFG1")
{
    std::vector<uint8_t> b(6);
    memcpy(b.data(), magic, 6);
    for (const Record& r : records) {
        b.push_back(r.type);
        b.insert(b.end(), r.key.begin(), r.key.end());
        b.push_back(0);
        // The length counts the closing zero and is a single byte, so a value can have at most 254
        // characters before it wraps.
        b.push_back((uint8_t)(r.value.size() + 1));
        b.insert(b.end(), r.value.begin(), r.value.end());
        b.push_back(0);
    }
    // The zero fill doubles as the end record, because the next type byte reads as 0. Records
    // beyond 512 bytes would be cut here.
    b.resize(512, 0);
    return b;
}

}   // namespace

TEST_F(ConfigStreamSimTest, IdentifyAndUpdatingQuery)
{
    StResult r = cmd(CFG_CMD_IDENTIFY);
    EXPECT_EQ(0, r.status);
    ASSERT_EQ(32u, r.dataIn.size());
    EXPECT_EQ("Quorvane config console", std::string(r.dataIn.begin(), r.dataIn.begin() + 23));
    // The text takes 23 of the 32 bytes; the other 9 must be zero.
    for (size_t i = 23; i < 32; i++) {
        EXPECT_EQ(0, r.dataIn[i]);
    }

    for (bool starting : {false, true}) {
        isUpdateStartingFlag = starting;
        r = cmd(CFG_CMD_UPDATING_QUERY);
        std::vector<uint8_t> expected(16, 0);
        expected[0] = starting ? 1 : 0;
        expected[1] = 0xCF;
        EXPECT_EQ(expected, r.dataIn);
        EXPECT_EQ(0, r.status);
    }
    // The flag is a global, so it is put back for the tests that run later in this process.
    isUpdateStartingFlag = false;
}

TEST_F(ConfigStreamSimTest, UnknownCodeAndResolutionAnswerStatusOnly)
{
    StResult r = cmd(99);
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(r.dataIn.empty());

    r = cmd(CFG_CMD_SET_RESOLUTION, 3);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(r.dataIn.empty());

    r = cmd(CFG_CMD_SET_RESOLUTION, 1);
    EXPECT_EQ(0, r.status);
    r = cmd(CFG_CMD_REFRESH);
    // The first menu button, focused, 20 columns further right.
    std::string firstButton = std::string("\033Y") + (char)(4 + 32) + (char)(30 + 32) + "\033p[ ACSI IDs config  ]\033q";
    EXPECT_NE(std::string::npos, text(r.dataIn).find(firstButton));
}

TEST_F(ConfigStreamSimTest, KeysMoveTheFocusAndRetriesReplay)
{
    uint32_t before = stream.getLastCmdTimestamp();
    StResult r = cmd(CFG_CMD_REFRESH);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.dataIn.size() % 16);
    EXPECT_EQ("\033f\033E", text(r.dataIn).substr(0, 4));
    EXPECT_NE(before, stream.getLastCmdTimestamp());

    StResult down = cmd(CFG_CMD_KEYDOWN, KEY_DOWN);
    std::string t = text(down.dataIn);
    std::string second = std::string("\033Y") + (char)(6 + 32) + (char)(10 + 32) + "\033p[ Translated disks ]\033q";
    EXPECT_NE(std::string::npos, t.find(second));
    EXPECT_EQ(std::string::npos, t.find("\033E")) << "incremental";

    // The repeated command is answered from the copy: the key is not applied twice.
    StResult again = cmd(CFG_CMD_KEYDOWN, KEY_DOWN, true);
    EXPECT_EQ(down.dataIn, again.dataIn);
    EXPECT_EQ(down.status, again.status);

    // One step up reaches the first button only if the retry did not move the focus a second time.
    r = cmd(CFG_CMD_KEYDOWN, KEY_UP);
    std::string first = std::string("\033Y") + (char)(4 + 32) + (char)(10 + 32) + "\033p[ ACSI IDs config  ]\033q";
    EXPECT_NE(std::string::npos, text(r.dataIn).find(first));

    r = cmd(CFG_CMD_KEYDOWN, KEY_ESC);
    EXPECT_NE(std::string::npos, text(r.dataIn).find("Main menu"));
    r = cmd(CFG_CMD_GO_HOME);
    EXPECT_EQ("\033f\033E", text(r.dataIn).substr(0, 4));
}

TEST_F(ConfigStreamSimTest, ConsoleWithoutShellAnswersEmpty)
{
    StResult r = cmd(CFG_CMD_LINUXCONSOLE_GETSTREAM, 'l');
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(r.dataIn.empty());
}

TEST_F(ConfigStreamSimTest, SetCfgValueStoresTranslatedHostPaths)
{
    root.writeFile("/mnt/sda1/IMAGES/DISK.IMG", "image");
    TranslatedDisk* td = TranslatedDisk::createInstance(runner->core().getDataTrans(), nullptr, nullptr);
    ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1"));   // C:
    std::string hostImage = root.at("/mnt/sda1/IMAGES/DISK.IMG");

    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        // An absent key and an empty value look the same here, because getString is called with ""
        // as its default.
        std::vector<std::pair<std::string, std::string>> stored;   // key, value ("" = absent)
        int reloads;
    };
    const std::vector<Case> cases = {
        {"end record right after the magic", cfgBlock({}), {{"HDDIMAGE", ""}}, 0},
        {"no magic", cfgBlock({{4, "HDDIMAGE", "C:\\IMAGES\\DISK.IMG"}}, "QVCFG2"), {{"HDDIMAGE", ""}}, 0},
        {"drive letter form",
         cfgBlock({{4, "HDDIMAGE", "C:\\IMAGES\\DISK.IMG"}}),
         {{"HDDIMAGE", hostImage}},
         1},
        {"unknown type skipped, later records still read",
         cfgBlock({{9, "IGNORED", "x"}, {4, "OTHER_IMAGE", "C:\\IMAGES\\DISK.IMG"}}),
         {{"IGNORED", ""}, {"OTHER_IMAGE", hostImage}},
         1},
        {"keys that are no file name are refused",
         cfgBlock({{4, "../escape", "C:\\IMAGES\\DISK.IMG"}, {4, "..", "C:\\X"}, {4, "", "C:\\X"}}),
         {},
         0},
        {"a drive that is not attached stores nothing", cfgBlock({{4, "ZKEY", "Z:\\DISK.IMG"}}), {{"ZKEY", ""}}, 0},
    };
    for (const Case& c : cases) {
        Settings s;
        // Settings outlive a case, so both keys are emptied or a path stored earlier would satisfy
        // the next check.
        s.setString("HDDIMAGE", "");
        s.setString("OTHER_IMAGE", "");
        acsiMediaUser.reloads = 0;
        StResult r = cmd(CFG_CMD_SET_CFG_VALUE, 0, false, c.block);
        // Status 0 is expected even for a wrong magic or a refused key, so the client cannot tell
        // from it whether anything was stored.
        EXPECT_EQ(0, r.status) << c.name;
        for (const auto& kv : c.stored) {
            EXPECT_EQ(kv.second, s.getString(kv.first.c_str(), "")) << c.name << ": " << kv.first;
        }
        EXPECT_EQ(c.reloads, acsiMediaUser.reloads) << c.name;
    }
    // The key "../escape" must not have become a file one level above the settings.
    EXPECT_FALSE(root.exists("/qv/escape"));
}

TEST_F(ConfigStreamSimTest, SetCfgValueStopsAtARecordCutByTheBlockEnd)
{
    root.writeFile("/mnt/sda1/A.IMG", "a");
    TranslatedDisk* td = TranslatedDisk::createInstance(runner->core().getDataTrans(), nullptr, nullptr);
    ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1"));

    const size_t used = 6 + 1 + 6 + 1 + 9;   // the magic and the FIRST record
    // After FIRST: a record whose value would run past byte 511, and one whose key never ends.
    std::vector<uint8_t> valueOverrun = cfgBlock({{4, "FIRST", "C:\\A.IMG"}});
    // The second record starts at offset 23: type at 23, 400 key bytes at 24 to 423, and the key's
    // zero at 424.
    valueOverrun[used] = 4;
    memset(&valueOverrun[used + 1], 'K', 400);
    valueOverrun[used + 401] = 0;
    // The length byte is at 425, so the value would cover 426 to 680, well past the last byte at
    // 511.
    valueOverrun[used + 402] = 255;
    std::vector<uint8_t> keyOverrun = cfgBlock({{4, "FIRST", "C:\\A.IMG"}});
    keyOverrun[used] = 4;
    // Fills offsets 24 to 511, which is 512 - 23 - 1 = 488 bytes, and so leaves no zero to end the
    // key.
    memset(&keyOverrun[used + 1], 'K', 512 - used - 1);

    for (const std::vector<uint8_t>* block : {&valueOverrun, &keyOverrun}) {
        Settings s;
        // Without this reset the second block would pass on the path stored by the first one.
        s.setString("FIRST", "");
        acsiMediaUser.reloads = 0;
        StResult r = cmd(CFG_CMD_SET_CFG_VALUE, 0, false, *block);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(root.at("/mnt/sda1/A.IMG"), s.getString("FIRST", ""));
        EXPECT_EQ(1, acsiMediaUser.reloads);
    }
}

TEST_F(ConfigStreamSimTest, SetCfgValueWithoutTranslatorStoresNothing)
{
    Settings s;
    // No TranslatedDisk exists in this test. A non-empty old value shows that the key is left
    // alone and not merely cleared.
    s.setString("HDDIMAGE", "before");
    StResult r = cmd(CFG_CMD_SET_CFG_VALUE, 0, false, cfgBlock({{4, "HDDIMAGE", "C:\\X.IMG"}}));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("before", s.getString("HDDIMAGE", ""));
    EXPECT_EQ(0, acsiMediaUser.reloads);
}
