/*
 * Checks how ImageSilo keeps the images of its three user slots in step with the stored settings,
 * the encoder, the display hooks and the FloppyService facade. Adding an image records its name,
 * asks the encoder for its tracks and, if requested, saves its path as a setting. Most tests leave
 * the encoder thread off and inspect the pending request in enc.slot(). Tests that need encoded
 * tracks or timing call startThread(), and those that read finished tracks or geometry first wait
 * until the encoder is idle.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/CommandLineFlags.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/FloppyService.h"
#include "floppy/ImageSilo.h"
#include "tests/floppy/FloppyTestSupport.h"
#include "tests/support/TempRoot.h"

using namespace floppytest;

namespace {

// Counts notifications by settings type. The type indexes the array directly, so it has to stay
// between 0 and 7.
struct ReloadCounter : ISettingsUser {
    void reloadSettings(int type) override { counts[type]++; }
    int counts[8] = {0};
};

struct FakeLed : IFloppyLed {
    void setFloppyImageLed(int slot) override { leds.push_back(slot); }
    std::vector<int> leds;
};

class SiloTest : public ::testing::Test {
protected:
    SiloTest() { initSharedObjectMutexes(); }
    // The encoder must be told to stop before join(), or join() would wait for a loop that is
    // still running. Destroying a std::thread that is still joinable ends the process, so this
    // also covers a test that returns early on a failed assertion.
    ~SiloTest() override
    {
        if (worker.joinable()) {
            enc.stop();
            worker.join();
        }
    }
    // Takes a path as seen inside the temporary root and returns the real host path, which is the
    // form the silo and the settings work with. The path needs a slash, because what precedes the
    // last one is created as the directory.
    std::string put(const std::string& absPath, const Bytes& data)
    {
        root.mkdirs(absPath.substr(0, absPath.rfind('/')));
        writeBytes(root.at(absPath), data);
        return root.at(absPath);
    }
    // A new Settings object is used for each read, apart from the ones the silo uses.
    std::string setting(int slot)
    {
        Settings s;
        return s.getString(("FLOPPY_IMAGE_" + std::to_string(slot)).c_str(), "");
    }
    void startThread()
    {
        worker = std::thread([this] { enc.run(); });
    }

    TempRoot root;
    FloppyEncoder enc;
    std::thread worker;
};

TEST_F(SiloTest, ConstructionCreatesTheBlankImageForNoSelection)
{
    ImageSilo silo(enc);
    Bytes blank = readBytes(root.at("/tmp/emptyimage.st"));
    // 737280 bytes is 80 tracks x 2 sides x 9 sectors x 512 bytes.
    ASSERT_EQ(737280u, blank.size());
    EXPECT_EQ(Bytes({0xEB, 0x30}), Bytes(blank.begin(), blank.begin() + 2));
    EXPECT_EQ(Bytes({0x00, 0x97, 0xC7}), Bytes(blank.begin() + 509, blank.begin() + 512));
    EXPECT_EQ(EMPTY_IMAGE_SLOT, silo.getCurrentSlot());
    // With no user slot selected, the status value is -1 while getCurrentSlot() gives
    // EMPTY_IMAGE_SLOT; the two must not be mixed up.
    EXPECT_EQ(-1, silo.getSlotForStatus());
    // No thread is running, so the request made by the constructor is still pending and can be
    // checked.
    EXPECT_TRUE(enc.slot(EMPTY_IMAGE_SLOT).encodeRequested);
    EXPECT_EQ(root.at("/tmp/emptyimage.st"), enc.slot(EMPTY_IMAGE_SLOT).encodePath);
}

TEST_F(SiloTest, SlotFromSettingsSurvivesRestartAndCanBeRemoved)
{
    std::string usb = put("/mnt/usb/games/disk1.st", Bytes(737280, 0));
    {
        // The setting has to be stored before the silo is built, as the constructor is what
        // restores the slots.
        Settings s;
        s.setString("FLOPPY_IMAGE_1", usb.c_str());
    }
    ImageSilo silo(enc);
    // Slot n is bit n of the bitmap, so slot 1 alone gives 0x02.
    EXPECT_EQ(0x02, silo.getSlotBitmaps());
    EXPECT_EQ(0x02, silo.getSlotBitmap());
    ASSERT_NE(nullptr, silo.getSlotImageName(1));
    EXPECT_EQ("disk1.st", *silo.getSlotImageName(1));
    uint8_t dump[512];
    silo.dumpStringsToBuffer(dump);
    // Each slot has 160 bytes in the dump, so the name of slot 1 starts at 160, and slot 0, being
    // empty, starts with a zero.
    EXPECT_STREQ("disk1.st", (const char*)dump + 160);
    EXPECT_EQ(0, dump[0]);
    EXPECT_EQ(usb, enc.slot(1).encodePath);

    silo.remove(1);
    EXPECT_EQ(0, silo.getSlotBitmaps());
    EXPECT_EQ("", setting(1));
    EXPECT_TRUE(Utils::fileExists(usb));   // a USB image is never deleted
}

TEST_F(SiloTest, TestModePutsTheConfigImageInEverySlot)
{
    // The flag is read while the silo is constructed. It is global, so it is reset at once to keep
    // later tests unaffected.
    flags.test = true;
    ImageSilo silo(enc);
    flags.test = false;
    EXPECT_EQ(0x07, silo.getSlotBitmaps());
    EXPECT_EQ("qv_conf.st", enc.slot(2).imageFile);
    EXPECT_EQ(root.at("/qv/app/qv_conf.st"), enc.slot(2).hostPath);
    // The test image is not saved, so it does not come back as a user's choice on the next start.
    EXPECT_EQ("", setting(2));
}

TEST_F(SiloTest, RemoveDeletesOnlyTmpFiles)
{
    ImageSilo silo(enc);
    std::string tmp = put("/tmp/upload.st", Bytes(10, 0));
    std::string usb = put("/mnt/usb/keep.st", Bytes(10, 0));
    std::string sneaky = put("/mnt/usb/other.st", Bytes(10, 0));
    silo.add(0, "upload.st", tmp, "", true);
    silo.add(1, "keep.st", usb, "C:\\KEEP.ST", true);
    // This path begins with /tmp but resolves to the USB directory. Removing the slot must leave
    // the file alone, so comparing the start of the path is not enough.
    silo.add(2, "other.st", root.at("/tmp/../mnt/usb/other.st"), "", true);
    EXPECT_EQ(tmp, setting(0));
    for (int slot = 0; slot < 3; slot++) {
        silo.remove(slot);
    }
    EXPECT_FALSE(Utils::fileExists(tmp));
    EXPECT_TRUE(Utils::fileExists(usb));
    EXPECT_TRUE(Utils::fileExists(sneaky));
    for (int slot = 0; slot < 3; slot++) {
        EXPECT_EQ("", setting(slot));
    }
    silo.remove(1);   // empty now: nothing happens
    EXPECT_EQ(0, silo.getSlotBitmaps());
}

TEST_F(SiloTest, SwapExchangesNamesAndContent)
{
    std::string nine = put("/mnt/usb/nine.st", Bytes(737280, 0));
    std::string ten = put("/mnt/usb/ten.st", Bytes(819200, 0));
    ImageSilo silo(enc);
    silo.add(0, "nine.st", nine, "", true);
    silo.add(2, "ten.st", ten, "", true);
    startThread();
    // Pair 2 joins the last slot with the first, so slots 2 and 0 trade places, along with their
    // saved settings.
    silo.swap(2);
    EXPECT_EQ("ten.st", enc.slot(0).imageFile);
    EXPECT_EQ("nine.st", enc.slot(2).imageFile);
    EXPECT_EQ("ten.st", *silo.getSlotImageName(0));
    EXPECT_EQ(ten, setting(0));
    EXPECT_EQ(nine, setting(2));
    ASSERT_TRUE(enc.waitUntilIdle(20000));
    // The sectors per track are read from the encoded image: 819200 bytes is 80 x 2 x 10 x 512.
    // Getting 10 from slot 0 shows that the content moved along with the name.
    silo.setCurrentSlot(0);
    int t, s, spt;
    silo.getTrackParams(t, s, spt);
    EXPECT_EQ(10, spt);
    silo.swap(3);   // no such pair
    EXPECT_EQ("ten.st", enc.slot(0).imageFile);
}

TEST_F(SiloTest, CurrentSlotOutsideTheUserSlotsMeansNone)
{
    ImageSilo silo(enc);
    std::vector<std::string> lines;
    int screens = 0, beeps = 0;
    ImageSilo::Hooks hooks;
    hooks.displaySetLine = [&](int line, const char* text) { lines.push_back(std::to_string(line) + text); };
    hooks.displayShowScreen = [&](int) { screens++; };
    hooks.beeperBeep = [&](int) { beeps++; };
    silo.setHooks(hooks);
    silo.add(1, "a very long image name that does not fit.st", "/x/a.st", "", false);
    silo.setCurrentSlot(1);
    EXPECT_EQ(1, silo.getCurrentSlot());
    EXPECT_EQ(1, silo.getSlotForStatus());
    for (int slot : {7, 3, -1}) {
        silo.setCurrentSlot(slot);
        EXPECT_EQ(EMPTY_IMAGE_SLOT, silo.getCurrentSlot());
        EXPECT_EQ(-1, silo.getSlotForStatus());
    }
    // Four slot changes give four lines, screens and beeps, so add() itself triggered none of
    // them. The text is cut to 31 characters: 6 for "FDD1: " and 25 of the name.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("3FDD1: a very long image name th", lines[0]);
    EXPECT_EQ("3FDD : empty", lines[1]);
    EXPECT_EQ(4, screens);
    EXPECT_EQ(4, beeps);
}

TEST_F(SiloTest, NamesAndLookups)
{
    ImageSilo silo(enc);
    std::string longName(100, 'n');
    silo.add(0, longName, "/x/" + longName, "", false);
    silo.add(1, "GAME.MSA", "/x/GAME.MSA", "", false);
    // Slot 5 does not exist, so this call must change nothing; the final bitmap confirms it.
    silo.add(5, "nope.st", "/x/nope.st", "", false);
    uint8_t dump[512];
    silo.dumpStringsToBuffer(dump);
    // A name is cut to 79 characters and the rest of its 160 bytes is zero. Three slots take 480
    // bytes, and the last 32 of the 512 are zero as well.
    EXPECT_EQ(std::string(79, 'n'), std::string((const char*)dump, 79));
    EXPECT_EQ(Bytes(160 - 79, 0), Bytes(dump + 79, dump + 160));
    EXPECT_EQ(Bytes(32, 0), Bytes(dump + 480, dump + 512));
    EXPECT_TRUE(silo.containsImage("GAME.MSA"));
    EXPECT_FALSE(silo.containsImage("GAME"));
    uint8_t in[3];
    // This lookup disregards the extension, unlike containsImage(), so GAME.zip finds GAME.MSA: 2
    // marks the slot that holds it and 1 the others. removeByFileName() matches the same way.
    silo.containsImageInSlots("GAME.zip", in);
    EXPECT_EQ(Bytes({1, 2, 1}), Bytes(in, in + 3));
    EXPECT_EQ(nullptr, silo.getSiloSlot(3));
    EXPECT_EQ(nullptr, silo.getSlotImageName(-1));
    silo.removeByFileName("GAME.st");
    EXPECT_EQ(0x01, silo.getSlotBitmaps());
}

TEST_F(SiloTest, SettingsWritersRaiseFloppyImagesReload)
{
    SettingsReloadRegistry registry;
    ReloadCounter counter;
    registry.addSettingsUser(&counter, SETTINGSUSER_FLOPPY_IMAGES);
    ImageSilo silo(enc);
    EXPECT_EQ(0, counter.counts[SETTINGSUSER_FLOPPY_IMAGES]);
    silo.setSettingsReloadRegistry(&registry);
    // The last argument decides whether the setting is saved, and saving is what raises the
    // reload. The second add() passes false and the count stays at 1.
    silo.add(0, "a.st", "/x/a.st", "", true);
    EXPECT_EQ(1, counter.counts[SETTINGSUSER_FLOPPY_IMAGES]);
    silo.add(1, "b.st", "/x/b.st", "", false);
    EXPECT_EQ(1, counter.counts[SETTINGSUSER_FLOPPY_IMAGES]);
}

TEST_F(SiloTest, SlotWithoutImageGetsTheEmptyTrackAtOnce)
{
    ImageSilo silo(enc);
    startThread();
    silo.setCurrentSlot(1);
    uint32_t start = Utils::getCurrentMs();
    // A slot without an image must answer without waiting for the encoder. Comparing the pointers
    // shows that the shared empty track itself is returned, and the check of the last byte shows
    // that it is filled to its end.
    const uint8_t* track = silo.getEncodedTrack(0, 0);
    EXPECT_LT(Utils::getCurrentMs() - start, 400u);
    EXPECT_EQ(silo.getEmptyTrack(), track);
    EXPECT_EQ(Bytes({0xA9, 0x6A, 0x96, 0xA9}), Bytes(track, track + 4));
    EXPECT_EQ(0x96, track[mfm::kTrackBufferSize - 1]);
}

TEST_F(SiloTest, EncodedTrackOfTheCurrentSlot)
{
    std::string path = put("/mnt/usb/a.st", randomBytes(737280, 51));
    ImageSilo silo(enc);
    silo.add(0, "a.st", path, "", false);
    silo.setCurrentSlot(0);
    startThread();
    ASSERT_TRUE(enc.waitUntilIdle(20000));
    int bytes = 0;
    const uint8_t* track = silo.getEncodedTrack(5, 1, bytes);
    ASSERT_NE(silo.getEmptyTrack(), track);
    // The first two bytes, high byte first, hold the stream length plus 10.
    EXPECT_EQ(bytes + 10, (track[0] << 8) | track[1]);
    // Asking for new content also clears the flag, so a second call in a row returns false.
    EXPECT_TRUE(silo.currentSlotHasNewContent());
    EXPECT_FALSE(silo.currentSlotHasNewContent());
    int t, s, spt;
    silo.getTrackParams(t, s, spt);
    EXPECT_EQ(80, t);
    EXPECT_EQ(2, s);
    EXPECT_EQ(9, spt);
}

TEST_F(SiloTest, FloppyServiceFacade)
{
    ImageSilo silo(enc);
    FloppyService service;
    FakeLed led;
    // Before a silo is set, the service refuses changes and returns empty names. It counts as
    // initialized once both the silo and the LED receiver are set.
    EXPECT_FALSE(service.setActiveSlot(0));
    EXPECT_EQ("", service.getImageName(0));
    service.setImageSilo(&silo);
    EXPECT_FALSE(service.isInitialized());
    service.setCoreThread(&led);
    EXPECT_TRUE(service.isInitialized());

    std::string up = put("/tmp/upload/Game One.st", Bytes(737280, 0));
    EXPECT_TRUE(service.setImage(2, up));
    EXPECT_FALSE(service.setImage(3, up));
    EXPECT_EQ("Game One.st", service.getImageName(2));
    EXPECT_EQ(up, setting(2));
    EXPECT_EQ("", service.getImageName(4));

    EXPECT_TRUE(service.setActiveSlot(2));
    EXPECT_EQ(2, service.getActiveSlot());
    // Slot 3 cannot take an image, but selecting it is accepted and means no image; the LED
    // receiver then gets 255. The refused call at the start reached no LED, which is why two
    // values are expected.
    EXPECT_TRUE(service.setActiveSlot(3));
    EXPECT_EQ(EMPTY_IMAGE_SLOT, service.getActiveSlot());
    EXPECT_EQ(std::vector<int>({2, 255}), led.leds);
}

}  // namespace
