/*
 * Checks a settings store that keeps one file per key under /qv/settings, together with the ACSI
 * ID table and the floppy configuration built on it. Tests write through Settings and read the raw
 * files, or the other way round, so both the stored text and the parsed value are fixed. One test
 * also kills forked writers in the middle of a write and then starts the simulator on the same
 * root to see their leftovers removed.
 */
#include <gtest/gtest.h>

#include <string>
#include <filesystem>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/AcsiModule.h"
#include "drives/TranslatedDisk.h"
#include "sim/StClient.h"
#include "tests/support/SimProgram.h"

#include "core/CommandLineFlags.h"
#include "core/Settings.h"
#include "tests/support/TempRoot.h"

namespace {

struct SettingsTest : ::testing::Test {
    TempRoot root;
    // Reads the raw file and bypasses Settings, so format details such as a final newline are
    // visible.
    std::string file(const std::string& key) { return root.readFile("/qv/settings/" + key); }
};

}  // namespace

TEST_F(SettingsTest, FirstStartStoresDefaultsWithExactContents)
{
    // With the folder gone, constructing Settings has to create it and fill in the defaults; the
    // files are checked before any method is called.
    std::filesystem::remove_all(root.at("/qv/settings"));
    Settings s;
    EXPECT_EQ(file("ACSI_DEVTYPE_1"), "3\n");
    for (int id : {0, 2, 3, 4, 5, 6, 7}) {
        EXPECT_EQ(file("ACSI_DEVTYPE_" + std::to_string(id)), "0\n") << id;
    }
    // Letters and strings are stored without a newline, numbers and switches with one.
    EXPECT_EQ(file("DRIVELETTER_FIRST"), "C");
    EXPECT_EQ(file("DRIVELETTER_SHARED"), "P");
    EXPECT_EQ(file("DRIVELETTER_CONFDRIVE"), "O");
    EXPECT_EQ(file("MOUNT_RAW_NOT_TRANS"), "0\n");
    EXPECT_EQ(file("SHARED_ENABLED"), "0\n");
    EXPECT_EQ(file("SHARED_NFS_NOT_SAMBA"), "0\n");

    AcsiIdInfo ids;
    s.loadAcsiIDs(ids);
    // Only ID 1 is on, and each ID has the bit of its number: 1 << 1 = 0x02.
    EXPECT_EQ(ids.enabledIdBits, 0x02);
    EXPECT_TRUE(ids.gotDevTypeTranslated);
    // 0xFF means that no ID is set to an SD card.
    EXPECT_EQ(ids.sdCardAcsiId, 0xFF);
}

TEST_F(SettingsTest, TypedValuesRoundTripInTheirFileFormats)
{
    Settings s;
    s.setBool("B", true);
    s.setInt("I", -42);
    s.setFloat("F", 1.5f);
    s.setString("S", "hello world");
    s.setChar("C", 'x');
    EXPECT_EQ(file("B"), "1\n");
    EXPECT_EQ(file("I"), "-42\n");
    EXPECT_EQ(file("F"), "1.500000\n");
    EXPECT_EQ(file("S"), "hello world");
    EXPECT_EQ(file("C"), "x");
    EXPECT_TRUE(s.getBool("B", false));
    EXPECT_EQ(s.getInt("I", 0), -42);
    EXPECT_FLOAT_EQ(s.getFloat("F", 0), 1.5f);
    EXPECT_EQ(s.getString("S", ""), "hello world");
    EXPECT_EQ(s.getChar("C", 0), 'x');
}

TEST_F(SettingsTest, MissingOrUnparsableValuesGiveTheDefault)
{
    Settings s;
    // A number other than 1 reads as false and not as the default: "2" gives false although true
    // was passed. Only a file without a number falls back to the defaults, here true and 77.
    struct Case {
        const char* content;
        bool boolValue;
        int intValue;
    } cases[] = {
        {"2\n", false, 2},
        {"1\n", true, 1},
        {"text", true, 77},
        {"", true, 77},
    };
    for (const Case& c : cases) {
        root.writeFile("/qv/settings/K", c.content);
        EXPECT_EQ(s.getBool("K", true), c.boolValue) << c.content;
        EXPECT_EQ(s.getInt("K", 77), c.intValue) << c.content;
    }
    EXPECT_EQ(s.getString("NOPE", "def"), "def");
    EXPECT_EQ(s.getChar("NOPE", 'd'), 'd');
}

