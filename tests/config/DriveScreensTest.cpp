/*
 * Drives the IDs, translated disk, disk image and shared drive screens the way a user does, with
 * key presses, and checks what they show, store and reload. In the main fixture a command goes
 * from the simulated ST through the core loop to the ConfigStream, and the VT52 reply is turned
 * into rows of text. A save is judged from three sides: the settings files, the reload counters
 * per settings type, and the count of sync requests. Screens keep focus and typed text between
 * commands, so the key order in a test follows the screen's layout. Two further tests use the same
 * screens over the terminal FIFOs and in the text dump.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <glob.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "config/ConfigKeyCode.h"
#include "config/ConfigStream.h"
#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/Flavour.h"
#include "core/HwInfo.h"
#include "core/ISettingsUser.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "core/SyncRequest.h"
#include "drives/TranslatedDisk.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/config/ConfigClients.h"
#include "tests/support/TempRoot.h"

using configclients::screenRows;
using configclients::streamText;

namespace {

// Stands in for a real settings user and only counts how often it is told to reload. The counter
// is atomic because a save may run on the thread that serves the screens while the test reads it.
class CountingUser : public ISettingsUser {
public:
    void reloadSettings(int) override { reloads++; }
    std::atomic<int> reloads{0};
};

typedef std::vector<std::string> Rows;

// Row 1: the screen name centred in 40 columns, the heartbeat at column 39.
std::string nameRow(const std::string& name, int offset = 0)
{
    // Half the length is rounded down, so "Main menu" with 9 characters starts at column 20 - 4 =
    // 16. The '#' marks the heartbeat cell, whose character changes from one stream to the next
    // and could not be compared directly.
    std::string line(40, ' ');
    line.replace((size_t)(20 - (int)name.size() / 2), name.size(), name);
    line[39] = '#';
    return std::string((size_t)offset, ' ') + line;
}

// A screen of 24 rows: title, name, and the given rows from row 2 on.
Rows screenOf(const std::string& name, const std::vector<std::string>& body)
{
    Rows r = {"          Quorvane config tool", nameRow(name)};
    r.insert(r.end(), body.begin(), body.end());
    // Fills the screen up with empty rows, so callers list rows only down to the last one with
    // text.
    r.resize(24);
    return r;
}

// One row of the IDs table: the number, then the off/sd/raw/qv_dd boxes.
std::string idRow(int id, int checkedType, int offset = 0)
{
    // The number is in column 1 and the boxes start at columns 10, 16, 22 and 28, each 5 wide with
    // a space between, all moved right by the offset. A checkedType outside 0 to 3, such as -1,
    // leaves the row without a selection.
    std::string r = std::string((size_t)offset + 1, ' ') + std::to_string(id) + std::string(8, ' ');
    for (int t = 0; t < 4; t++) {
        r += t == checkedType ? "[ * ]" : "[   ]";
        if (t < 3) r += " ";
    }
    return r;
}

// The message box rows 10.. of a message split at its line breaks.
std::vector<std::string> messageLines(const std::string& message)
{
    std::vector<std::string> lines;
    std::string m = message;
    // Messages come with either order of the two line-break bytes, so both are looked for.
    // "a\n\rb" gives "a" and "b"; a break at the very end adds no empty line, because an empty
    // rest is dropped below.
    for (size_t p; (p = m.find("\n\r")) != std::string::npos || (p = m.find("\r\n")) != std::string::npos;) {
        lines.push_back(m.substr(0, p));
        m = m.substr(p + 2);
    }
    if (!m.empty()) lines.push_back(m);
    return lines;
}

// The messages are written out here and not taken from the screens, so a changed wording or line
// break shows up as a failure.
const char kIdsMsgNoType[] = "Some ACSI/SCSI ID has no selected type.\n\rGo and select something!";
const char kIdsMsgAllOff[] =
    "All ACSI/SCSI IDs are set to 'OFF',\n\rit is invalid and would brick the device.\n\r"
    "Select at least one active ACSI/SCSI ID.";
const char kIdsMsgDriver[] = "You have more than 1 QV_DD selected.\n\rUnselect some to leave only\n\r1 active.";
const char kIdsMsgSd[] = "You have more than 1 SD cards\n\rselected. Unselect some to leave only\n\r1 active.";
const char kIdsMsgScsi[] =
    "You assigned something to ID 0 or ID 7.\n\rThey might not work as they might be\n\rused by SCSI controller.\n\r";
const char kMsgLettersEqual[] = "Drive letters must be different!\n\rPlease fix this and try again.";
const char kMsgFloppy[] = "Drive letters A and B are for floppies.\n\rPlease fix this and try again.";
const char kMsgAfterP[] = "Last allowed drive letter is 'P'.\n\rPlease fix this and try again.";
const char kMsgNoAccess[] = "Cannot access file.\n\rPlease fix this and try again.";
const char kMsgNotRegular[] = "File is not regular file.\n\rPlease fix this and try again.";
const char kMsgNetworkImage[] = "It is not safe to mount HDD Image from\r\nnetwork.";
const char kMsgBadAddress[] = "Server address seems to be invalid.\n\rPlease fix this and try again.";
const char kMsgEmptyPath[] = "Path for server is empty.\n\rPlease fix this and try again.";
const char kMsgNfs[] =
    "You are using NFS on Raspbian, which\n\ris currently not working well on\n\rRaspbian and causes system to "
    "hang when\n\rnetwork connection is bad or slow.\n\rPlease consider using CIFS instead.";

// The values are also the number of KEY_DOWN presses from the first main menu entry, which is how
// open() uses them. A new order of the menu has to be followed here.
enum MenuEntryIndex { MENU_IDS = 0, MENU_TRANSLATED = 1, MENU_HDDIMAGE = 2, MENU_SHARED = 3 };

// Module 1 through the real core dispatch, data transfer and simulated Ruvo,
// with the core's reload registry and the translated drive registered in it.
class DriveScreensSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The runner comes first because its core owns the registry and the data transfer that the
        // stream and the translated drive are given next. The loop starts last, when the module is
        // plugged in and the reload users are registered.
        runner.reset(new CoreLoopRunner());
        SettingsReloadRegistry* registry = runner->core().getSettingsReloadRegistry();
        stream.setAcsiDataTrans(runner->core().getDataTrans());
        stream.setSettingsReloadRegistry(registry);
        for (int type = 0; type < 3; type++) {
            // users[0] gets reload type 1, users[1] type 2 and users[2] type 3. The tests read
            // them by index: IDs and disk image, translated disk, shared drive.
            registry->addSettingsUser(&users[type], type + 1);
        }
        td = TranslatedDisk::createInstance(runner->core().getDataTrans(), nullptr, nullptr);
        // Registered under two types, so a save on the translated screen and one on the shared
        // screen both reach the same drive object.
        registry->addSettingsUser(td, SETTINGSUSER_TRANSLATED_DISK);
        registry->addSettingsUser(td, SETTINGSUSER_SHARED_DRIVE);
        // Counts the sync requests, so a test can tell that a save asked for exactly one.
        setSyncRequestHandler([this] { syncs++; });
        runner->core().plugModule(MODULE_CONFIG_STREAM, &stream);
        ASSERT_TRUE(runner->start());
    }
    void TearDown() override
    {
        // The loop stops before anything it may still use is taken away. The sync handler captures
        // this fixture, so it has to be cleared before the fixture is gone.
        runner->stop();
        setSyncRequestHandler(nullptr);
        TranslatedDisk::deleteInstance();
        // Global hardware state; the tests that switch to the SCSI bus rely on this to leave ACSI
        // behind for the next one.
        hwInfo.hddIface = HDD_IFACE_ACSI;
        std::vector<std::string> findings = SimChips::get().findings();
        // findings[0] is evaluated only when the check fails, thus only when the list has an
        // entry.
        EXPECT_TRUE(findings.empty()) << findings[0];
    }

    // Sends one config command to module 1 on ACSI ID 1 and checks that it was answered in time
    // with status 0, so callers can use the data without looking at the status.
    StResult cmd(uint8_t code, uint8_t param = 0)
    {
        StResult r = st.send(StClient::tagged(1, MODULE_CONFIG_STREAM, code, {param}));
        EXPECT_FALSE(r.timedOut) << "command " << (int)code;
        EXPECT_EQ(0, r.status);
        return r;
    }
    // The reply to a key holds what the key changed, or the new screen when it led to one. Callers
    // parse it with screenRows only in the second case.
    std::string key(uint8_t k) { return streamText(cmd(CFG_CMD_KEYDOWN, k).dataIn); }
    // Returns the reply to the last press only; with 0 times nothing is sent and the result is
    // empty.
    std::string keys(uint8_t k, int times)
    {
        std::string last;
        for (int i = 0; i < times; i++) last = key(k);
        return last;
    }
    void type(const std::string& text)
    {
        for (char c : text) key((uint8_t)c);
    }
    // A refresh sends the whole screen, so the rows don't depend on which changes were already
    // sent.
    Rows rows() { return screenRows(streamText(cmd(CFG_CMD_REFRESH).dataIn)); }
    // From the main menu to the entry's screen, as the user gets there.
    void open(int entry)
    {
        // Going home first makes this work from whatever screen or message box the previous case
        // left open.
        cmd(CFG_CMD_GO_HOME);
        keys(KEY_DOWN, entry);
        key(KEY_ENTER);
    }
    // Gives the raw file contents: numbers and booleans are stored with a newline, as in "2\n",
    // letters and strings without one, as in "C".
    std::string stored(const char* key) const { return root.readFile(std::string("/qv/settings/") + key); }
    void resetCounts()
    {
        for (CountingUser& u : users) u.reloads = 0;
        syncs = 0;
    }
    // The message box over whatever screen: rows 10.. as lines, empty when none.
    static std::vector<std::string> shownMessage(const Rows& r)
    {
        std::vector<std::string> lines;
        // The box is recognised by its OK button, alone on row 20 at column 17. Its text is then
        // read from row 10 down to the first empty row.
        if (r.size() < 21 || r[20] != "                 [ OK ]") return lines;
        for (size_t i = 10; i < 20 && !r[i].empty(); i++) lines.push_back(r[i]);
        return lines;
    }

    // Members are destroyed in reverse order, so the runner goes before the stream, the counters
    // and the root that it works with.
    TempRoot root;
    CountingUser users[3];   // reload types 1, 2, 3
    std::atomic<int> syncs{0};
    ConfigStream stream{CFG_STREAM_ST};   // outlives the runner
    std::unique_ptr<CoreLoopRunner> runner;
    TranslatedDisk* td = nullptr;
    StClient st;
};

}   // namespace

TEST_F(DriveScreensSimTest, ScreensShowTheirLayoutAndStoredValues)
{
    Settings s;
    // Values outside the four types are included on purpose: -4 on ID 3 is shown as off, while 7
    // on ID 5 checks no box at all.
    const int types[8] = {2, 3, 0, -4, 0, 7, 0, 0};
    for (int id = 0; id < 8; id++) {
        s.setInt(("ACSI_DEVTYPE_" + std::to_string(id)).c_str(), types[id]);
    }
    s.setChar("DRIVELETTER_FIRST", 'C');
    s.setChar("DRIVELETTER_SHARED", 'P');
    // With these two files removed the screen has to fall back to its defaults: an empty config
    // drive letter and ZIP files shown as dirs.
    unlink(root.at("/qv/settings/DRIVELETTER_CONFDRIVE").c_str());
    unlink(root.at("/qv/settings/USE_ZIP_DIR").c_str());
    s.setBool("MOUNT_RAW_NOT_TRANS", true);
    s.setString("HDDIMAGE", "/img/disk.img");
    s.setBool("SHARED_ENABLED", true);
    s.setBool("SHARED_NFS_NOT_SAMBA", false);
    s.setString("SHARED_ADDRESS", "192.168.1.10");
    s.setString("SHARED_PATH", "/srv/st");
    s.setString("SHARED_USERNAME", "joe");
    s.setString("SHARED_PASSWORD", "secret");

    struct Case {
        int entry;
        Rows screen;
    };
    // Text fields are padded to their visible width: the image path takes 38 cells (13 + 25), the
    // address 15 (12 + 3), the share path 35 (7 + 28), and name and password 20 each. The password
    // appears as one star per character.
    const std::vector<Case> cases = {
        {MENU_IDS,
         screenOf(" ACSI IDs config ",
                  {"", "ID         off   sd    raw  qv_dd", idRow(0, 2), idRow(1, 3), idRow(2, 0), idRow(3, 0),
                   idRow(4, 0), idRow(5, -1), idRow(6, 0), idRow(7, 0), "",
                   "         [  Save  ] [ Cancel ]", "", "", "", "off   - turned off, not responding here",
                   "sd    - SD card               (only one)", "raw   - raw sector access (use HDDr/ICD)",
                   "qv_dd - for booting QV_DD driver"})},
        {MENU_TRANSLATED,
         screenOf("Translated disk",
                  {"", "        Drive letters assignment", "", "    First translated drive       [C]", "",
                   "    Shared drive                 [P]", "    Config drive                 [ ]", "",
                   "                 Options", "", "    Mount USB media as  [   ] translated",
                   "                        [ * ] RAW", "", "    Access ZIP files as [   ] files",
                   "                        [ * ] dirs", "", "         [  Save  ] [ Cancel ]", "",
                   "If you use also raw disks (Atari native", "disks), you should avoid using few",
                   "letters from C: to leave some space for", "them."})},
        {MENU_HDDIMAGE,
         screenOf("Disk Image settings",
                  {"", "HDD Image path on RPi", "[/img/disk.img" + std::string(25, ' ') + "]", "",
                   "   [  Save  ]  [ Cancel ]  [  Clear ]", "", "Enter here full path to .IMG file. Path",
                   "beginning with shared or usb will be", "autocompleted. * wildcards are supported",
                   "HDD Image will be mounted as RAW disk.", "Ensure you have at least one ACSI ID",
                   "configured as raw.", "", "  Mounting is even easier from Atari :",
                   "Double-click on .IMG on translated drive", "to mount image using QV_HDIMG.TTP tool."})},
        {MENU_SHARED,
         screenOf("Shared drive settings",
                  {"", "Define what folder on which machine will", "be used as drive mounted through network",
                   "on Quorvane. Works in translated mode.", "", "Enabled   [ * ]", "", "Sharing protocol",
                   "          [   ] NFS", "          [ * ] Samba / cifs / windows", "", "IP address of server",
                   "          [192.168.1.10   ]", "", "Shared folder path on server",
                   "  [/srv/st" + std::string(28, ' ') + "]", "", "Username  [joe" + std::string(17, ' ') + "]",
                   "Password  [******" + std::string(14, ' ') + "]", "", "         [  Save  ]  [ Cancel ]"})},
    };
    for (const Case& c : cases) {
        open(c.entry);
        Rows r = rows();
        ASSERT_EQ(24u, r.size());
        for (size_t i = 0; i < 24; i++) {
            EXPECT_EQ(c.screen[i], r[i]) << "entry " << c.entry << ", row " << i;
        }
        // The rows above already show stars; this looks through the raw stream, escape sequences
        // included, for the clear text.
        EXPECT_EQ(std::string::npos, streamText(cmd(CFG_CMD_REFRESH).dataIn).find("secret"));
        // Cancel (id 6) is the second button: TAB twice from the first focusable.
        EXPECT_NE(std::string::npos, keys(KEY_TAB, 2).find("\033p[ Cancel ]\033q")) << c.entry;
        key(KEY_ENTER);
        EXPECT_EQ(nameRow("Main menu"), rows()[1]) << "Cancel goes home, entry " << c.entry;
    }
    // Four screens were opened and cancelled, so no reload type may have been raised.
    EXPECT_EQ(0, users[0].reloads + users[1].reloads + users[2].reloads) << "nothing saved";
}

TEST_F(DriveScreensSimTest, ScsiBusNamesTheIdsScreen)
{
    hwInfo.hddIface = HDD_IFACE_SCSI;
    // The bus is switched after the stream was set up. The menu read after SET_RESOLUTION already
    // has the new bus name, and so has the screen opened from it.
    cmd(CFG_CMD_SET_RESOLUTION, 0);
    EXPECT_EQ("          [ SCSI IDs config  ]", rows()[4]);
    open(MENU_IDS);
    EXPECT_EQ(nameRow(" SCSI IDs config "), rows()[1]);
}

TEST_F(DriveScreensSimTest, IdsSaveChecksTheTypes)
{
    struct Case {
        const char* name;
        bool scsi;
        std::vector<std::pair<int, int>> clicks;   // ID, type column
        const char* message;                        // null: none
        bool saved;
        std::vector<int> after;                     // stored types
    };
    // Each case starts with ID 1 as qv_dd (3) and the others off. A click is an ID and a column, 0
    // off to 3 qv_dd; column -1 means storing a 7 instead of clicking. The case with both two
    // drivers and two SD cards shows that only the driver message appears. ID 0 may be raw without
    // a warning on ACSI, and the warning on SCSI does not stop the save.
    const std::vector<Case> cases = {
        {"a stored 7 leaves its row unchecked", false, {{5, -1}}, kIdsMsgNoType, false, {0, 3, 0, 0, 0, 7, 0, 0}},
        {"every ID off", false, {{1, 0}}, kIdsMsgAllOff, false, {0, 3, 0, 0, 0, 0, 0, 0}},
        {"two drivers and two SD cards", false, {{2, 3}, {3, 1}, {4, 1}}, kIdsMsgDriver, false,
         {0, 3, 0, 0, 0, 0, 0, 0}},
        {"two SD cards", false, {{3, 1}, {4, 1}}, kIdsMsgSd, false, {0, 3, 0, 0, 0, 0, 0, 0}},
        {"accepted", false, {{0, 2}, {2, 1}}, nullptr, true, {2, 3, 1, 0, 0, 0, 0, 0}},
        {"SCSI bus, ID 7 raw: warned and saved", true, {{7, 2}}, kIdsMsgScsi, true, {0, 3, 0, 0, 0, 0, 0, 2}},
        {"SCSI bus, ID 0 and 7 off: no warning", true, {{2, 2}}, nullptr, true, {0, 3, 2, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        hwInfo.hddIface = c.scsi ? HDD_IFACE_SCSI : HDD_IFACE_ACSI;
        Settings s;
        for (int id = 0; id < 8; id++) {
            s.setInt(("ACSI_DEVTYPE_" + std::to_string(id)).c_str(), id == 1 ? 3 : 0);
        }
        for (const auto& click : c.clicks) {
            // No key leads to a row without a selection, so this state is put into the settings
            // before the screen is opened.
            if (click.second < 0) s.setInt(("ACSI_DEVTYPE_" + std::to_string(click.first)).c_str(), 7);
        }
        resetCounts();
        open(MENU_IDS);
        // The grid from ID 0 / off: down to the ID, right to the type, select, and back.
        for (const auto& click : c.clicks) {
            // Such a pair was handled through the settings above. For {3, 1} the keys are three
            // down, one right, space, one left, three up, so the next click again starts from ID 0
            // / off.
            if (click.second < 0) continue;
            keys(KEY_DOWN, click.first);
            keys(KEY_RIGHT, click.second);
            key(' ');
            keys(KEY_LEFT, click.second);
            keys(KEY_UP, click.first);
        }
        EXPECT_NE(std::string::npos, key(KEY_TAB).find("\033p[  Save  ]\033q")) << c.name;
        Rows r = screenRows(key(KEY_ENTER));

        std::vector<std::string> expectedMessage = c.message ? messageLines(c.message) : std::vector<std::string>();
        EXPECT_EQ(expectedMessage, shownMessage(r)) << c.name;
        if (c.message) {
            EXPECT_EQ(nameRow("Warning"), r[1]) << c.name;
        }
        // Compared while the message box may still be open: a warned save has already been stored
        // by then, and a refused one has left the old values.
        for (int id = 0; id < 8; id++) {
            EXPECT_EQ(std::to_string(c.after[(size_t)id]) + "\n", stored(("ACSI_DEVTYPE_" + std::to_string(id)).c_str()))
                << c.name << ", ID " << id;
        }
        EXPECT_EQ(c.saved ? 1 : 0, users[0].reloads.load()) << c.name;
        EXPECT_EQ(c.saved ? 1 : 0, syncs.load()) << c.name;

        // OK closes the box: a refused save keeps the screen and what was selected.
        if (c.message) {
            r = screenRows(key(KEY_ENTER));
        }
        if (c.saved) {
            EXPECT_NE(std::string::npos, r[1].find("Main menu")) << c.name;
        } else {
            EXPECT_EQ(nameRow(c.scsi ? " SCSI IDs config " : " ACSI IDs config "), r[1]) << c.name;
            // Row 4 belongs to ID 0, so ID n is on row 4 + n. The selections must still be there
            // although nothing was stored.
            for (const auto& click : c.clicks) {
                EXPECT_EQ(idRow(click.first, click.second), r[(size_t)(4 + click.first)]) << c.name;
            }
        }
    }
}

TEST_F(DriveScreensSimTest, TranslatedSaveChecksTheLetters)
{
    struct Case {
        const char* name;
        const char* letters;   // first, shared, config; ' ' = empty field
        bool raw;
        const char* message;
    };
    // An empty config field brings the message about the last letter 'P'. Two empty fields count
    // as equal letters, and that message wins, so equality is checked before the range.
    const std::vector<Case> cases = {
        {"C, P, O accepted, lower case stored upper", "cpo", true, nullptr},
        {"two letters equal", "CCO", false, kMsgLettersEqual},
        {"a floppy letter", "BPO", false, kMsgFloppy},
        {"config field empty", "CP ", false, kMsgAfterP},
        {"two fields empty", "  O", false, kMsgLettersEqual},
        {"after P", "CQO", false, kMsgAfterP},
    };
    for (const Case& c : cases) {
        Settings s;
        // The old letters D, N and M differ from those in the accepted case, so a value that was
        // not written can't pass as saved.
        s.setChar("DRIVELETTER_FIRST", 'D');
        s.setChar("DRIVELETTER_SHARED", 'N');
        s.setChar("DRIVELETTER_CONFDRIVE", 'M');
        s.setBool("MOUNT_RAW_NOT_TRANS", false);
        s.setBool("USE_ZIP_DIR", true);
        resetCounts();
        open(MENU_TRANSLATED);
        for (int field = 0; field < 3; field++) {
            // Each field holds one letter with the cursor on it, so Delete empties it before the
            // new one is typed. Enter moves on to the next field, also from an empty one, and
            // after the third field the focus is on the "translated" box.
            key(KEY_DELETE);
            if (c.letters[field] != ' ') key((uint8_t)c.letters[field]);
            key(KEY_ENTER);
        }
        if (c.raw) {
            key(KEY_DOWN);   // from translated to RAW
            key(' ');
        }
        // One Tab leads from the options to Save, from either box of the USB choice, so the
        // following Enter saves.
        key(KEY_TAB);
        Rows r = screenRows(key(KEY_ENTER));

        std::vector<std::string> expectedMessage = c.message ? messageLines(c.message) : std::vector<std::string>();
        EXPECT_EQ(expectedMessage, shownMessage(r)) << c.name;
        if (c.message) {
            // One letter and the reload count are enough to show that a refused save wrote
            // nothing: the letter is still the old D.
            EXPECT_EQ("D", stored("DRIVELETTER_FIRST")) << c.name;
            EXPECT_EQ(0, users[1].reloads.load()) << c.name;
            r = screenRows(key(KEY_ENTER));
            EXPECT_EQ(nameRow("Translated disk"), r[1]) << c.name << ": typed values stay";
            EXPECT_EQ(std::string("    First translated drive       [") + (c.letters[0] == ' ' ? ' ' : c.letters[0]) +
                          "]",
                      r[5])
                << c.name;
            continue;
        }
        EXPECT_NE(std::string::npos, r[1].find("Main menu")) << c.name;
        EXPECT_EQ("C", stored("DRIVELETTER_FIRST"));
        EXPECT_EQ("P", stored("DRIVELETTER_SHARED"));
        EXPECT_EQ("O", stored("DRIVELETTER_CONFDRIVE"));
        EXPECT_EQ("1\n", stored("MOUNT_RAW_NOT_TRANS"));
        EXPECT_EQ("1\n", stored("USE_ZIP_DIR"));
        EXPECT_EQ(1, users[1].reloads.load());
        EXPECT_EQ(1, syncs.load());
        // The translated drive reloaded through the registry (its own lock, none held here).
        TranslatedDisk::mutexLock();
        // Drive indexes count from A = 0, so C is 2, P is 15 and O is 14.
        EXPECT_EQ(2, td->getFirstDriveIndex());
        EXPECT_EQ(15, td->getSharedDriveIndex());
        EXPECT_EQ(14, td->getConfigDriveIndex());
        TranslatedDisk::mutexUnlock();
    }
}

TEST_F(DriveScreensSimTest, DiskImageSaveCompletesAndChecksThePath)
{
    // Drive C has no games folder while D and E both have games/x.img, so the lookup has to pass
    // over one drive and choose between the other two.
    root.mkdirs("/mnt/c");
    root.writeFile("/mnt/d/games/x.img", "d");
    root.writeFile("/mnt/e/games/x.img", "e");
    root.writeFile("/mnt/shared/disks/a.img", "a");
    root.writeFile("/img/one.img", "1");
    root.writeFile("/img/two.img", "2");
    root.mkdirs("/img/dir.img");
    TranslatedDisk::mutexLock();
    for (const char* dir : {"/mnt/c", "/mnt/d", "/mnt/e"}) {
        ASSERT_TRUE(td->attachToHostPath(root.at(dir), TRANSLATED_DRIVE_USB, "/dev/sdx"));
    }
    // The "usb/" case expects the file below /mnt/e, which holds only if that folder really became
    // drive E, index 4.
    ASSERT_EQ(root.at("/mnt/e"), td->hostRootPathIfEnabled(4));
    TranslatedDisk::mutexUnlock();

    std::string pattern = root.at("/img/*.img");
    glob_t g;
    ASSERT_EQ(0, glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g));
    const std::string firstMatch = g.gl_pathv[0];
    globfree(&g);

    struct Case {
        const char* name;
        std::string typed;
        std::string stored;   // "-" refused, the old value stays
        std::string message;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"usb: the highest drive that has it", "usb/games/x.img", root.at("/mnt/e/games/x.img"), "", ""},
        {"usb: no drive has it", "usb/none.img", "-", kMsgNoAccess, "Warning"},
        {"shared: inside the share's folder, warned", "shared/disks/a.img", root.at("/mnt/shared/disks/a.img"),
         kMsgNetworkImage, "Warning"},
        {"pattern: the first match", pattern, firstMatch, "Resolved path " + pattern + "\r\nto " + firstMatch,
         "Info"},
        {"pattern without a match", root.at("/img/*.none"), "-", kMsgNoAccess, "Warning"},
        {"a folder", root.at("/img/dir.img"), "-", kMsgNotRegular, "Warning"},
        {"a plain path", root.at("/img/two.img"), root.at("/img/two.img"), "", ""},
    };
    for (const Case& c : cases) {
        Settings s;
        // An empty setting leaves the field empty, so the typed text is the whole path. It also
        // means that a refused save is recognised by a setting that is still empty.
        s.setString("HDDIMAGE", "");
        resetCounts();
        open(MENU_HDDIMAGE);
        type(c.typed);
        EXPECT_NE(std::string::npos, key(KEY_TAB).find("\033p[  Save  ]\033q"));
        Rows r = screenRows(key(KEY_ENTER));

        std::vector<std::string> expectedMessage = messageLines(c.message);
        EXPECT_EQ(expectedMessage, shownMessage(r)) << c.name;
        if (!c.message.empty()) {
            // The title tells a mere notice from a problem: "Info" for a resolved pattern,
            // "Warning" for a refused path or a network image. The network image is stored all the
            // same.
            EXPECT_EQ(nameRow(c.title), r[1]) << c.name;
        }
        bool refused = c.stored == "-";
        EXPECT_EQ(refused ? "" : c.stored, stored("HDDIMAGE")) << c.name;
        EXPECT_EQ(refused ? 0 : 1, users[0].reloads.load()) << c.name;
        if (!c.message.empty()) {
            // Enter presses OK. Behind the box is the main menu after a save, or the image screen
            // after a refusal.
            r = screenRows(key(KEY_ENTER));
        }
        EXPECT_EQ(refused ? nameRow("Disk Image settings") : nameRow("Main menu"), r[1]) << c.name;
    }
}

TEST_F(DriveScreensSimTest, DiskImageClearStoresNothingUntilSave)
{
    Settings s;
    s.setString("HDDIMAGE", "/old/disk.img");
    open(MENU_HDDIMAGE);
    EXPECT_NE(std::string::npos, keys(KEY_TAB, 3).find("\033p[  Clear ]\033q")) << "Save, Cancel, Clear";
    Rows r = screenRows(key(KEY_ENTER));
    // Clear empties the 38 cells of the field only; the setting and the reload count stay as they
    // were until Save is pressed.
    EXPECT_EQ("[" + std::string(38, ' ') + "]", rows()[4]);
    EXPECT_EQ("/old/disk.img", stored("HDDIMAGE"));
    EXPECT_EQ(0, users[0].reloads.load());

    // Focus stayed on Clear, so two steps back pass Cancel and reach Save.
    EXPECT_NE(std::string::npos, keys(KEY_SHIFT_TAB, 2).find("\033p[  Save  ]\033q"));
    r = screenRows(key(KEY_ENTER));   // no checks for an empty path
    EXPECT_EQ(nameRow("Main menu"), r[1]);
    EXPECT_TRUE(shownMessage(r).empty());
    EXPECT_EQ("", stored("HDDIMAGE"));
    EXPECT_EQ(1, users[0].reloads.load());
}

TEST_F(DriveScreensSimTest, SharedSaveChecksAndStoresTheShare)
{
    struct Case {
        const char* name;
        bool enable;
        bool cifs;
        std::string address, path, user, password;
        const char* message;
        std::string storedAddress;   // "-" refused
        std::string storedPath;
    };
    const std::vector<Case> cases = {
        {"disabled: stored as typed", false, true, "999.1", "a\\b", "", "", nullptr, "999.1", "a/b"},
        {"enabled, not an address", true, true, "1.2.3", "/x", "", "", kMsgBadAddress, "-", ""},
        {"enabled, no address", true, true, "", "/x", "", "", kMsgBadAddress, "-", ""},
        {"enabled, no path", true, true, "10.0.0.1", "", "", "", kMsgEmptyPath, "-", ""},
        {"enabled over NFS, warned", true, false, "010.001.2.3", "\\srv\\atari", "joe", "se cr3t", kMsgNfs,
         "10.1.2.3", "/srv/atari"},
        {"enabled over CIFS", true, true, "192.168.0.7", "share", "joe", "pw", nullptr, "192.168.0.7", "share"},
    };
    for (const Case& c : cases) {
        Settings s;
        s.setBool("SHARED_ENABLED", false);
        // NFS is preselected, so a CIFS case has to switch the protocol with a key and an NFS case
        // leaves it alone.
        s.setBool("SHARED_NFS_NOT_SAMBA", true);
        for (const char* k : {"SHARED_ADDRESS", "SHARED_PATH", "SHARED_USERNAME", "SHARED_PASSWORD"}) {
            s.setString(k, "");
        }
        resetCounts();
        open(MENU_SHARED);
        // The Enabled box has the focus when the screen opens and is off, so one space turns it
        // on.
        if (c.enable) key(' ');
        key(KEY_DOWN);   // NFS
        key(KEY_DOWN);   // CIFS
        if (c.cifs) key(' ');
        key(KEY_DOWN);
        std::string afterLastField;
        // The fields follow each other in this order on the screen. Enter leaves a field, an empty
        // one too, and after the password it lands on Save.
        for (const std::string* field : {&c.address, &c.path, &c.user, &c.password}) {
            type(*field);
            afterLastField = key(KEY_ENTER);
        }
        EXPECT_NE(std::string::npos, afterLastField.find("\033p[  Save  ]\033q")) << c.name;
        // Searching for an empty string would always find one at position 0, so an empty password
        // is replaced by a byte that the stream is not expected to hold.
        EXPECT_EQ(std::string::npos, afterLastField.find(c.password.empty() ? "\x01" : c.password)) << c.name;
        Rows r = screenRows(key(KEY_ENTER));

        // Compares the pointers, which works because the table holds this very array. Where the
        // flavour has the NFS warning switched off, the same save is expected without a message
        // box.
        const char* message = c.message == kMsgNfs && !flavour::warnAboutNfs ? nullptr : c.message;
        std::vector<std::string> expectedMessage = message ? messageLines(message) : std::vector<std::string>();
        EXPECT_EQ(expectedMessage, shownMessage(r)) << c.name;
        if (c.storedAddress == "-") {
            EXPECT_EQ("0\n", stored("SHARED_ENABLED")) << c.name;
            EXPECT_EQ("", stored("SHARED_ADDRESS")) << c.name;
            EXPECT_EQ(0, users[2].reloads.load()) << c.name;
            // The message box is left open here; open() goes home first, so the next case doesn't
            // mind.
            continue;
        }
        EXPECT_EQ(c.enable ? "1\n" : "0\n", stored("SHARED_ENABLED")) << c.name;
        EXPECT_EQ(c.cifs ? "0\n" : "1\n", stored("SHARED_NFS_NOT_SAMBA")) << c.name;
        EXPECT_EQ(c.storedAddress, stored("SHARED_ADDRESS")) << c.name;
        EXPECT_EQ(c.storedPath, stored("SHARED_PATH")) << c.name;
        EXPECT_EQ(c.user, stored("SHARED_USERNAME")) << c.name;
        EXPECT_EQ(c.password, stored("SHARED_PASSWORD")) << c.name;
        struct stat st;
        ASSERT_EQ(0, stat(root.at("/qv/settings/SHARED_PASSWORD").c_str(), &st));
        // The password is kept in clear text in its file, so only the owner may read or write it.
        EXPECT_EQ(0600u, st.st_mode & 0777) << c.name;
        EXPECT_EQ(1, users[2].reloads.load()) << c.name;
        EXPECT_EQ(1, syncs.load()) << c.name;
        if (message) {
            r = screenRows(key(KEY_ENTER));
        }
        EXPECT_EQ(nameRow("Main menu"), r[1]) << c.name;
        // A disabled share asks for no mount, so the last request is looked at only when the share
        // was enabled.
        if (c.enable) {
            // The translated drive reloaded and asked for the mount with what was stored.
            TranslatedDisk::mutexLock();
            TranslatedMountRequest m = td->lastMountRequest();
            TranslatedDisk::mutexUnlock();
            EXPECT_EQ(c.storedAddress, m.host) << c.name;
            EXPECT_EQ(c.storedPath, m.hostDir) << c.name;
            EXPECT_EQ(!c.cifs, m.nfsNotSamba) << c.name;
            EXPECT_EQ(c.password, m.password) << c.name;
        }
    }
}

// The terminal tool's audience: 80 columns over the FIFO pair, saved on the
// serving thread under the config-stream lock.
TEST(DriveScreensFifoTest, IdsScreenThroughTheTerminalFifo)
{
    TempRoot root;
    // The FIFOs have to exist below the temporary root before the server and the client open them.
    qv_conf_createFifoPairs();
    AcsiDataTrans trans;
    SettingsReloadRegistry registry;
    CountingUser acsiMedia;
    registry.addSettingsUser(&acsiMedia, SETTINGSUSER_ACSI_MEDIA);
    ConfigStream stream(CFG_STREAM_TERMINAL);
    stream.setAcsiDataTrans(&trans);
    stream.setSettingsReloadRegistry(&registry);
    Settings s;
    for (int id = 0; id < 8; id++) {
        s.setInt(("ACSI_DEVTYPE_" + std::to_string(id)).c_str(), id == 1 ? 3 : 0);
    }
    {
        // The inner block ends the client and then the server before the files are checked and the
        // FIFO descriptors are closed, so nothing is still serving at that point.
        configclients::FifoServer server(stream);
        configclients::FifoClient client(root.at(ConfigFifo::kTermRequest), root.at(ConfigFifo::kTermReply));
        ASSERT_TRUE(client.ok());
        // Parameter 1 chooses 80 columns, which moves the 40-column screens 20 columns to the
        // right. The other checks here use offset 20 for that reason.
        ASSERT_EQ(std::vector<uint8_t>(1, 0), client.send(CFG_CMD_SET_RESOLUTION, 1)) << "status only";
        client.send(CFG_CMD_KEYDOWN, KEY_ENTER);
        Rows r = screenRows(streamText(client.send(CFG_CMD_REFRESH)), 20);
        EXPECT_EQ(nameRow(" ACSI IDs config ", 20), r[1]);
        EXPECT_EQ(idRow(1, 3, 20), r[5]);

        client.send(CFG_CMD_KEYDOWN, KEY_RIGHT);
        client.send(CFG_CMD_KEYDOWN, KEY_RIGHT);
        // Selecting sends just the two boxes that changed, after the heartbeat.
        std::string t = streamText(client.send(CFG_CMD_KEYDOWN, ' '));
        // The reply starts with ESC f (2 bytes), a position (4) and ESC p (2), so the heartbeat
        // character is at index 8. It is taken from the reply because its phase depends on how
        // many streams were sent before. Column 59 is 39 + 20.
        ASSERT_GE(t.size(), 8u);
        std::string heartbeat = std::string("\033Y") + (char)(1 + 32) + (char)(59 + 32) + "\033p" + t[8] + "\033q";
        // Row 4 is ID 0. Its "off" box at 20 + 10 = 30 is redrawn empty, and its "raw" box at 20 +
        // 22 = 42 is drawn checked and inverse because it has the focus.
        std::string expected = "\033f" + heartbeat + "\033Y" + (char)(4 + 32) + (char)(30 + 32) + "[   ]" + "\033Y" +
                               (char)(4 + 32) + (char)(42 + 32) + "\033p[ * ]\033q\033f";
        EXPECT_EQ(expected, t);

        client.send(CFG_CMD_KEYDOWN, KEY_TAB);
        r = screenRows(streamText(client.send(CFG_CMD_KEYDOWN, KEY_ENTER)), 20);
        EXPECT_NE(std::string::npos, r[1].find("Main menu"));
    }
    EXPECT_EQ("2\n", root.readFile("/qv/settings/ACSI_DEVTYPE_0"));
    // ID 1 was not touched on the screen and has to keep its driver type through the save.
    EXPECT_EQ("3\n", root.readFile("/qv/settings/ACSI_DEVTYPE_1"));
    EXPECT_EQ(1, acsiMedia.reloads.load());
    // The descriptors are in global state. They are closed and set to -1, so a later user does not
    // take a closed descriptor for an open one.
    for (int* pair : {shared.fifoTerminal, shared.fifoWeb}) {
        for (int i = 0; i < 2; i++) {
            if (pair[i] >= 0) close(pair[i]);
            pair[i] = -1;
        }
    }
}

// The text dump builds these screens too: IDs second, translated third, shared
// sixth, each at columns 20-59, the password as stars.
TEST(DriveScreensDump, DriveScreensInTheTextDump)
{
    TempRoot root;
    Settings s;
    s.setString("SHARED_PASSWORD", "secret");
    ConfigStream dump(CFG_STREAM_WEB);
    ASSERT_TRUE(dump.dumpAllScreens());
    std::string content = root.readFile("/tmp/qv_config.txt");
    // A line of 80 dashes stands above and below each screen in the dump.
    std::string frame = "\n" + std::string(80, '-') + "\n";
    std::vector<std::string> bodies;
    // Each round takes one pair of frames: the text between them is a body, and the search goes on
    // behind the closing frame. Otherwise that frame would be taken for the next opening one.
    for (size_t pos = 0; (pos = content.find(frame, pos)) != std::string::npos;) {
        size_t end = content.find(frame, pos + frame.size());
        ASSERT_NE(std::string::npos, end);
        bodies.push_back(content.substr(pos + frame.size(), end - pos - frame.size()));
        pos = end + frame.size();
    }
    ASSERT_EQ(10u, bodies.size());
    // A row takes 81 bytes, 80 columns and the newline, so row 3 starts at byte 243.
    auto row = [&](size_t screen, int r) { return bodies[screen].substr((size_t)r * 81, 80); };
    // A new screen's heartbeat starts at '|'.
    auto named = [](const std::string& name) {
        std::string r = nameRow(name, 20) + std::string(20, ' ');
        // The dump holds the real character where nameRow puts its '#', at column 20 + 39 = 59.
        r[59] = '|';
        return r;
    };
    EXPECT_EQ(named(" ACSI IDs config "), row(1, 1));
    EXPECT_EQ(std::string(20, ' ') + "ID         off   sd    raw  qv_dd" + std::string(27, ' '), row(1, 3));
    EXPECT_EQ(named("Translated disk"), row(2, 1));
    EXPECT_EQ(named("Shared drive settings"), row(5, 1));
    EXPECT_EQ(std::string(20, ' ') + "Password  [******" + std::string(14, ' ') + "]" + std::string(28, ' '),
              row(5, 20));
    // The stars are checked on the shared screen; this makes sure that the password is in no other
    // part of the dump either.
    EXPECT_EQ(std::string::npos, content.find("secret"));
}
