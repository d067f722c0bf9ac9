// The floppy emulation behind the real core loop and the simulated chips: in this
// process (CoreLoopRunner), and through the quorvane-sim program and its control socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

#include "core/CCoreThread.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/FloppyService.h"
#include "floppy/ImageSilo.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "tests/floppy/FloppyTestSupport.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

using namespace floppytest;

namespace {

// Length expected of a track fetched from the simulated Tilka. The empty-track test copies this
// many bytes from silo.getEmptyTrack(), so that buffer must be at least as long.
const int kTrackSent = 13790;

bool logContains(const TempRoot& root, const std::string& text)
{
    return root.readFile("/var/log/qv.log").find(text) != std::string::npos;
}

// Lets FloppyService set the LED through the core thread. It keeps only a reference, so the core
// must outlive it.
struct CoreLed : IFloppyLed {
    explicit CoreLed(CCoreThread& c) : core(c) {}
    void setFloppyImageLed(int slot) override { core.setFloppyImageLed(slot); }
    CCoreThread& core;
};

// Each test gets two images in a fresh root: zero.st has 9 sectors a track, one.st has 10, so a
// track from the wrong slot shows up in the decoding. The core loop and the encoder run in threads
// of their own, while the test thread asks the simulated chips what arrived.
class FloppyThroughCore : public ::testing::Test {
protected:
    FloppyThroughCore()
    {
        root.mkdirs("/mnt/usb");
        image0 = randomBytes(737280, 101);
        image1 = randomBytes(819200, 102);
        writeBytes(root.at("/mnt/usb/zero.st"), image0);
        writeBytes(root.at("/mnt/usb/one.st"), image1);
    }

    // The silo, the sector sink and the service are wired up before runner.start(), so the core
    // loop finds them in place from its first pass. The encoder thread starts earlier still,
    // because the idle wait below depends on it working through both images.
    void SetUp() override
    {
        silo.add(0, "zero.st", root.at("/mnt/usb/zero.st"), "", true);
        silo.add(1, "one.st", root.at("/mnt/usb/one.st"), "", true);
        silo.setSettingsReloadRegistry(runner.core().getSettingsReloadRegistry());
        shared.imageSilo = &silo;
        runner.core().setWrittenSectorSink(&enc);
        service.setImageSilo(&silo);
        service.setCoreThread(&led);
        enc.setSaveTiming(100, 2000, 100);
        worker = std::thread([this] { enc.run(); });
        sim.setFwInterval(0, 40);
        sim.setFwInterval(1, 40);
        ASSERT_TRUE(runner.start());
        ASSERT_TRUE(enc.waitUntilIdle(20000));
        // Ruvo's first report (LED 0) makes slot 0 current.
        ASSERT_TRUE(sim.waitFor([](RuvoModel& r, TilkaModel&) { return r.fwHistory.size() >= 2; }, 5000));
    }
    // The order matters. The core loop stops first, so it no longer reaches the silo when the
    // shared pointer is cleared. The encoder is told to stop before join(), which would otherwise
    // wait for run() without end.
    void TearDown() override
    {
        runner.stop();
        shared.imageSilo = nullptr;
        enc.stop();
        worker.join();
        EXPECT_TRUE(sim.findings().empty());
    }

    // Side comes first here, whereas decodeTracks takes an index made of track * 2 + side. The
    // checks are EXPECTs because a method that returns a value cannot use ASSERT, so after a
    // failed fetch the caller still gets whatever bytes holds.
    Bytes track(int side, int trackNo)
    {
        Bytes bytes;
        EXPECT_TRUE(sim.tilkaTrack(side, trackNo, bytes));
        EXPECT_EQ((size_t)kTrackSent, bytes.size());
        return bytes;
    }
    // Tests read this count before they act and then wait for a larger one, so disk changes from
    // the start-up do not matter.
    int diskChanges()
    {
        return sim.inspect([](RuvoModel&, TilkaModel& t) { return t.diskChanges; });
    }