TEST_F(SettingsTest, LongStringReadsBackAsFirst255Characters)
{
    Settings s;
    std::string longText(300, 'a');
    // A value that is too long is cut on the way back, not refused: 300 characters go in and 255
    // come out.
    s.setString("LONG", longText.c_str());
    EXPECT_EQ(s.getString("LONG", ""), std::string(255, 'a'));
}

TEST_F(SettingsTest, InvalidKeyNamesAreRefused)
{
    Settings s;
    // A key is used as a file name, so these would name the folder itself or something outside it.
    // The write must be dropped and the read must give the default.
    for (const char* key : {"", ".", "..", "../escape", "a/b"}) {
        s.setString(key, "x");
        EXPECT_EQ(s.getString(key, "default"), "default") << key;
    }
    EXPECT_FALSE(root.exists("/qv/escape"));
}

TEST_F(SettingsTest, WritesReplaceTheFileAndLeaveNoTemporaries)
{
    Settings s;
    s.setString("HDDIMAGE", "/a/long/value/first");
    s.setString("HDDIMAGE", "/b");
    EXPECT_EQ(file("HDDIMAGE"), "/b");
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(root.at("/qv/settings"))) {
        std::string n = e.path().filename().string();
        // Temporary files have names starting with a dot, which no key written here has.
        if (n[0] == '.') {
            ADD_FAILURE() << "temporary left behind: " << n;
        }
        entries++;
    }
    // Guards against an empty listing, with which the loop above would pass without checking
    // anything.
    EXPECT_GT(entries, 0);
}

namespace {
std::vector<std::string> hiddenEntries(const std::string& dir)
{
    std::vector<std::string> out;
    // directory_iterator leaves out "." and "..", so each name returned is a real entry.
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n[0] == '.') {
            out.push_back(n);
        }
    }
    return out;
}
}  // namespace

// A write killed half way (the file size limit kills the writer in its write)
// leaves its temporary file; the next start of the program removes it.
TEST_F(SettingsTest, StartRemovesTemporariesOfInterruptedWrites)
{
    Settings().setString("HDDIMAGE", "/old");
    for (int i = 0; i < 3; i++) {
        pid_t child = fork();
        if (child == 0) {
            struct rlimit none = {0, 0};
            // Keeps the killed child from writing a core file.
            setrlimit(RLIMIT_CORE, &none);
            // With a limit of 0 bytes the first write to a file raises SIGXFSZ. The default action
            // set next makes that signal end the child, even if it was ignored before.
            setrlimit(RLIMIT_FSIZE, &none);
            signal(SIGXFSZ, SIG_DFL);
            Settings().setString("HDDIMAGE", "/new/value");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer was killed in its write";
    }
    std::vector<std::string> stale = hiddenEntries(root.at("/qv/settings"));
    // Three killed writers leave three files, so each used a name of its own, and the old value is
    // still in place.
    ASSERT_EQ(3u, stale.size());
    EXPECT_EQ(file("HDDIMAGE"), "/old");
    // Hidden but not a leftover of a write: the clean-up must not go by the leading dot alone.
    root.writeFile("/qv/settings/.profile", "not ours");

    SimProgram sim(root);
    // Waiting for an answer makes sure the start has got as far as serving commands before the
    // folder is examined.
    ASSERT_TRUE(sim.connectWhenReady(StClient::tagged(1, MODULE_TRANSLATED_DISK, TRAN_CMD_IDENTIFY, {})));
    // The running program may be in a write of its own (with its own temporary).
    for (const std::string& name : stale) {
        EXPECT_FALSE(root.exists("/qv/settings/" + name)) << name;
    }
    EXPECT_TRUE(root.exists("/qv/settings/.profile"));
    EXPECT_EQ(file("HDDIMAGE"), "/old");
    EXPECT_TRUE(sim.quit());
    // The program has ended, so no write can be under way and the exact list can be compared.
    EXPECT_EQ(std::vector<std::string>{".profile"}, hiddenEntries(root.at("/qv/settings")));
}

TEST_F(SettingsTest, SharedPasswordIsOwnerOnlyOnEveryWrite)
{
    Settings s;
    std::string path = root.at("/qv/settings/SHARED_PASSWORD");
    root.writeFile("/qv/settings/SHARED_PASSWORD", "old");
    // Starts from a file that others can read, so the write has to tighten the mode and not just
    // keep it.
    chmod(path.c_str(), 0644);
    s.setString("SHARED_PASSWORD", "secret");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file("SHARED_PASSWORD"), "secret");

    s.setString("OTHER", "x");
    ASSERT_EQ(stat(root.at("/qv/settings/OTHER").c_str(), &st), 0);
    // Other keys stay readable to group or others, so the strict mode is particular to the
    // password.
    EXPECT_NE(st.st_mode & 0044, 0u);
}

