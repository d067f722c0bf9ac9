// The status lines and seek clicks of the core, the image slots and the
// translated drive reach the front panel, with the core loop running against
// the simulated chips and the display thread drawing on the simulated OLED.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <thread>

#include "core/CCoreThread.h"
#include "core/CommandLineFlags.h"
#include "core/Settings.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "drives/TranslatedDisk.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/ImageSilo.h"
#include "services/DisplayThread.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/SimFrontPanel.h"
#include "tests/services/FrontPanelSupport.h"
#include "tests/support/TempRoot.h"

using frontpaneltest::readText;
using frontpaneltest::trimRight;

namespace {

// Reads one text row, 8 pixels high, back from the simulated panel's RAM, so it shows what was
// really drawn and not just the line stored for display.
std::string row(int r) { return trimRight(readText(SimFrontPanel::get().ram(), 0, 8 * r, DISPLAY_LINE_LENGTH)); }

// Up to three threads run beside the test body: the floppy encoder from SetUp, the core loop once
// the runner starts, and the display thread from startDisplay(). The simulated panel and the
// display lines outlive a test, so both are cleared first.
class FrontPanelWiring : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimFrontPanel::get().reset();
        for (int i = 0; i < DISPLAY_LINE_COUNT; i++) {
            display_setLine(i, "");
        }
        s.setBool("FLOPPYCONF_SOUND_ENABLED", true);
        root.writeFile("/mnt/usb/zero.st", std::string(737280, 0));
        worker = std::thread([this] { enc.run(); });
    }
    void TearDown() override
    {
        // The threads that use the display and the slots stop first. The silo is a member of the
        // fixture, so the shared pointer to it is cleared, under its mutex, before the fixture
        // goes away.
        stopDisplay();
        runner.stop();
        pthread_mutex_lock(&shared.mtxFloppy);
        shared.imageSilo = nullptr;
        pthread_mutex_unlock(&shared.mtxFloppy);
        enc.stop();
        worker.join();
        TranslatedDisk::deleteInstance();
        SimFrontPanel::get().reset();
    }
    void wireAsMain()
    {
        // Starts from the hooks already in place, so that these two change and the others stay.
        CCoreThread::Hooks hooks = runner.core().getHooks();
        hooks.displaySetLine = [](int line, const char* text) { display_setLine(line, text); };
        hooks.beeperFloppySeek = [](int clicks) { beeper_floppySeek(clicks); };
        runner.core().setHooks(hooks);

        ImageSilo::Hooks siloHooks;
        siloHooks.displaySetLine = [](int line, const char* text) { display_setLine(line, text); };
        siloHooks.displayShowScreen = [](int screen) { display_showScreen(screen); };
        siloHooks.beeperBeep = [](int sound) { beeper_beep(sound); };
        pthread_mutex_lock(&shared.mtxFloppy);
        silo.setHooks(siloHooks);
        shared.imageSilo = &silo;
        pthread_mutex_unlock(&shared.mtxFloppy);
    }
    void startDisplay()
    {
        ASSERT_EQ(pthread_create(&display, nullptr, displayThreadCode, nullptr), 0);
        // Set before the wait: if the first frame never comes, TearDown still knows that there is
        // a thread to join.
        displayRunning = true;
        ASSERT_TRUE(SimFrontPanel::get().waitForFrames(1, 3000));
    }
    void stopDisplay()
    {
        if (displayRunning) {
            // The display thread ends on the global quit flag, which is cleared after the join so
            // that later tests do not start out quitting.
            quitRequested = 1;
            pthread_join(display, nullptr);
            quitRequested = 0;
            displayRunning = false;
        }
    }

    TempRoot root;
    Settings s;
    FloppyEncoder enc;
    // Built on enc, so enc has to be declared before it.
    ImageSilo silo{enc};
    CoreLoopRunner runner;
    std::thread worker;
    pthread_t display{};
    bool displayRunning = false;
};

}  // namespace