    TempRoot root;
    Bytes image0, image1;
    FloppyEncoder enc;
    // Built from enc, so enc has to be declared above it. Members are constructed in this order
    // and destroyed in reverse.
    ImageSilo silo{enc};
    CoreLoopRunner runner;
    // Takes its reference from runner, which must therefore stay declared before it.
    CoreLed led{runner.core()};
    FloppyService service;
    SimChips& sim = SimChips::get();
    std::thread worker;
};

TEST_F(FloppyThroughCore, TilkaGetsTheEncodedTracksOfTheCurrentSlot)
{
    ASSERT_EQ(0, silo.getCurrentSlot());
    std::vector<std::pair<int, Bytes>> tracks;
    // The first, a middle and the last track of the image: their indexes are 0, 11 and 159.
    for (auto ts : {std::make_pair(0, 0), std::make_pair(5, 1), std::make_pair(79, 1)}) {
        tracks.push_back({ts.first * 2 + ts.second, track(ts.second, ts.first)});
    }
    // Three tracks of nine sectors make the 27 good sectors.
    EXPECT_EQ("OK 27\n", decodeTracks(root.at("/tmp"), root.at("/mnt/usb/zero.st"), tracks, 80, 2, 9));
}

TEST_F(FloppyThroughCore, TrackOutsideTheImageGetsTheEmptyTrack)
{
    // zero.st has tracks 0 to 79, so 85 lies past its end.
    Bytes t = track(0, 85);
    EXPECT_EQ(Bytes(silo.getEmptyTrack(), silo.getEmptyTrack() + kTrackSent), t);
    EXPECT_TRUE(logContains(root, "Side / Track out of range, returning empty track. Tilka wants: [track 85, side 0]"));
}

TEST_F(FloppyThroughCore, WrittenSectorIsSavedAndServedBack)
{
    Bytes data = randomBytes(512, 103);
    // Here the order is side, track, sector, but sectorOf below takes the track first. Side 1,
    // track 5, sector 3 is sector (5 * 2 + 1) * 9 + 2 = 101 of the file, counted from 0.
    ASSERT_TRUE(sim.tilkaWrite(1, 5, 3, data.data()));
    bool saved = false;
    for (int i = 0; i < 2000 && !saved; i++) {
        saved = sectorOf(readBytes(root.at("/mnt/usb/zero.st")), 5, 1, 3, 2, 9) == data;
        if (!saved) {
            Utils::sleepMs(10);
        }
    }
    ASSERT_TRUE(saved);
    // The file can be up to date while the encoder still has work queued, so the track is fetched
    // only once it is idle.
    ASSERT_TRUE(enc.waitUntilIdle(20000));
    // The file already holds the new sector, so a track encoded from the old data would not match
    // it.
    EXPECT_EQ("OK 9\n", decodeTracks(root.at("/tmp"), root.at("/mnt/usb/zero.st"), {{11, track(1, 5)}}, 80, 2, 9));
}

TEST_F(FloppyThroughCore, SlotChangesReachRuvosLedAndTilkasDiskChange)
{
    // The occupied slots go to Ruvo with the ID configuration (sent once, perhaps long
    // before this point: what Ruvo adopted from it stays).
    EXPECT_TRUE(sim.waitFor([](RuvoModel& r, TilkaModel&) { return r.usedSlotBitmap == 0x03; }, 5000));

    int before = diskChanges();
    ASSERT_TRUE(service.setActiveSlot(1));
    ASSERT_TRUE(sim.waitFor([](RuvoModel& r, TilkaModel&) { return r.fwValues().led == 1; }, 5000));
    // Waiting for the signal to end as well as for the count to rise makes sure that both halves
    // of the change are in the history read below.
    ASSERT_TRUE(sim.waitFor([&](RuvoModel&, TilkaModel& t) { return t.diskChanges > before && !t.diskChangeActive; },
                            5000));
    // 0x40 in one exchange, 0x30 in the next (after any configuration bytes).
    std::vector<Bytes> history = sim.inspect([](RuvoModel&, TilkaModel& t) { return t.fwHistory; });
    auto carries = [](const Bytes& packet, uint8_t command) {
        return std::find(packet.begin(), packet.end(), command) != packet.end();
    };
    size_t begin = 0;
    // There is no break, so begin ends at the last packet with 0x40 and earlier disk changes are
    // passed over.
    for (size_t i = 0; i < history.size(); i++) {
        if (carries(history[i], 0x40)) {
            begin = i;
        }
    }
    // Guards the read of the packet after begin.
    ASSERT_LT(begin + 1, history.size());
    EXPECT_TRUE(carries(history[begin + 1], 0x30));
    int tracks, sides, spt;
    // The core loop is still running and reaches the same silo through shared.imageSilo, hence the
    // lock.
    pthread_mutex_lock(&shared.mtxFloppy);
    silo.getTrackParams(tracks, sides, spt);
    pthread_mutex_unlock(&shared.mtxFloppy);
    // 819200 bytes are 80 tracks * 2 sides * 10 sectors * 512.
    EXPECT_EQ(10, spt);
    EXPECT_EQ("OK 10\n", decodeTracks(root.at("/tmp"), root.at("/mnt/usb/one.st"), {{0, track(0, 0)}}, 80, 2, 10));

    // A new image in the current slot is a disk change too.
    before = diskChanges();
    pthread_mutex_lock(&shared.mtxFloppy);
    silo.add(1, "zero.st", root.at("/mnt/usb/zero.st"), "", false);
    pthread_mutex_unlock(&shared.mtxFloppy);
    EXPECT_TRUE(sim.waitFor([&](RuvoModel&, TilkaModel& t) { return t.diskChanges > before && !t.diskChangeActive; },
                            5000));

    ASSERT_TRUE(service.setActiveSlot(EMPTY_IMAGE_SLOT));
    EXPECT_TRUE(sim.waitFor([](RuvoModel& r, TilkaModel&) { return r.fwValues().led == 0xFF; }, 5000));
}

// ---- through the program itself

TEST(FloppyThroughProgram, TrackAndWriteThroughTheControlSocket)
{
    TempRoot root;
    root.mkdirs("/mnt/usb");
    root.mkdirs("/qv/app/configdrive");
    Bytes image = randomBytes(737280, 111);
    std::string imagePath = root.at("/mnt/usb/game.st");
    writeBytes(imagePath, image);
    // The program learns of the image from this setting, so it must be on disk before the program
    // is launched.
    root.writeFile("/qv/settings/FLOPPY_IMAGE_0", imagePath);
    SimProgram sim(root, {}, root.at("/tmp/program.out"));
    ASSERT_TRUE(sim.connect());

    // The current slot is 0 once Ruvo reported its LED and the image is encoded.
    std::string reply;
    Bytes track;
    // An ok reply alone does not end the wait, as a track can be served before the image is
    // encoded. Only a track that decodes to the image's own nine sectors does. If that does not
    // happen within 500 rounds, the checks below fail on the last track received.
    for (int i = 0; i < 500; i++) {
        reply = sim.request("tilka-track 1 5");
        if (reply.rfind("ok ", 0) == 0) {
            track = fromHex(reply.substr(3));
            if (decodeTracks(root.at("/tmp"), imagePath, {{11, track}}, 80, 2, 9) == "OK 9\n") {
                break;
            }
        }
        Utils::sleepMs(20);
    }
    EXPECT_EQ((size_t)kTrackSent, track.size()) << reply.substr(0, 80);
    EXPECT_EQ("OK 9\n", decodeTracks(root.at("/tmp"), imagePath, {{11, track}}, 80, 2, 9));

    reply = sim.request("tilka-track 0 85");
    ASSERT_EQ(0u, reply.rfind("ok ", 0));
    EXPECT_EQ(0u, reply.find("ok a96a96a96a96"));
    EXPECT_TRUE(logContains(root, "Side / Track out of range, returning empty track"));
    // Tilka passes on any side byte; a side other than 0 and 1 gets the empty track too.
    for (const char* side : {"2", "255"}) {
        // The reply for track 85 serves as the reference, so these sides must give exactly the
        // same bytes.
        EXPECT_EQ(reply, sim.request(std::string("tilka-track ") + side + " 5")) << "side " << side;
    }

    Bytes data = randomBytes(512, 112);
    // A write returns no data, so its reply is a bare ok without the space that precedes track
    // bytes.
    EXPECT_EQ("ok", sim.request("tilka-write 1 5 3 " + toHex(data)));
    bool saved = false;
    for (int i = 0; i < 2000 && !saved; i++) {   // saved about 5 s after the write
        saved = sectorOf(readBytes(imagePath), 5, 1, 3, 2, 9) == data;
        if (!saved) {
            Utils::sleepMs(10);
        }
    }
    EXPECT_TRUE(saved);

    // The program has to end before its output and log are read, so that messages written on the
    // way out are included.
    EXPECT_TRUE(sim.quit());
    std::string programOut = root.readFile("/tmp/program.out");
    EXPECT_EQ(std::string::npos, programOut.find("Sanitizer")) << programOut;
    EXPECT_TRUE(logContains(root, "Quorvane terminated."));
}


// A ZIP member that is a symbolic link is never followed: made with zip --symlinks,
// its game.st names a host file outside the image folder.
TEST(FloppyThroughProgram, ZipLinkMemberIsNotServed)
{
    TempRoot root;
    root.mkdirs("/mnt/usb");
    root.mkdirs("/qv/app/configdrive");
    root.mkdirs("/tmp/src");
    // The size is that of a normal 80 track, 2 side, 9 sector disk, so a link that was followed
    // would load and decode without error.
    Bytes secret = randomBytes(737280, 113);
    std::string secretPath = root.at("/secret.bin");
    writeBytes(secretPath, secret);
    ASSERT_EQ(0, symlink(secretPath.c_str(), root.at("/tmp/src/game.st").c_str()));
    root.writeFile("/tmp/src/readme.txt", "read me");
    std::string zipPath = root.at("/mnt/usb/game.zip");
    // With --symlinks zip stores the link itself; without it the contents of the target would go
    // into the archive.
    ASSERT_EQ(0, runTool({"zip", "-q", "-j", "--symlinks", zipPath, root.at("/tmp/src/game.st"),
                          root.at("/tmp/src/readme.txt")}));
    std::string listing;
    // The listing starts with the file mode, where l stands for a link. Without this check the
    // test could pass on an archive that holds a plain file.
    ASSERT_EQ(0, runTool({"unzip", "-Z", zipPath, "game.st"}, &listing));
    ASSERT_EQ(0u, listing.rfind('l', 0)) << "the member is a link: " << listing;
    root.writeFile("/qv/settings/FLOPPY_IMAGE_0", zipPath);

    SimProgram sim(root, {"ll3"}, root.at("/tmp/program.out"));
    ASSERT_TRUE(sim.connect());
    // The encoder has tried the slot once it logged the outcome of the load.
    bool tried = false;
    // Either outcome ends the wait, so an image loaded by mistake fails at the check below and not
    // by running out of time.
    for (int i = 0; i < 1000 && !tried; i++) {
        tried = logContains(root, "floppyEncoder_handleLoadFiles - failed to load image " + zipPath) ||
                logContains(root, "floppyEncoder_handleLoadFiles - image " + zipPath + " loaded");
        if (!tried) {
            Utils::sleepMs(10);
        }
    }
    ASSERT_TRUE(tried);
    EXPECT_TRUE(logContains(root, "floppyEncoder_handleLoadFiles - failed to load image " + zipPath));
    std::string reply = sim.request("tilka-track 1 5");
    ASSERT_EQ(0u, reply.rfind("ok ", 0)) << reply.substr(0, 80);
    Bytes track = fromHex(reply.substr(3));
    // The served track must not match the linked file, and that file must also be unchanged.
    EXPECT_NE("OK 9\n", decodeTracks(root.at("/tmp"), secretPath, {{11, track}}, 80, 2, 9));
    EXPECT_EQ(secret, readBytes(secretPath));
    EXPECT_TRUE(sim.quit());
}

}  // namespace