TEST_F(SettingsTest, AcsiIdTable)
{
    Settings s;
    // Type 1 is SD, 2 raw and 3 translated. In the first row IDs 0 and 3 are on, giving 0x01 +
    // 0x08 = 0x09; in the second IDs 1 and 7 give 0x02 + 0x80 = 0x82.
    struct Case {
        int types[8];
        uint8_t enabled;
        uint8_t sdId;
        bool raw, translated, sd;
    } cases[] = {
        {{1, 0, 0, 1, 0, 0, 0, 0}, 0x09, 3, false, false, true},   // highest SD id wins
        {{0, 2, 0, 0, 0, 0, 0, 3}, 0x82, 0xFF, true, true, false},
        {{-5, 9, 0, 0, 0, 0, 0, 2}, 0x82, 0xFF, true, false, false},  // negative is off, >3 only enables
    };
    for (const Case& c : cases) {
        for (int id = 0; id < 8; id++) {
            s.setInt(("ACSI_DEVTYPE_" + std::to_string(id)).c_str(), c.types[id]);
        }
        AcsiIdInfo ids;
        s.loadAcsiIDs(ids);
        EXPECT_EQ(ids.enabledIdBits, c.enabled);
        EXPECT_EQ(ids.sdCardAcsiId, c.sdId);
        EXPECT_EQ(ids.gotDevTypeRaw, c.raw);
        EXPECT_EQ(ids.gotDevTypeTranslated, c.translated);
        EXPECT_EQ(ids.gotDevTypeSd, c.sd);
    }
}

TEST_F(SettingsTest, AllIdsOffRestoresTheDefaultsIncludingDriveLetters)
{
    Settings s;
    for (int id = 0; id < 8; id++) {
        s.setInt(("ACSI_DEVTYPE_" + std::to_string(id)).c_str(), 0);
    }
    s.setChar("DRIVELETTER_FIRST", 'X');
    AcsiIdInfo ids;
    // With true, a table with every ID off is replaced by the defaults, and the changed drive
    // letter goes back to C as well.
    s.loadAcsiIDs(ids, true);
    EXPECT_EQ(ids.enabledIdBits, 0x02);
    EXPECT_EQ(s.getChar("DRIVELETTER_FIRST", 0), 'C');

    for (int id = 0; id < 8; id++) {
        s.setInt(("ACSI_DEVTYPE_" + std::to_string(id)).c_str(), 0);
    }
    // With false the empty table is accepted as it is, so no bit is set.
    s.loadAcsiIDs(ids, false);
    EXPECT_EQ(ids.enabledIdBits, 0);
}

TEST_F(SettingsTest, TestSwitchFixesTheIdTable)
{
    Settings s;
    // The switch overrides the stored types: IDs 0 and 1 are on (0x01 + 0x02 = 0x03) whatever the
    // files say.
    flags.test = true;
    AcsiIdInfo ids;
    s.loadAcsiIDs(ids);
    // Cleared before the checks because the flag is global and would change the table in later
    // tests.
    flags.test = false;
    EXPECT_EQ(ids.acsiIdDevType[0], DEVTYPE_TRANSLATED);
    EXPECT_EQ(ids.acsiIdDevType[1], DEVTYPE_SD);
    EXPECT_EQ(ids.sdCardAcsiId, 1);
    EXPECT_EQ(ids.enabledIdBits, 0x03);
}

TEST_F(SettingsTest, FloppyConfigDefaultsAndRoundTrip)
{
    Settings s;
    FloppyConfig c;
    s.loadFloppyConfig(c);
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.id, 0);
    EXPECT_FALSE(c.writeProtected);
    EXPECT_TRUE(c.soundEnabled);
    // All four values differ from the defaults checked above, so a field that was not saved or not
    // loaded would show.
    c = FloppyConfig{false, 1, true, false};
    s.saveFloppyConfig(c);
    // A fresh object, so the values cannot simply be those left in c.
    FloppyConfig back;
    s.loadFloppyConfig(back);
    EXPECT_FALSE(back.enabled);
    EXPECT_EQ(back.id, 1);
    EXPECT_TRUE(back.writeProtected);
    EXPECT_FALSE(back.soundEnabled);
}