TEST_F(FrontPanelWiring, LinesAndSeekClicksReachThePanel)
{
    wireAsMain();
    EXPECT_STREQ(display_getLine(DISP_LINE_HDD_IDS), "ACSI: - - - - - - - -") << "shown as soon as wired";
    s.setInt("ACSI_DEVTYPE_1", DEVTYPE_TRANSLATED);
    s.setInt("ACSI_DEVTYPE_4", DEVTYPE_RAW);
    // The ID line has one place for each ID from 0 to 7, so IDs 1 and 4 show up in the second and
    // fifth; the type line names just those two.
    runner.core().reloadSettings(1);
    EXPECT_STREQ(display_getLine(DISP_LINE_HDD_IDS), "ACSI: - 1 - - 4 - - -");
    EXPECT_STREQ(display_getLine(DISP_LINE_HDD_TYPES), "ACSI: 1:QV 4:RAW ");

    root.mkdirs("/tmp/configdrive");
    TranslatedDisk* td = TranslatedDisk::createInstance(nullptr, nullptr, nullptr);
    TranslatedDisk::mutexLock();
    td->setDisplayLineHook([](int line, const char* text) { display_setLine(line, text); });
    td->updateFrontDisplay();
    TranslatedDisk::mutexUnlock();
    EXPECT_STREQ(display_getLine(DISP_LINE_TRAN_SETT), "USB trans  ZIP dir");

    startDisplay();
    SimFrontPanel& panel = SimFrontPanel::get();
    pthread_mutex_lock(&shared.mtxFloppy);
    silo.add(0, "zero.st", root.at("/mnt/usb/zero.st"), "", false);
    silo.setCurrentSlot(0);
    pthread_mutex_unlock(&shared.mtxFloppy);
    // A new image: screen 0 at once, with its line, and a short beep.
    ASSERT_TRUE(panel.waitForFrames(2, 3000));
    EXPECT_EQ(row(0), "ACSI: - 1 - - 4 - - -");
    EXPECT_EQ(row(1), "FDD0: zero.st");
    ASSERT_TRUE(panel.waitForBeeps(1, 3000));

    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(enc.waitUntilIdle(20000));
    // Ruvo's first report selects slot 0 once more (another beep); count from here.
    ASSERT_TRUE(panel.waitForBeeps(2, 5000));
    // The beeps so far came from selecting the image, so counting starts behind them.
    size_t base = panel.beeps().size();
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(SimChips::get().tilkaTrack(0, 10, bytes));   // ten clicks from track 0
    ASSERT_TRUE(SimChips::get().tilkaTrack(0, 10, bytes));   // the same track: none
    ASSERT_TRUE(SimChips::get().tilkaTrack(0, 7, bytes));    // three
    // The loop clicks after it sent a track; by the time it has served the next
    // request its clicks are queued, so a beep queued now sounds after all of them.
    ASSERT_TRUE(SimChips::get().tilkaTrack(0, 7, bytes));
    beeper_beep(BEEP_MEDIUM);
    std::vector<uint32_t> beeps;
    size_t marker = 0;
    uint32_t deadline = Utils::getEndTime(5000);
    // Zero can stand for "not found" because at least two beeps lie before base. Each round waits
    // for one more beep than the last look saw, then scans for a value of 150 or more, which tells
    // the marker from clicks below 40.
    while (marker == 0 && !Utils::isPast(deadline)) {
        ASSERT_TRUE(panel.waitForBeeps(beeps.size() + 1, 5000));
        beeps = panel.beeps();
        for (size_t i = base; i < beeps.size() && marker == 0; i++) {
            if (beeps[i] >= 150) marker = i;
        }
    }
    ASSERT_NE(marker, 0u) << "the marker beep never sounded";
    // The clicks are the entries between base and the marker: 10 for track 0 to 10, 0 for the
    // repeat, 3 for 10 to 7. With base at 2 the marker would be at index 15.
    EXPECT_EQ(marker - base, 13u) << "ten clicks, none for the same track, three back to track 7";
    for (size_t i = base; i < marker; i++) {
        EXPECT_LT(beeps[i], 40u) << "clicks, not beeps";
    }
}
