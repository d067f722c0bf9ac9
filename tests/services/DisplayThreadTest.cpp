/*
 * Tests the front panel code against a simulated display, button and beeper that record frames,
 * commands and sounds. Some tests call the drawing and beeper functions directly; others start the
 * display thread and send it requests, as the rest of the program does. Such requests are dropped
 * while no thread runs, so these tests wait for the first frame before asking for anything. The
 * text lines, the panel and the quit flag are shared by the whole process, so the fixture restores
 * them around each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <pthread.h>
#include <regex>
#include <string>
#include <thread>

#include "core/CommandLineFlags.h"
#include "core/Settings.h"
#include "services/DisplayThread.h"
#include "sim/SimFrontPanel.h"
#include "tests/services/FrontPanelSupport.h"
#include "tests/support/TempRoot.h"

using frontpaneltest::readText;
using frontpaneltest::trimRight;

namespace {

// A text row is 8 pixels high. Trailing blanks are cut, so expected strings end at their last
// visible character.
std::string row(int r) { return trimRight(readText(SimFrontPanel::get().ram(), 0, 8 * r, DISPLAY_LINE_LENGTH)); }

void clearLines()
{
    for (int i = 0; i < DISPLAY_LINE_COUNT; i++) {
        display_setLine(i, "");
    }
}

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimFrontPanel::get().reset();
        clearLines();
    }
    void TearDown() override
    {
        // The thread goes first, because it still draws on the display that is closed next.
        stopThread();
        display_deinit();
        clearLines();
        SimFrontPanel::get().reset();
    }
    void startThread()
    {
        // A failed assertion leaves only this helper; running then stays false and nothing is
        // joined later.
        ASSERT_EQ(pthread_create(&thread, nullptr, displayThreadCode, nullptr), 0);
        running = true;
        // Taken just after the thread began, so measured times can come out slightly short. The
        // lower limits allow for it: 4900 ms for 5 s.
        started = std::chrono::steady_clock::now();
    }
    void stopThread()
    {
        if (!running) {
            return;
        }
        quitRequested = 1;
        pthread_join(thread, nullptr);
        // Cleared only after the join, or the thread might miss the request; left set, it would
        // end the next test's thread.
        quitRequested = 0;
        running = false;
    }
    long msSinceStart()
    {
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    }

    TempRoot root;
    Settings s;
    SimFrontPanel& panel = SimFrontPanel::get();
    pthread_t thread{};
    bool running = false;
    std::chrono::steady_clock::time_point started;
};

}  // namespace

TEST_F(DisplayTest, SetLineKeepsTwentyOneCharacters)
{
    display_setLine(4, "123456789012345678901234567890");
    // Of thirty characters the first 21 stay, one full display row.
    EXPECT_STREQ(display_getLine(4), "123456789012345678901");
    display_setLine(4, "short");
    EXPECT_STREQ(display_getLine(4), "short");
    display_setLine(4, nullptr);
    EXPECT_STREQ(display_getLine(4), "");
    // A line number out of range is ignored when setting and gives null when reading.
    display_setLine(13, "ignored");
    display_setLine(-1, "ignored");
    EXPECT_EQ(display_getLine(13), nullptr);
    EXPECT_EQ(display_getLine(-1), nullptr);
}

TEST_F(DisplayTest, MessageRowBreaks)
{
    // The result is the length of the first row, at most 16. In "hello world abcdefgh" the last
    // space within reach is at 11, so the row is "hello world".
    struct Case {
        const char* text;
        int length;
    } cases[] = {
        {"", 0},
        {"short", 5},
        {"exactly sixteen!", 16},
        {"hello world abcd efgh", 16},            // the space at position 16 is the break
        {"hello world abcdefgh", 11},             // last space before 16
        {"abcdefghijklmnopqrst", 16},             // one long word is cut
        {" abcdefghijklmnopqrst", 16},            // a row's leading space is no break
        {"abcdefghijklmnopqr stuv", 16},          // the first space lies beyond 16
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_findLineBreak(c.text), c.length) << '"' << c.text << '"';
    }
}

TEST_F(DisplayTest, PrintCentresMessageRightOfTheLogo)
{
    display_init();
    struct Case {
        // The break's space can stay at the front of the rest: after "Hello", the next 16
        // characters are that space and 15 letters, so the row ends at "o" and "pqrst" follows.
        const char* text;
        std::vector<std::string> rows;
    } cases[] = {
        {"Hi", {"Hi"}},
        {"The quick brown fox jumps over the lazy dog", {"The quick brown", "fox jumps over", "the lazy dog"}},
        {"Hello abcdefghijklmnopqrst", {"Hello", "abcdefghijklmno", "pqrst"}},
        {"one two three four five six seven eight nine ten eleven twelve",
         {"one two three", "four five six", "seven eight", "nine ten eleven"}},   // at most four rows
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_drawMessageLines(c.text, -1), (int)c.rows.size()) << c.text;
        display_print(c.text);
        std::vector<uint8_t> ram = panel.ram();
        // Rows are centred in the 32 pixel height: one row starts at y 12, three rows at y 4.
        int y = (4 - (int)c.rows.size()) * 8 / 2;
        for (const std::string& r : c.rows) {
            // Characters are 6 pixels wide in the 96 pixels right of the logo. "Hi" takes 12, so
            // it starts at (96 - 12) / 2 + 32 = 74.
            int x = (96 - 6 * (int)r.size()) / 2 + 32;
            EXPECT_EQ(readText(ram, x, y, (int)r.size()), r) << c.text;
            // Skipped when that cell would reach into the logo.
            if (x - 6 >= 32) {
                EXPECT_EQ(readText(ram, x - 6, y, 1), " ") << "centred: nothing left of " << r;
            }
            y += 8;
        }
    }
    // The logo occupies the left 32x32 pixels.
    int lit = 0;
    for (int x = 0; x < 32; x++) {
        for (int y = 0; y < 32; y++) {
            lit += panel.pixel(x, y) ? 1 : 0;
        }
    }
    EXPECT_GT(lit, 100);
}

TEST_F(DisplayTest, RecoveryLevelLines)
{
    // Each full 5 seconds is a level, and the bar grows by one character a second after three
    // blanks: 7 seconds draw "----1--".
    struct Case {
        int seconds;
        const char* level;
        const char* bar;
    } cases[] = {
        {0, "  Recovery Level 0  ", "                     "},
        {7, "  Recovery Level 1  ", "   ----1--           "},
        {12, "  Recovery Level 2  ", "   ----1----2--      "},
        {40, "  Recovery Level 3  ", "   ----1----2----3   "},   // held longer counts as 15 s
    };
    for (const Case& c : cases) {
        display_showRecoveryLevel(c.seconds);
        EXPECT_STREQ(display_getLine(DISP_LINE_RECOVERY), c.level);
        EXPECT_STREQ(display_getLine(DISP_LINE_RECOVERY_BAR), c.bar);
    }
    display_showRecoveryLevel(0);
}

TEST_F(DisplayTest, BeeperCommands)
{
    s.setBool("FLOPPYCONF_SOUND_ENABLED", true);
    beeper_command(BEEPER_RELOAD_SETTINGS);
    // The byte carries the number of clicks on top of the base value.
    beeper_command(BEEPER_SEEK_BASE + 100);
    EXPECT_EQ(panel.beeps().size(), 100u);
    panel.reset();
    beeper_command(0xFF);   // above 100 clicks: 80
    EXPECT_EQ(panel.beeps().size(), 80u);
    panel.reset();
    beeper_command(5);      // not a command
    EXPECT_EQ(panel.beeps().size(), 0u);

    s.setBool("FLOPPYCONF_SOUND_ENABLED", false);
    beeper_command(BEEPER_SEEK_BASE + 100);
    EXPECT_EQ(panel.beeps().size(), 100u) << "the setting is only read on the reload byte";
    panel.reset();
    beeper_command(BEEPER_RELOAD_SETTINGS);
    beeper_command(BEEPER_SEEK_BASE + 100);
    EXPECT_EQ(panel.beeps().size(), 0u);

    // Beeps sound whatever the setting says.
    const uint32_t lengths[] = {50, 150, 500};
    // The beep types count up from 0, so they serve both as command bytes and as indexes into
    // lengths.
    for (int type = BEEP_SHORT; type <= BEEP_LONG; type++) {
        panel.reset();
        beeper_command((uint8_t)type);
        ASSERT_EQ(panel.beeps().size(), 1u);
        EXPECT_GE(panel.beeps()[0], lengths[type]);
    }
    // The beeper remembers the last setting it loaded, beyond this test, so sound is switched on
    // again.
    s.setBool("FLOPPYCONF_SOUND_ENABLED", true);
    beeper_command(BEEPER_RELOAD_SETTINGS);
}

TEST_F(DisplayTest, RequestsWithoutTheThreadAreDropped)
{
    beeper_beep(BEEP_SHORT);
    beeper_floppySeek(3);
    beeper_reloadSettings();
    display_showScreen(1);
    EXPECT_TRUE(panel.beeps().empty());
    EXPECT_EQ(panel.dataBytes(), 0);
    // Nothing waits for a thread started later: its first sound is the one asked for then.
    startThread();
    // The first frame shows that the thread is up; a beep asked for earlier would be dropped as
    // well.
    ASSERT_TRUE(panel.waitForFrames(1, 3000));
    beeper_beep(BEEP_LONG);
    ASSERT_TRUE(panel.waitForBeeps(1, 3000));
    // A short beep left over from before the start would be the first sound and fail this.
    EXPECT_GE(panel.beeps()[0], 500u);
}

TEST_F(DisplayTest, ScreensRotateEveryFiveSeconds)
{
    display_setLine(DISP_LINE_HDD_IDS, "ACSI: - 1 - - - - - -");
    display_setLine(DISP_LINE_HDD_TYPES, "ACSI: 1:QV");
    display_setLine(DISP_LINE_FLOPPY, "FDD : empty");
    display_setLine(DISP_LINE_IKBD, "IKBD: kbd mouse");
    display_setLine(DISP_LINE_LAN, "LAN : 192.168.1.5");
    display_setLine(DISP_LINE_WLAN, "WLAN: none");
    startThread();
    ASSERT_TRUE(panel.waitForFrames(1, 3000)) << "init sends an empty picture";
    EXPECT_EQ(row(0), "");
    EXPECT_TRUE(panel.commands().size() >= 26u);

    // Frame counts run on from the last reset, so 2 means the first frame after the empty one.
    ASSERT_TRUE(panel.waitForFrames(2, 9000));
    EXPECT_GE(msSinceStart(), 4900) << "the first screen comes 5 s after the start";
    EXPECT_EQ(row(0), "ACSI: - 1 - - - - - -");
    EXPECT_EQ(row(1), "FDD : empty");
    EXPECT_EQ(row(2), "IKBD: kbd mouse");
    EXPECT_EQ(row(3), "LAN : 192.168.1.5");

    ASSERT_TRUE(panel.waitForFrames(3, 9000));
    EXPECT_GE(msSinceStart(), 9800);
    // The second screen has its own first and last rows: the drive types in place of the ids, WLAN
    // in place of LAN.
    EXPECT_EQ(row(0), "ACSI: 1:QV");
    EXPECT_EQ(row(3), "WLAN: none");
}

TEST_F(DisplayTest, RequestedScreenIsDrawnAtOnceAndRotationGoesOn)
{
    display_setLine(DISP_LINE_TRAN_SETT, "USB trans  ZIP dir");
    display_setLine(DISP_LINE_HDD_IDS, "ids");
    startThread();
    ASSERT_TRUE(panel.waitForFrames(1, 3000));
    display_showScreen(DISP_SCREEN_TRANS);
    ASSERT_TRUE(panel.waitForFrames(2, 3000));
    EXPECT_LT(msSinceStart(), 4900) << "drawn before the first rotation";
    EXPECT_EQ(row(0), "USB trans  ZIP dir");
    // The last row of this screen is the current date and time, so only its shape can be checked.
    EXPECT_TRUE(std::regex_match(row(3), std::regex("\\d{4}-\\d{2}-\\d{2}    \\d{2}:\\d{2}"))) << row(3);

    // If this number drew anything, that picture would be the third frame and the counts below
    // would be off by one.
    display_showScreen(7);   // not a screen
    display_showScreen(DISP_SCREEN_RECOVERY);
    ASSERT_TRUE(panel.waitForFrames(3, 3000));
    EXPECT_EQ(row(0), "");
    // After the recovery screen the rotation shows screen 0.
    ASSERT_TRUE(panel.waitForFrames(4, 9000));
    // Without the recovery request, screen 1 would follow the one requested first.
    EXPECT_EQ(row(0), "ids");

    beeper_beep(BEEP_MEDIUM);
    ASSERT_TRUE(panel.waitForBeeps(1, 3000));
    EXPECT_GE(panel.beeps()[0], 150u);
}

TEST_F(DisplayTest, ButtonShowsRecoveryLevelAndBeepsOnRelease)
{
    startThread();
    ASSERT_TRUE(panel.waitForFrames(1, 3000));
    panel.setButtonPressed(true);
    ASSERT_TRUE(panel.waitForFrames(2, 4000)) << "one second held shows the recovery screen";
    EXPECT_EQ(row(1), "  Recovery Level 0");
    // One dash for the one second held so far, as in the recovery bar.
    EXPECT_EQ(row(2), "   -");
    // No sound while the button is down; only the release beeps.
    EXPECT_TRUE(panel.beeps().empty());
    panel.setButtonPressed(false);
    ASSERT_TRUE(panel.waitForBeeps(1, 3000)) << "release beeps";
    EXPECT_GE(panel.beeps()[0], 50u);
}

TEST_F(DisplayTest, SeekClicksThroughThePipeFollowTheSoundSetting)
{
    s.setBool("FLOPPYCONF_SOUND_ENABLED", true);
    startThread();
    ASSERT_TRUE(panel.waitForFrames(1, 3000));
    beeper_floppySeek(12);
    // The request function drops a count above 100, whereas the raw byte 0xFF is played as 80
    // clicks.
    beeper_floppySeek(101);   // out of range: dropped
    ASSERT_TRUE(panel.waitForBeeps(12, 3000));

    s.setBool("FLOPPYCONF_SOUND_ENABLED", false);
    // Requests are handled in the order sent, so the new setting applies to the 20 clicks that
    // follow.
    beeper_reloadSettings();
    beeper_floppySeek(20);
    // It also marks the end of the clicks: once it sounds, they have been dealt with, so no fixed
    // pause is needed to show their silence.
    beeper_beep(BEEP_SHORT);   // sounds anyway, and comes after the (silent) clicks
    ASSERT_TRUE(panel.waitForBeeps(13, 3000));
    EXPECT_GE(panel.beeps()[12], 50u) << "the beep, not a click, follows the twelve clicks";
}
