/*
 * Drives the settings screens of a config tool by key codes and checks what they paint, store and
 * set in motion. In the fixture tests a simulated ST client sends one command at a time to a
 * running core loop, which passes it to the plugged-in ConfigStream; the reply is rendered to text
 * rows for the checks. The later tests without the fixture call a ConfigStream directly, or
 * through a pipe. Files live under a scratch root, while recorders stand in for the host, the
 * mount queue and the download queue. The update flag and times are process-wide, so tests put
 * them back when they finish.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/ConfigKeyCode.h"
#include "config/ConfigScreenLinks.h"
#include "config/ConfigStream.h"
#include "config/ConfigWidget.h"
#include "config/UpdateState.h"
#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/DownloadQueue.h"
#include "core/Flavour.h"
#include "core/HwInfo.h"
#include "core/ISettingsUser.h"
#include "core/MountQueue.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "ikbd/IkbdThread.h"
#include "services/Update.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

namespace {

// Each value is the number of KEY_DOWN presses from the first main menu item to the entry, because
// openScreen() gets there by counting. Inserting a menu item above one of these shifts its number.
enum MenuEntry { MENU_FLOPPY = 4, MENU_NETWORK = 5, MENU_IKBD = 6, MENU_OTHER = 7, MENU_UPDATE = 8 };

// Ignores the type it is given and only counts calls. What makes a count mean "floppy settings
// changed" is that SetUp() registers it for SETTINGSUSER_FLOPPY_CONFIG alone.
class CountingUser : public ISettingsUser {
public:
    void reloadSettings(int) override { reloads++; }
    int reloads = 0;
};

// Takes over the mount queue handlers for its lifetime, so an interface restart is noted instead
// of carried out. The lock lets a handler run on another thread than the one reading the list. A
// request gets the new list length as its id, and the second handler reports any id as done at
// once.
struct MountRecorder {
    std::mutex mtx;
    std::vector<uint32_t> actions;
    MountRecorder()
    {
        MountQueue::setHandlers(
            [this](MountRequest& r) {
                std::lock_guard<std::mutex> lock(mtx);
                actions.push_back(r.action);
                return (int32_t)actions.size();
            },
            [](int32_t) { return (int)MOUNT_STATE_DONE; });
    }
    ~MountRecorder() { MountQueue::setHandlers(nullptr, nullptr); }
    // Returns only the eth0 and wlan0 restarts, in the order requested, and empties the whole
    // list, other actions included. A check therefore sees just what was requested since the
    // previous call, and a second call straight after returns nothing.
    std::vector<uint32_t> restarts()
    {
        std::lock_guard<std::mutex> lock(mtx);
        std::vector<uint32_t> r;
        for (uint32_t a : actions) {
            if (a == MOUNT_ACTION_RESTART_ETH0 || a == MOUNT_ACTION_RESTART_WLAN0) {
                r.push_back(a);
            }
        }
        actions.clear();
        return r;
    }
};

// The settings screens through the real core dispatch and the simulated Ruvo,
// driven with the key codes the ST tool sends.
class ConfigSettingsScreensSimTest : public ::testing::Test {
protected:
    // The stream gets its data transport and reload registry, and is plugged in as a module,
    // before the loop starts, so the first command already finds it complete.
    void SetUp() override
    {
        runner.reset(new CoreLoopRunner());
        stream.setAcsiDataTrans(runner->core().getDataTrans());
        stream.setSettingsReloadRegistry(runner->core().getSettingsReloadRegistry());
        runner->core().getSettingsReloadRegistry()->addSettingsUser(&floppyUser, SETTINGSUSER_FLOPPY_CONFIG);
        runner->core().plugModule(MODULE_CONFIG_STREAM, &stream);
        ASSERT_TRUE(runner->start());
    }
    // The loop is stopped first, so it can no longer touch the recorder or the globals reset
    // below. Those globals outlive the fixture: a leftover isUpdateStartingFlag, for instance,
    // would make the next test's EXPECT_FALSE on it fail.
    void TearDown() override
    {
        runner->stop();
        recorder.reset();   // only once the core loop has stopped
        // The floppy test links a lambda that refers to a counter local to its body. That counter
        // is gone by now, so the link must not survive into a later test.
        ConfigScreenLinks::get().beeperReloadSettings = nullptr;
        isUpdateStartingFlag = false;
        updateTerminateTime = 0;
        lastUpdateCheckTime = 0;
        ikbdReloadRequested = false;
        std::vector<std::string> findings = SimChips::get().findings();
        // The streamed part is evaluated only when the expectation fails, so findings[0] is not
        // read from an empty list.
        EXPECT_TRUE(findings.empty()) << findings[0];
    }

    // Sends one command with one parameter byte and waits for the reply. A timeout or non-zero
    // status is recorded as a failure but does not end the test, so the caller still gets the
    // result, possibly with no data in it.
    StResult cmd(uint8_t code, uint8_t param = 0)
    {
        StResult r = st.send(StClient::tagged(1, MODULE_CONFIG_STREAM, code, {param}));
        EXPECT_FALSE(r.timedOut) << "command " << (int)code;
        EXPECT_EQ(0, r.status) << "command " << (int)code;
        return r;
    }
    void key(uint8_t k) { cmd(CFG_CMD_KEYDOWN, k); }
    // Going home first makes the count start from the same place whatever screen or message an
    // earlier step left open. The focus must then be on the first menu item, or the presses end on
    // another entry.
    void openScreen(int menuIndex)
    {
        cmd(CFG_CMD_GO_HOME);
        for (int i = 0; i < menuIndex; i++) {
            key(KEY_DOWN);
        }
        key(KEY_ENTER);
    }
    // Moves the focus down until the widget with this id has it.
    void focus(int id)
    {
        for (int i = 0; i < 80; i++) {
            ConfigWidget* w = stream.findWidgetById(id);
            ASSERT_NE(nullptr, w) << "no widget " << id;
            if (w->hasFocus()) {
                return;
            }
            key(KEY_DOWN);
        }
        FAIL() << "widget " << id << " never got the focus";
    }
    // Space acts on whatever has the focus: it flips a checkbox, chooses a radio button or pushes
    // a button. The same helper therefore serves for options and for Save.
    void press(int id)
    {
        focus(id);
        key(' ');
    }
    // Replaces the field's content instead of adding to it: the cursor goes to the end, and 70
    // backspaces clear more than these fields hold. An empty text thus leaves the field empty,
    // which the tests for missing values rely on.
    void type(int id, const std::string& text)
    {
        focus(id);
        key(KEY_END);
        for (int i = 0; i < 70; i++) {
            key(KEY_BACKSP);
        }
        for (char c : text) {
            key((uint8_t)c);
        }
    }
    // The screen as the ST paints it after a full redraw: 24 rows of 40 columns.
    std::vector<std::string> screen()
    {
        StResult r = cmd(CFG_CMD_REFRESH);
        std::string s(r.dataIn.begin(), r.dataIn.end());
        s = s.substr(0, s.find('\0'));
        char canvas[ConfigStream::kDumpCanvasSize];
        ConfigStream::renderStreamToText(s.data(), (int)s.size(), canvas, sizeof(canvas));
        std::vector<std::string> rows;
        std::istringstream in(canvas);
        for (std::string line; std::getline(in, line);) {
            rows.push_back(line);
        }
        return rows;
    }
    std::string at(int row, int col, size_t len) { return screen()[(size_t)row].substr((size_t)col, len); }
    // The text of the message box shown, with its line breaks as '|'.
    std::string message()
    {
        std::vector<std::string> rows = screen();
        if (!stream.isShowingMessage()) {
            return "";
        }
        std::string m;
        for (int r = 10; r < 20; r++) {
            std::string line = rows[(size_t)r];
            line.erase(line.find_last_not_of(' ') + 1);
            if (!line.empty()) {
                m += (m.empty() ? "" : "|") + line;
            }
        }
        return m;
    }
    // A message box has its title in the row where a screen has its name. Without a box the result
    // is empty, so a screen's name cannot pass for a message title.
    std::string title() { return stream.isShowingMessage() ? screenName() : ""; }
    // A string of spaces only becomes empty: the first erase gets npos and removes everything, and
    // in the second npos + 1 wraps to 0.
    static std::string trimmed(std::string s)
    {
        s.erase(0, s.find_first_not_of(' '));
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    }
    // Row 1 without the heartbeat in its last column.
    std::string screenName() { return trimmed(screen()[1].substr(0, 39)); }

    // A recorder in place of the host for this test, kept until the core loop has stopped.
    RecordingHostSystem& recordHost(bool passThrough = false)
    {
        recorder.reset(new RecordingHostSystem(passThrough));
        return *recorder;
    }

    // Members are built in this order, before SetUp(), and destroyed in reverse. The scratch root
    // is thus in place before anything else here can use files, and it goes last.
    TempRoot root;
    CountingUser floppyUser;
    ConfigStream stream{CFG_STREAM_ST};   // outlives the runner
    std::unique_ptr<RecordingHostSystem> recorder;
    std::unique_ptr<CoreLoopRunner> runner;
    StClient st;
};

}  // namespace

//------------------------------------------------------------------------------
// Other settings

TEST_F(ConfigSettingsScreensSimTest, OtherScreenShowsTheStoredValuesInItsFields)
{
    struct Case {
        float offset;
        int frameSkip;
        int resolution;
        const char* offsetShown;
        const char* frameSkipShown;
        const char* lowBox;
        const char* midBox;
    };
    // The values are stored directly, not through the screen, so they can lie outside what it
    // accepts. A frame skip of 9 is shown as 10 and one of 300 as 255. An offset of -10.00 is cut
    // to the field's four characters, "-10.". Resolution 3 is neither low nor mid, so both boxes
    // stay empty.
    const Case cases[] = {
        {0.0f, 20, 1, "[0.00]", "[20 ]", "[ * ]", "[   ]"},
        {1.5f, 9, 2, "[1.50]", "[10 ]", "[   ]", "[ * ]"},
        {-10.0f, 300, 3, "[-10.]", "[255]", "[   ]", "[   ]"},
    };
    // With no server stored the screen shows the built-in default.
    std::remove(root.at("/qv/settings/TIME_NTP_SERVER").c_str());
    for (const Case& c : cases) {
        Settings s;
        s.setBool("TIME_SET", false);
        s.setFloat("TIME_UTC_OFFSET", c.offset);
        s.setInt("SCREENCAST_FRAMESKIP", c.frameSkip);
        s.setInt("SCREEN_RESOLUTION", c.resolution);
        openScreen(MENU_OTHER);
        std::vector<std::string> rows = screen();
        EXPECT_EQ("Other settings", trimmed(rows[1].substr(0, 39)));
        EXPECT_EQ("       Update time from internet", rows[5].substr(0, 32));
        EXPECT_EQ("[   ]", rows[6].substr(20, 5));
        // The compared length is the opening bracket plus the default name, so the padding behind
        // the name does not matter.
        EXPECT_EQ(std::string("[") + kDefaultNtpServer, rows[7].substr(20, 1 + strlen(kDefaultNtpServer)));
        EXPECT_EQ(c.offsetShown, rows[8].substr(20, 6)) << c.offset;
        EXPECT_EQ(c.frameSkipShown, rows[11].substr(20, 5)) << c.frameSkip;
        EXPECT_EQ(c.lowBox, rows[14].substr(20, 5));
        EXPECT_EQ(c.midBox, rows[15].substr(20, 5));
        EXPECT_EQ("[ Reset all settings]", rows[17].substr(10, 21));
        EXPECT_EQ("[   Save   ]", rows[19].substr(6, 12));
        EXPECT_EQ("[  Cancel  ]", rows[19].substr(22, 12));
    }
}

TEST_F(ConfigSettingsScreensSimTest, OtherScreenSavesLimitedFrameSkipAndTheTimezone)
{
    struct Case {
        const char* frameSkipTyped;
        int frameSkipStored;
        const char* offsetTyped;
        float offsetStored;
        const char* tz;
    };
    // The frame skip is limited to 10..255, so "5" and an empty field give 10 and "999" gives 255.
    // The TZ text has the opposite sign to the offset, as POSIX counts hours west of UTC: -10
    // becomes UTC+10, and 1.5 becomes UTC-01:30. Minutes appear only when they are not zero.
    const Case cases[] = {
        {"5", 10, "-10.", -10.0f, "UTC+10"},
        {"999", 255, "1.5", 1.5f, "UTC-01:30"},
        {"", 10, "", 0.0f, "UTC"},
        {"42", 42, "2", 2.0f, "UTC-02"},
    };
    for (const Case& c : cases) {
        Settings s;
        s.setInt("SCREEN_RESOLUTION", 1);
        // Must be on again for every case, because pressing 42 flips the checkbox: starting from
        // the value saved by the previous case would switch time sync on.
        s.setBool("TIME_SET", true);
        openScreen(MENU_OTHER);
        press(42);   // time sync off
        type(43, "10.0.0.1");
        type(44, c.offsetTyped);
        type(45, c.frameSkipTyped);
        // Id 5 is the Save button, here as well as on the IKBD, floppy and network screens. A
        // successful save returns to the main menu, while a refused one leaves a message showing.
        press(5);
        EXPECT_TRUE(stream.isMainMenuShown()) << c.frameSkipTyped;
        EXPECT_FALSE(stream.isShowingMessage());
        // The defaults passed to these reads differ from the expected values, so an entry that was
        // never written fails the check instead of passing by luck.
        EXPECT_FALSE(s.getBool("TIME_SET", true));
        EXPECT_EQ("10.0.0.1", s.getString("TIME_NTP_SERVER", ""));
        EXPECT_EQ(c.frameSkipStored, s.getInt("SCREENCAST_FRAMESKIP", -1)) << c.frameSkipTyped;
        EXPECT_FLOAT_EQ(c.offsetStored, s.getFloat("TIME_UTC_OFFSET", 99.0f)) << c.offsetTyped;
        EXPECT_EQ(1, s.getInt("SCREEN_RESOLUTION", -5));
        EXPECT_EQ(std::string("export TZ=\"") + c.tz + "\"\n", root.readFile("/etc/profile.d/set_timezone.sh"));
        // The new zone has to reach the running process too, not just the profile script, which
        // only later logins read.
        EXPECT_STREQ(c.tz, getenv("TZ"));
    }
}

TEST_F(ConfigSettingsScreensSimTest, OtherScreenWithoutAResolutionStoresMinusOne)
{
    Settings s;
    // The value 3 matches neither radio button, so the screen opens with no choice made. Saving it
    // untouched then replaces the 3 with -1.
    s.setInt("SCREEN_RESOLUTION", 3);
    openScreen(MENU_OTHER);
    press(5);
    EXPECT_EQ(-1, s.getInt("SCREEN_RESOLUTION", 0));

    // Choosing mid afterwards stores 2; the radio pair holds one choice.
    openScreen(MENU_OTHER);
    focus(45);
    key(KEY_DOWN);   // low
    key(KEY_DOWN);   // mid
    key(' ');
    EXPECT_EQ(2, stream.getCheckedInGroup(46));
    press(5);
    EXPECT_EQ(2, s.getInt("SCREEN_RESOLUTION", 0));
}

//------------------------------------------------------------------------------
// IKBD

TEST_F(ConfigSettingsScreensSimTest, IkbdScreenShowsTheKeyNamesWhereTheyBelong)
{
    openScreen(MENU_IKBD);
    std::vector<std::string> rows = screen();
    EXPECT_EQ("IKBD settings", trimmed(rows[1].substr(0, 39)));
    EXPECT_EQ("[   ]", rows[3].substr(33, 5));
    EXPECT_EQ("[ * ]", rows[6].substr(33, 5));   // wheel as keys, default on
    // Joystick 0: fire, up / left, down, right.
    EXPECT_EQ("  [LSHIFT    ][W         ]  ", rows[12].substr(0, 28));
    EXPECT_EQ("  [A         ][S         ][D         ]  ", rows[13].substr(0, 40));
    EXPECT_EQ("  [RSHIFT    ][UP        ]  ", rows[19].substr(0, 28));
    EXPECT_EQ("  [LEFT      ][DOWN      ][RIGHT     ]  ", rows[20].substr(0, 40));
}

TEST_F(ConfigSettingsScreensSimTest, IkbdScreenRefusesBadKeySetsAndSavesGoodOnes)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> typed;
        const char* message;   // nullptr: saved
    };
    // Fields 51 and 55 belong to joystick 0, 57 and 60 to joystick 1. Typing LEFT into 60 repeats
    // a key within the second set. Typing A into 57 leaves that set without repeats, but A is
    // already joystick 0's left key, so the check across both sets refuses it.
    const Case cases[] = {
        {"empty joy 0 field", {{51, ""}}, "Keyboard Joy 0 settings are invalid!|Please fix this and try again."},
        {"repeated joy 1 key", {{60, "LEFT"}}, "Keyboard Joy 1 settings are invalid!|Please fix this and try again."},
        {"A in both sets", {{57, "A"}}, "Keyboard Joy 0 and Joy 1 settings invalid!|Please fix this and try again."},
        {"lower case typed is stored upper case", {{55, "q"}}, nullptr},
    };
    for (const Case& c : cases) {
        // Both key sets and the reload flag are put back for each case, so the outcome depends
        // only on what this case types and not on a save by an earlier one.
        Settings s;
        s.setString("KEYBOARD_KEYS_JOY0", "A%S%D%W%LSHIFT");
        s.setString("KEYBOARD_KEYS_JOY1", "LEFT%DOWN%RIGHT%UP%RSHIFT");
        ikbdReloadRequested = false;
        openScreen(MENU_IKBD);
        for (const auto& t : c.typed) {
            type(t.first, t.second);
        }
        press(5);
        if (c.message) {
            EXPECT_EQ("Warning", title()) << c.name;
            EXPECT_EQ(c.message, message()) << c.name;
            EXPECT_FALSE(ikbdReloadRequested) << c.name;
            EXPECT_EQ("A%S%D%W%LSHIFT", s.getString("KEYBOARD_KEYS_JOY0", "")) << c.name;
            key(' ');   // OK: the screen and what was typed are still there
            EXPECT_EQ("IKBD settings", screenName()) << c.name;
        } else {
            EXPECT_TRUE(stream.isMainMenuShown()) << c.name;
            EXPECT_TRUE(ikbdReloadRequested) << c.name;
            // Stored left, down, right, up, fire: the typed up key is the fourth.
            EXPECT_EQ("A%S%D%Q%LSHIFT", s.getString("KEYBOARD_KEYS_JOY0", "")) << c.name;
            EXPECT_EQ("LEFT%DOWN%RIGHT%UP%RSHIFT", s.getString("KEYBOARD_KEYS_JOY1", "")) << c.name;
        }
    }
}

// Three of the four switches are pressed, yet all four must be stored. Each read passes the
// opposite of the expected value as its default, so a switch that was not written fails.
TEST_F(ConfigSettingsScreensSimTest, IkbdScreenStoresItsFourSwitches)
{
    openScreen(MENU_IKBD);
    press(47);
    press(48);
    press(50);
    press(5);
    Settings s;
    EXPECT_TRUE(s.getBool("JOY_FIRST_IS_0", false));
    EXPECT_FALSE(s.getBool("MOUSE_WHEEL_AS_KEYS", true));
    EXPECT_FALSE(s.getBool("KEYBORD_JOY0", true));
    EXPECT_TRUE(s.getBool("KEYBORD_JOY1", false));
    EXPECT_TRUE(ikbdReloadRequested);
}

//------------------------------------------------------------------------------
// Floppy

TEST_F(ConfigSettingsScreensSimTest, FloppyScreenLoadsSavesAndTellsReloadAndBeeper)
{
    int beeperReloads = 0;
    // The counter is captured by reference, so the link is valid only while this test body runs;
    // TearDown() removes it.
    ConfigScreenLinks::get().beeperReloadSettings = [&beeperReloads] { beeperReloads++; };
    Settings s;
    FloppyConfig c;
    c.enabled = true;
    c.id = 1;
    c.writeProtected = false;
    c.soundEnabled = true;
    s.saveFloppyConfig(c);

    openScreen(MENU_FLOPPY);
    std::vector<std::string> rows = screen();
    EXPECT_EQ("Floppy configuration", trimmed(rows[1].substr(0, 39)));
    EXPECT_EQ("     Floppy enabled   [ * ]", rows[6].substr(0, 27));
    EXPECT_EQ("     Drive ID         [   ]   [ * ]", rows[9].substr(0, 35));
    EXPECT_EQ("[   ]", rows[12].substr(22, 5));
    EXPECT_EQ("[ * ]", rows[15].substr(22, 5));

    // Unchanged: still a reload of type 4 and one for the beeper.
    press(5);
    EXPECT_TRUE(stream.isMainMenuShown());
    EXPECT_EQ(1, floppyUser.reloads);
    EXPECT_EQ(1, beeperReloads);

    openScreen(MENU_FLOPPY);
    // From here the four stored values are all turned round: enabled to off, drive 1 to 0, write
    // protection to on, sound to off. A field that was not saved would thus keep its old value and
    // be noticed.
    press(36);
    focus(38);
    key(KEY_UP);    // onto the drive id pair: drive 1
    key(KEY_LEFT);  // drive 0
    key(' ');
    press(38);
    press(39);
    press(5);
    FloppyConfig stored;
    s.loadFloppyConfig(stored);
    EXPECT_FALSE(stored.enabled);
    EXPECT_EQ(0, stored.id);
    EXPECT_TRUE(stored.writeProtected);
    EXPECT_FALSE(stored.soundEnabled);
    // The counts run on from the first save, so 2 means exactly one more notification for the
    // second one.
    EXPECT_EQ(2, floppyUser.reloads);
    EXPECT_EQ(2, beeperReloads);
}

// This test sets no beeper link, and TearDown() clears the one from other tests. Saving must then
// skip the beeper but still store the values and notify the floppy user.
TEST_F(ConfigSettingsScreensSimTest, FloppySaveWithoutBeeperLinkStillSaves)
{
    openScreen(MENU_FLOPPY);
    press(38);
    press(5);
    Settings s;
    EXPECT_TRUE(s.getBool("FLOPPYCONF_WRITEPROTECTED", false));
    EXPECT_EQ(1, floppyUser.reloads);
}

//------------------------------------------------------------------------------
// Network

namespace {
const std::string kWpaFile = flavour::wpaSupplicantFile;
}

TEST_F(ConfigSettingsScreensSimTest, NetworkScreenRefusesStaticInterfacesWithoutValidAddresses)
{
    MountRecorder mounts;
    struct Case {
        const char* name;
        std::vector<int> pressed;
        std::vector<std::pair<int, std::string>> typed;
        const char* message;
    };
    const std::string dnsMsg =
        "If ethermet or wifi doesn't use DHCP,|you must specify a valid DNS!|Please fix this and try again.";
    const std::string ethMsg = "Some ethernet network address|has invalid format or is empty.|Please fix this and try again.";
    const std::string wlanMsg = "Some wifi network address|has invalid format or is empty.|Please fix this and try again.";
    // A complete and valid eth0 set, so that in the first case the missing DNS is the only thing
    // to refuse.
    const std::vector<std::pair<int, std::string>> goodEth = {{10, "10.0.0.2"}, {11, "255.0.0.0"}, {12, "10.0.0.1"}};
    const Case cases[] = {
        {"eth0 static, empty DNS", {14}, goodEth, dnsMsg.c_str()},
        {"eth0 static, DNS 1.2.3", {14}, {{13, "1.2.3"}, {10, "10.0.0.2"}, {11, "255.0.0.0"}, {12, "10.0.0.1"}}, dnsMsg.c_str()},
        {"eth0 static, gateway 1.2.3.256", {14}, {{13, "8.8.8.8"}, {10, "10.0.0.2"}, {11, "255.0.0.0"}, {12, "1.2.3.256"}}, ethMsg.c_str()},
        {"eth0 static, empty mask", {14}, {{13, "8.8.8.8"}, {10, "10.0.0.2"}, {11, ""}, {12, "10.0.0.1"}}, ethMsg.c_str()},
        {"wlan0 static with Wi-Fi off", {21, 18}, {{13, "8.8.8.8"}, {15, "10.0.0.2"}, {16, "255.0.0.0"}}, wlanMsg.c_str()},
    };
    for (const Case& c : cases) {
        // Opening the screen again drops what the previous case typed and switched. Nothing was
        // saved, so both interfaces start on DHCP again and one press turns it off.
        openScreen(MENU_NETWORK);
        ASSERT_EQ("Network settings", screenName());
        for (int id : c.pressed) {
            press(id);
        }
        for (const auto& t : c.typed) {
            type(t.first, t.second);
        }
        press(5);
        EXPECT_EQ("Warning", title()) << c.name;
        EXPECT_EQ(c.message, message()) << c.name;
        key(' ');
        EXPECT_EQ("Network settings", screenName()) << c.name;
    }
    // Checked once after all cases: a single refused save that had written the file or asked for a
    // restart would show here.
    EXPECT_FALSE(root.exists("/etc/network/interfaces"));
    EXPECT_TRUE(mounts.restarts().empty());
}

TEST_F(ConfigSettingsScreensSimTest, NetworkScreenSavesWhatChangedAndRestartsThoseInterfaces)
{
    MountRecorder mounts;
    // Start: both on DHCP, Wi-Fi on, a hostname.
    root.writeFile("/etc/hostname", "atari");
    root.writeFile("/etc/hosts", "127.0.0.1\tlocalhost\n");
    root.writeFile("/etc/dhcpcd.conf", "# empty\n");
    root.mkdirs("/etc/network");
    root.writeFile(kWpaFile, "network={\n    ssid=\"home\"\n    psk=\"secret12\"\n}\n");

    openScreen(MENU_NETWORK);
    std::vector<std::string> rows = screen();
    EXPECT_EQ("   Hostname        [atari          ]", rows[3].substr(0, 36));
    EXPECT_EQ("[*]", rows[7].substr(19, 3));
    EXPECT_EQ("[*]", rows[13].substr(19, 3));
    EXPECT_EQ("[home           ]", rows[14].substr(19, 17));
    EXPECT_EQ("[********       ]", rows[15].substr(19, 17));

    // Nothing changed: nothing written, nothing restarted.
    press(5);
    EXPECT_TRUE(stream.isMainMenuShown());
    EXPECT_FALSE(root.exists("/etc/network/interfaces"));
    EXPECT_TRUE(mounts.restarts().empty());

    if (!flavour::networkSettingsRaspbian) {
        return;   // the rest reads the Raspbian files
    }
    // The host name alone: files rewritten, no restart.
    openScreen(MENU_NETWORK);
    type(9, "falcon");
    press(5);
    EXPECT_EQ("falcon", root.readFile("/etc/hostname"));
    EXPECT_TRUE(root.exists("/etc/network/interfaces"));
    EXPECT_TRUE(mounts.restarts().empty());

    // An empty host name is saved as the device's own.
    openScreen(MENU_NETWORK);
    type(9, "");
    press(5);
    EXPECT_EQ("Quorvane", root.readFile("/etc/hostname"));

    // eth0 static, typed with leading zeros: stored in normal form; only eth0 restarts.
    openScreen(MENU_NETWORK);
    press(14);
    type(13, "008.008.004.004");
    type(10, "192.168.001.010");
    type(11, "255.255.0.0");
    type(12, "192.168.1.1");
    press(5);
    EXPECT_TRUE(stream.isMainMenuShown());
    EXPECT_FALSE(stream.isShowingMessage());
    std::string dhcpcd = root.readFile("/etc/dhcpcd.conf");
    EXPECT_NE(std::string::npos,
              dhcpcd.find("interface eth0\nstatic ip_address=192.168.1.10/16\nstatic routers=192.168.1.1\n"
                          "static domain_name_servers=8.8.4.4\n\n"))
        << dhcpcd;
    EXPECT_EQ(std::string::npos, dhcpcd.find("interface wlan0"));
    // The list was last emptied before the empty host name was saved, so finding eth0 alone also
    // proves that saving that name restarted nothing.
    EXPECT_EQ(std::vector<uint32_t>({MOUNT_ACTION_RESTART_ETH0}), mounts.restarts());
    // Position 0 means that the name server line has to open the file, not just occur in it.
    EXPECT_EQ(0, root.readFile("/etc/resolv.conf").find("nameserver 8.8.4.4\n"));

    // Only the PSK: wlan0 restarts, eth0 does not.
    openScreen(MENU_NETWORK);
    type(20, "another-key");
    press(5);
    EXPECT_NE(std::string::npos, root.readFile(kWpaFile).find("    psk=\"another-key\"\n"));
    EXPECT_EQ(std::vector<uint32_t>({MOUNT_ACTION_RESTART_WLAN0}), mounts.restarts());

    // Wi-Fi off: the setting follows, wlan0 restarts.
    openScreen(MENU_NETWORK);
    press(21);
    press(5);
    Settings s;
    EXPECT_FALSE(s.getBool("WIFI_ENABLED", true));
    EXPECT_EQ(std::vector<uint32_t>({MOUNT_ACTION_RESTART_WLAN0}), mounts.restarts());
}

TEST_F(ConfigSettingsScreensSimTest, NetworkScreenWithACharacterTheFilesCannotHoldWritesNothing)
{
    MountRecorder mounts;
    root.writeFile("/etc/hostname", "atari");
    root.writeFile("/etc/dhcpcd.conf", "# empty\n");
    openScreen(MENU_NETWORK);
    // Keys never type control bytes; a text that holds one anyway is refused whole.
    stream.setTextById(19, std::string("net\x0Bwork"));
    press(5);
    EXPECT_EQ("Warning", title());
    EXPECT_FALSE(root.exists("/etc/network/interfaces"));
    EXPECT_EQ("atari", root.readFile("/etc/hostname"));
    EXPECT_TRUE(mounts.restarts().empty());
}

// A file that cannot be replaced (here a folder stands in its place) is reported,
// and no interface is restarted on files only partly written.
TEST_F(ConfigSettingsScreensSimTest, NetworkScreenReportsAFileItCouldNotWriteAndRestartsNothing)
{
    MountRecorder mounts;
    root.writeFile("/etc/hostname", "atari");
    root.writeFile("/etc/hosts", "127.0.0.1\tlocalhost\n");
    root.mkdirs("/etc/network");
    // The folder blocks the file that takes the static addresses, and which file that is depends
    // on the flavour. The addresses typed below are valid, so the warning can come only from the
    // failed write and not from the address check.
    root.mkdirs(flavour::networkSettingsRaspbian ? "/etc/dhcpcd.conf" : "/etc/network/interfaces");
    openScreen(MENU_NETWORK);
    press(14);   // eth0 static
    type(10, "192.168.1.10");
    type(11, "255.255.255.0");
    type(12, "192.168.1.1");
    type(13, "8.8.8.8");
    press(5);
    EXPECT_EQ("Warning", title());
    EXPECT_NE(std::string::npos, message().find("Saving the network settings failed.")) << message();
    EXPECT_TRUE(mounts.restarts().empty());
}

//------------------------------------------------------------------------------
// Update screen

TEST_F(ConfigSettingsScreensSimTest, UpdateScreenShowsDeviceAndVersions)
{
    // Opening the update screen can start the check script, so the recorder has to be in place
    // first.
    recordHost();
    hwInfo.hwVersion = 2;
    hwInfo.hddIface = HDD_IFACE_SCSI;
    Version v;
    v.fromNumbers(2018, 3, 7);
    updateVersions.set(UPDATE_COMPONENT_APP, v);
    v.fromNumbers(2020, 11, 30);
    updateVersions.set(UPDATE_COMPONENT_TILKA, v);
    v.fromNumbers(2019, 1, 2);
    updateVersions.set(UPDATE_COMPONENT_RUVO, v);
    updateVersions.set(UPDATE_COMPONENT_XILINX, Version());

    openScreen(MENU_UPDATE);
    std::vector<std::string> rows = screen();
    // The globals are put back as soon as the rows are captured. The ASSERT further down could
    // otherwise leave the test early with the changed hardware data still set for the next one.
    hwInfo.hwVersion = 1;
    hwInfo.hddIface = HDD_IFACE_ACSI;
    updateVersions.clear();

    EXPECT_EQ("Software & Firmware updates", trimmed(rows[1].substr(0, 39)));
    EXPECT_EQ("     Hardware version  :   v. 2", rows[4].substr(0, 31));
    EXPECT_EQ("     HDD interface type:   SCSI", rows[5].substr(0, 31));
    EXPECT_EQ(std::string("     Linux distribution:   ") + flavour::distroName,
              rows[6].substr(0, 27 + strlen(flavour::distroName)));
    // A flavour without the model row has everything below it one row higher, so the main app line
    // expected in row 13 is then in row 12.
    int shift = flavour::updateScreenHasModelRow ? 0 : -1;
    EXPECT_EQ("        Main App     2018-03-07    ", rows[(size_t)(13 + shift)].substr(0, 35));
    EXPECT_EQ("        Tilka        2020-11-30    ", rows[(size_t)(14 + shift)].substr(0, 35));
    EXPECT_EQ("        Ruvo         2019-01-02    ", rows[(size_t)(15 + shift)].substr(0, 35));
    EXPECT_EQ("        Xilinx       0000-00-00    ", rows[(size_t)(16 + shift)].substr(0, 35));
    EXPECT_EQ("     Status: ", rows[(size_t)(18 + shift)].substr(0, 13));
    EXPECT_EQ("[ OnlineUp ]  [   USB    ]", rows[(size_t)(20 + shift)].substr(0, 26));
    EXPECT_EQ("[  Cancel  ]", rows[(size_t)(20 + shift)].substr(28, 12));
    EXPECT_EQ(26, stream.findWidgetById(26)->hasFocus() ? 26 : -1);

    // The trailer marks the update screen.
    StResult r = cmd(CFG_CMD_REFRESH);
    std::string s(r.dataIn.begin(), r.dataIn.end());
    size_t end = s.find('\0');
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(1, s[end + 1]);
    // The cast gives both sides the same type. Where char is signed, the byte 0xCF reads as -49
    // and would not equal the plain constant 207.
    EXPECT_EQ((char)0xCF, s[end + 2]);
}

TEST_F(ConfigSettingsScreensSimTest, UpdateCheckStartsAtMostOnceInFiveMinutes)
{
    RecordingHostSystem& host = recordHost();
    root.writeFile("/tmp/UPDATE_STATUS", "old status");
    uint32_t now = Utils::getCurrentMs();
    // 300000 ms are five minutes. The subtraction is unsigned: with now at 100000 the result wraps
    // to a large number, but a 32-bit difference from now still comes out as 300000.
    lastUpdateCheckTime = now - 300000;   // the last check is more than five minutes old
    openScreen(MENU_UPDATE);
    cmd(CFG_CMD_GO_HOME);
    openScreen(MENU_UPDATE);
    // The first opening starts the check and renews the time, so the second falls inside the five
    // minutes and adds no command. The trailing " &" puts the script in the background, so whoever
    // starts it need not wait for it to finish.
    std::vector<std::string> expected = {root.at("/qv/update/check_for_update.sh") + " &"};
    EXPECT_EQ(expected, host.commands());
    EXPECT_FALSE(root.exists("/tmp/UPDATE_STATUS"));
    EXPECT_NE(now - 300000, lastUpdateCheckTime.load());

    // A check that just started and wrote nothing: "unknown", and OnlineUp says it is still checking.
    EXPECT_EQ("     Status: unknown", at(18 + (flavour::updateScreenHasModelRow ? 0 : -1), 0, 20));
    press(26);
    EXPECT_EQ("Online Update", title());
    EXPECT_EQ("Still checking for update.|Please try again in a while.", message());
    EXPECT_FALSE(isUpdateStartingFlag);
}

TEST_F(ConfigSettingsScreensSimTest, OnlineUpdateFollowsThePendingFiles)
{
    recordHost();
    uint32_t now = Utils::getCurrentMs();
    lastUpdateCheckTime = now;   // no new check

    root.writeFile("/tmp/UPDATE_FROM_USB", "/mnt/sda1/stretch.zip");
    root.writeFile("/tmp/UPDATE_PENDING_NO", "");
    openScreen(MENU_UPDATE);
    press(26);
    EXPECT_EQ("Online Update", title());
    EXPECT_EQ("Everything seems to be up-to-date.|Not doing update.", message());
    // Choosing the online update drops the path left by an earlier USB choice, even when it turns
    // out that there is nothing to install.
    EXPECT_FALSE(root.exists("/tmp/UPDATE_FROM_USB"));
    EXPECT_FALSE(isUpdateStartingFlag);
    EXPECT_FALSE(root.exists("/qv/update/doupdate.sh"));

    unlink(root.at("/tmp/UPDATE_PENDING_NO").c_str());
    root.writeFile("/tmp/UPDATE_PENDING_YES", "");
    root.mkdirs("/qv/update");
    openScreen(MENU_UPDATE);
    press(26);
    EXPECT_FALSE(stream.isShowingMessage());
    EXPECT_EQ("Software & Firmware updates", screenName());
    EXPECT_EQ("#!/bin/sh\n/qv/qv_update.sh\n", root.readFile("/qv/update/doupdate.sh"));
    EXPECT_FALSE(root.exists("/tmp/FW_FLASH_XILINX"));
    EXPECT_FALSE(root.exists("/tmp/REBOOT_AFTER_UPDATE"));
    EXPECT_TRUE(isUpdateStartingFlag);
    // The deadline lies 3000 ms after the button press, whose exact time is unknown. The press
    // came after now was read and before the clock is read again, so those two times plus 3000
    // bound it.
    uint32_t deadline = updateTerminateTime;
    EXPECT_LE(now + 3000, deadline);
    EXPECT_GE(Utils::getCurrentMs() + 3000, deadline);

    // Once the update is starting, the query answers with 16 bytes that begin with 1 and 0xCF, the
    // same pair that closes the update screen's own stream.
    StResult q = cmd(CFG_CMD_UPDATING_QUERY);
    ASSERT_EQ(16u, q.dataIn.size());
    EXPECT_EQ(1, q.dataIn[0]);
    EXPECT_EQ(0xCF, q.dataIn[1]);
}

TEST_F(ConfigSettingsScreensSimTest, SilentCheckStartsTheUpdateFromTheSt)
{
    RecordingHostSystem& host = recordHost();
    root.mkdirs("/qv/update");
    // One minute lies between two limits: it is too soon for a new check, hence no commands at the
    // end, but too late to count as still checking. The status therefore says failed instead of
    // unknown, and OnlineUp goes ahead where a check just started would hold it back.
    lastUpdateCheckTime = Utils::getCurrentMs() - 60000;   // a check a minute ago left nothing
    openScreen(MENU_UPDATE);
    EXPECT_EQ("     Status: check failed", at(18 + (flavour::updateScreenHasModelRow ? 0 : -1), 0, 25));
    press(26);
    EXPECT_TRUE(isUpdateStartingFlag);
    EXPECT_TRUE(root.exists("/qv/update/doupdate.sh"));
    EXPECT_TRUE(host.commands().empty());
}

// The first press finds a mounted folder without the archive and must change nothing. Once the
// archive is there, the same button stores its full path for the update script and sets the
// starting flag.
TEST_F(ConfigSettingsScreensSimTest, UsbUpdateNeedsTheFlavoursArchive)
{
    recordHost();
    lastUpdateCheckTime = Utils::getCurrentMs();
    root.mkdirs("/mnt/sda1");
    root.mkdirs("/qv/update");
    openScreen(MENU_UPDATE);
    press(27);
    EXPECT_EQ("Update from USB", title());
    EXPECT_EQ(std::string("File ") + flavour::usbUpdateArchiveName + " not found.|Can't update from USB.", message());
    EXPECT_FALSE(isUpdateStartingFlag);

    root.writeFile(std::string("/mnt/sda1/") + flavour::usbUpdateArchiveName, "zip");
    openScreen(MENU_UPDATE);
    press(27);
    EXPECT_FALSE(stream.isShowingMessage());
    EXPECT_TRUE(isUpdateStartingFlag);
    EXPECT_EQ(root.at(std::string("/mnt/sda1/") + flavour::usbUpdateArchiveName), root.readFile("/tmp/UPDATE_FROM_USB"));
    EXPECT_TRUE(root.exists("/qv/update/doupdate.sh"));
}

//------------------------------------------------------------------------------
// Settings reset

TEST_F(ConfigSettingsScreensSimTest, ResetAllSettingsEmptiesTheStoreAndSaysSo)
{
    RecordingHostSystem& host = recordHost(true);   // the rm really runs, inside the scratch root
    Settings s;
    s.setInt("ACSI_DEVTYPE_3", 2);
    s.setBool("TIME_SET", false);
    openScreen(MENU_OTHER);
    ConfigWidget* reset = nullptr;
    // The button is found by its exact text, leading space included. The pointer is used only
    // until the button is activated, since that leaves this screen for the main menu.
    for (int i = 0; i < stream.getScreenList().size(); i++) {
        ConfigWidget* w = static_cast<ConfigWidget*>(stream.getScreenList().get(i));
        if (w->getType() == WIDGET_BUTTON && w->getText() == " Reset all settings") {
            reset = w;
        }
    }
    ASSERT_NE(nullptr, reset);
    // Drops anything recorded while the screen was opened, so that cmds[0] below is the first
    // command of the reset itself.
    host.clear();
    for (int i = 0; i < 40 && !reset->hasFocus(); i++) {
        key(KEY_DOWN);
    }
    ASSERT_TRUE(reset->hasFocus());
    key(KEY_ENTER);

    EXPECT_EQ("Reset all settings", title());
    EXPECT_EQ("All settings have been reset to default.|Reseting your ST might be a good idea...", message());
    EXPECT_TRUE(stream.isMainMenuShown());
    std::vector<std::string> cmds = host.commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ("rm -f " + root.at("/qv/settings") + "/*", cmds[0]);
    EXPECT_FALSE(root.exists("/qv/settings/ACSI_DEVTYPE_3"));
    EXPECT_FALSE(root.exists("/qv/settings/TIME_SET"));
    // False was stored before the reset, so getting the default true shows that the entry is gone
    // and that this Settings object holds no old copy of it.
    EXPECT_TRUE(s.getBool("TIME_SET", true));
    key(' ');
    EXPECT_EQ("Main menu", screenName());
}

//------------------------------------------------------------------------------
// Audiences other than the ST may not start an update

namespace {
// Talks to a ConfigStream with no core loop or ST client in between: the command goes in as a
// plain call and the reply comes back through a pipe. Each object has its own stream, so it starts
// at the main menu.
class FifoAudience {
public:
    explicit FifoAudience(int where) : cs(where)
    {
        EXPECT_EQ(0, pipe(fds));
        // Reading never waits, so a missing reply fails the read check instead of hanging the
        // test.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        cs.setAcsiDataTrans(&trans);
    }
    ~FifoAudience()
    {
        close(fds[0]);
        close(fds[1]);
    }
    // A reply is a 16-bit count in the machine's byte order followed by that many bytes. Reading
    // exactly that much leaves the pipe empty for the next key. The reply is written in full
    // before this thread starts to read, so it has to fit in the pipe's buffer. If the count
    // cannot be read it stays 0 and the result is empty.
    std::string key(uint8_t k)
    {
        uint8_t cdb[6] = {0, 'Q', 'V', 1, CFG_CMD_KEYDOWN, k};
        cs.handleConfigStream(cdb, fds[1]);
        uint16_t count = 0;
        EXPECT_EQ((ssize_t)sizeof(count), read(fds[0], &count, sizeof(count)));
        std::string reply(count, '\0');
        EXPECT_EQ((ssize_t)count, read(fds[0], &reply[0], count));
        return reply;
    }
    // Declared before the stream that is given its address, so it is destroyed after it.
    AcsiDataTrans trans;
    ConfigStream cs;
    int fds[2];
};
}  // namespace

TEST(ConfigUpdateAudiences, TerminalAndWebShowStopAndStartNothing)
{
    TempRoot root;
    RecordingHostSystem host;
    lastUpdateCheckTime = Utils::getCurrentMs();
    root.writeFile("/tmp/UPDATE_PENDING_YES", "");
    root.writeFile(std::string("/mnt/sda1/") + flavour::usbUpdateArchiveName, "zip");
    root.mkdirs("/qv/update");
    struct Case {
        int where;
        const char* audience;
    };
    const Case cases[] = {{CFG_STREAM_TERMINAL, "linux console config tool!"},
                          {CFG_STREAM_WEB, "web interface config tool!"}};
    for (const Case& c : cases) {
        for (int button : {26, 27}) {
            // A new audience for each button starts without the message box the previous one left
            // open. All of them share the scratch root, which is why a single check after the
            // loops can look for the stored USB path.
            FifoAudience a(c.where);
            for (int i = 0; i < MENU_UPDATE; i++) {
                a.key(KEY_DOWN);
            }
            a.key(KEY_ENTER);
            // The screen opens with the focus on button 26, so one step down reaches 27.
            if (button == 27) {
                a.key(KEY_DOWN);
            }
            std::string reply = a.key(' ');
            EXPECT_TRUE(a.cs.isShowingMessage());
            EXPECT_NE(std::string::npos, reply.find("STOP!"));
            EXPECT_NE(std::string::npos, reply.find(c.audience)) << c.audience;
            EXPECT_NE(std::string::npos, reply.find("do it using QV_CONF.TOS on Atari."));
            EXPECT_FALSE(isUpdateStartingFlag);
            EXPECT_EQ(0u, updateTerminateTime.load());
            EXPECT_FALSE(root.exists("/qv/update/doupdate.sh"));
        }
    }
    // The USB button still left the archive's path behind.
    EXPECT_EQ(root.at(std::string("/mnt/sda1/") + flavour::usbUpdateArchiveName), root.readFile("/tmp/UPDATE_FROM_USB"));
    // There is no fixture here to reset the shared time, so the test does it itself.
    lastUpdateCheckTime = 0;
}

//------------------------------------------------------------------------------
// Config upload, download progress, helpers

TEST(ConfigSendConfig, DumpsAllScreensAndQueuesTheUpload)
{
    TempRoot root;
    RecordingHostSystem host;
    lastUpdateCheckTime = Utils::getCurrentMs() - 300000;   // due: the dump's two update screens start one check
    std::vector<DownloadRequest> queued;
    DownloadQueue::setHandlers([&queued](DownloadRequest& r) { queued.push_back(r); }, [](int) { return 0; },
                               [] { return 100; });
    AcsiDataTrans trans;
    ConfigStream cs(CFG_STREAM_ST);
    cs.setAcsiDataTrans(&trans);
    cs.runEnterAction(CS_SEND_SETTINGS);
    // Unset before the first ASSERT, which may leave the function: the handler refers to the local
    // list and must not stay installed without it.
    DownloadQueue::setHandlers(nullptr, nullptr, nullptr);
    lastUpdateCheckTime = 0;

    ASSERT_EQ(1u, queued.size());
    EXPECT_EQ(root.at("/tmp/qv_config.txt"), queued[0].srcUrl);
    EXPECT_EQ(std::string(kMakerServiceUrl) + "/quorvane/sendconfig/sendconfig.php", queued[0].dstDir);
    EXPECT_EQ((uint32_t)DOWNLOAD_TYPE_SEND_CONFIG, queued[0].downloadType);
    EXPECT_EQ(0, queued[0].checksum);
    EXPECT_EQ(nullptr, queued[0].statusMirror);

    std::string dump = root.readFile("/tmp/qv_config.txt");
    std::string frame = "\n" + std::string(80, '-') + "\n";
    size_t frames = 0;
    // Counts lines of exactly 80 dashes, since the pattern includes the line break on both sides.
    // Going on from p + 1 keeps the closing break available as the opening one of a rule directly
    // below.
    for (size_t p = dump.find(frame); p != std::string::npos; p = dump.find(frame, p + 1)) {
        frames++;
    }
    EXPECT_EQ(20u, frames);
    for (const char* name : {"Network settings", "Software & Firmware updates", "Floppy configuration",
                             "IKBD settings", "Other settings"}) {
        EXPECT_NE(std::string::npos, dump.find(name)) << name;
    }
    ASSERT_TRUE(cs.isShowingMessage());
    // No ST paints this screen, so the message text is taken from the message's own widgets and
    // joined with '|'.
    std::string shown;
    for (int i = 0; i < cs.getMsgList().size(); i++) {
        shown += static_cast<ConfigWidget*>(cs.getMsgList().get(i))->getText() + "|";
    }
    EXPECT_NE(std::string::npos, shown.find("Send config"));
    EXPECT_NE(std::string::npos, shown.find("Sending your configuration to Tavrik."));
    std::vector<std::string> expected = {root.at("/qv/update/check_for_update.sh") + " &"};
    EXPECT_EQ(expected, host.commands());
}

TEST(ConfigUpdateDownload, ProgressScreenAndItsFailures)
{
    TempRoot root;
    RecordingHostSystem host;
    lastUpdateCheckTime = Utils::getCurrentMs();
    AcsiDataTrans trans;
    ConfigStream cs(CFG_STREAM_ST);
    cs.setAcsiDataTrans(&trans);

    cs.onUpdateFailed();   // not on the download screen: nothing
    EXPECT_TRUE(cs.isMainMenuShown());
    EXPECT_FALSE(cs.isShowingMessage());

    cs.buildUpdateDownloadScreen();
    EXPECT_TRUE(cs.isUpdateDownloadScreenShown());
    // The download screen counts as an update screen too, so code that asks only the second
    // question gets yes on both.
    EXPECT_TRUE(cs.isUpdateScreenShown());
    std::string text;
    cs.getTextById(41, text);
    EXPECT_EQ("qv_update.zip          0 %", text);
    // No download was started, so the refresh finds no progress to show and replaces the initial 0
    // % line with an empty text.
    cs.refreshUpdateDownload();
    cs.getTextById(41, text);
    EXPECT_EQ("", text);
    cs.showUpdateDownloaded();
    cs.getTextById(40, text);
    EXPECT_EQ("Update downloaded.", text);
    cs.getTextById(41, text);
    EXPECT_EQ("Starting install...", text);

    // Unlike onUpdateFailed() on the main menu above, this has an effect: the download screen is
    // left, widget 22 is there again and a message is shown.
    cs.onUpdateDownloadFailed();
    EXPECT_FALSE(cs.isUpdateDownloadScreenShown());
    EXPECT_NE(nullptr, cs.findWidgetById(22));
    EXPECT_TRUE(cs.isShowingMessage());
    lastUpdateCheckTime = 0;
}

TEST(ConfigUpdateHelpers, GetLineAndVersionText)
{
    struct Case {
        int index;
        const char* text;
        int result;
        const char* out;
    };
    const Case cases[] = {
        {0, "", 0, ""},           {0, "one", 0, "one"},   {0, "one\ntwo", 0, "one"},
        {1, "one\ntwo", 0, "two"}, {1, "one\ntwo\n", 0, "two"}, {2, "one\ntwo", -1, ""},
        {1, "one", -1, ""},
    };
    for (const Case& c : cases) {
        // Starts with other content to show that the output is always overwritten, also when the
        // line does not exist and it has to come back empty.
        std::string out = "junk";
        EXPECT_EQ(c.result, ConfigStream::getLine(c.index, c.text, out)) << c.index << " " << c.text;
        EXPECT_EQ(c.out, out) << c.index << " " << c.text;
    }

    Version v;
    v.fromNumbers(2018, 3, 7);
    std::string s;
    ConfigStream::versionToString(v, s);
    // The ten characters of the date are padded to 14, the width the version column on the update
    // screen relies on. An unset version keeps that width.
    EXPECT_EQ("2018-03-07    ", s);
    ConfigStream::versionToString(Version(), s);
    EXPECT_EQ(14u, s.size());
}
