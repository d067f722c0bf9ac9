/*
 * Drives the floppy setup module with the commands of the ST's tool and checks replies, files on
 * disk and slot contents. The fixture starts a core loop with the module plugged in, attaches a
 * temporary folder as drive C: and publishes its own silo, list and storage through the shared
 * object, which is accessed under mtxFloppy. Uploads and downloads are stateful: a START opens a
 * transfer, block commands move data and a DONE closes it, so the order of commands matters in
 * each test. Most searches run against a fake download queue, while the last test lets the real
 * download thread fetch from a local web server.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "core/SharedObjects.h"
#include "core/Utils.h"
#include "drives/TranslatedDisk.h"
#include "floppy/FloppyEncoder.h"
#include "floppy/FloppySetup.h"
#include "floppy/ImageList.h"
#include "floppy/ImageSilo.h"
#include "floppy/ImageStorage.h"
#include "services/Downloader.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/floppy/FakeDownloadQueue.h"
#include "tests/floppy/FloppyTestSupport.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/TempRoot.h"

using namespace floppytest;

namespace {

// Counts reload notices by settings type. The type indexes counts directly, so it has to lie in
// 0..7.
struct ReloadCounter : ISettingsUser {
    void reloadSettings(int type) override { counts[type]++; }
    int counts[8] = {0};
};

// 80 tracks x 2 sides x 9 sectors x 512 bytes. As an upload this is 11 full blocks of 65536 bytes
// (720896) and a rest of 16384.
const size_t kImageSize = 737280;

// Module 5 through the real dispatch, data transfer and simulated Ruvo, sent
// as the ST's floppy tool sends it.
class FloppySetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The mutexes have to exist before mtxFloppy is locked further down.
        initSharedObjectMutexes();
        Settings s;
        // With C as the first letter, the one USB drive attached below becomes C:. O: is the
        // configuration drive, which the copy test uses as its read-only target.
        s.setChar("DRIVELETTER_FIRST", 'C');
        s.setChar("DRIVELETTER_SHARED", 'P');
        s.setChar("DRIVELETTER_CONFDRIVE", 'O');
        // The commands are sent to ACSI ID 1, so that ID has to be a translated device.
        s.setInt("ACSI_DEVTYPE_1", DEVTYPE_TRANSLATED);
        root.mkdirs("/tmp/configdrive");
        root.mkdirs("/mnt/sda1/IMAGES");

        runner.reset(new CoreLoopRunner());
        // The disk and the setup module share the data transfer object of the runner's core, so
        // the runner is created first but started only when everything is plugged in.
        td = TranslatedDisk::createInstance(runner->core().getDataTrans(), nullptr, nullptr);
        ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1"));   // C:

        silo.reset(new ImageSilo(enc));
        pthread_mutex_lock(&shared.mtxFloppy);
        // The shared object gets plain pointers; the fixture keeps ownership and withdraws them in
        // TearDown.
        shared.imageSilo = silo.get();
        shared.imageList = &list;
        shared.imageStorage = &storage;
        pthread_mutex_unlock(&shared.mtxFloppy);

        setup.setAcsiDataTrans(runner->core().getDataTrans());
        setup.setSettingsReloadRegistry(runner->core().getSettingsReloadRegistry());
        runner->core().getSettingsReloadRegistry()->addSettingsUser(&reloads, SETTINGSUSER_FLOPPY_SLOT);
        runner->core().plugModule(MODULE_FLOPPY_SETUP, &setup);
        ASSERT_TRUE(runner->start());
    }

    void TearDown() override
    {
        // The loop stops first, so no command can be using the shared pointers or the disk
        // instance while they are taken away.
        runner->stop();
        pthread_mutex_lock(&shared.mtxFloppy);
        shared.imageSilo = nullptr;
        shared.imageList = nullptr;
        shared.imageStorage = nullptr;
        pthread_mutex_unlock(&shared.mtxFloppy);
        TranslatedDisk::deleteInstance();
        std::vector<std::string> findings = SimChips::get().findings();
        // findings[0] is evaluated only when the check fails, which means the list has an entry.
        EXPECT_TRUE(findings.empty()) << findings[0];
    }

    // The tool sends its commands in the ICD form: the page word lies beyond a 6-byte command.
    StResult fdd(uint8_t function, uint8_t param = 0, uint16_t word = 0, const Bytes& out = {}, bool retry = false,
                 bool icdForm = true)
    {
        // The word travels high byte first after param: page 1 becomes the bytes 0, 1.
        StClient st;
        return st.send(StClient::tagged(1, MODULE_FLOPPY_SETUP, function, {param, (uint8_t)(word >> 8), (uint8_t)word},
                                        retry, icdForm),
                       out);
    }
    // One 512-byte sector holding the text. The zeros behind it end the string, so the text has to
    // be shorter than 512 bytes.
    static Bytes textBlock(const std::string& text)
    {
        Bytes b(512, 0);
        std::copy(text.begin(), text.end(), b.begin());
        return b;
    }
    // Names a search result by its place on a page: results per page, page (high byte first),
    // position, then the target slot. reference(4, 1, 1, 2) gives 4, 0, 1, 1, 2 and means result 1
    // * 4 + 1 = 5 for slot 2.
    static Bytes reference(int per, int page, int position, int slot = 0)
    {
        Bytes b(512, 0);
        b[0] = (uint8_t)per;
        b[1] = (uint8_t)(page >> 8);
        b[2] = (uint8_t)page;
        b[3] = (uint8_t)position;
        b[4] = (uint8_t)slot;
        return b;
    }
    struct SlotView {
        std::string imageFile, hostPath, atariSourcePath;
    };
    // Copies the strings while mtxFloppy is held, so a test can compare them after the core thread
    // has gone on to change the slot.
    SlotView slotState(int slot)
    {
        pthread_mutex_lock(&shared.mtxFloppy);
        FloppyEncoderSlot* s = silo->getSiloSlot(slot);
        SlotView copy;
        copy.imageFile = s->imageFile;
        copy.hostPath = s->hostPath;
        copy.atariSourcePath = s->atariSourcePath;
        pthread_mutex_unlock(&shared.mtxFloppy);
        return copy;
    }
    // Fills a slot without an upload. absPath is relative to the temporary root: "/images/DOWN.ST"
    // is split at the last slash into the folder to create and the name DOWN.ST. The file is
    // written before the silo hears of it.
    void putInSlot(int slot, const std::string& absPath, const Bytes& data)
    {
        root.mkdirs(absPath.substr(0, absPath.rfind('/')));
        writeBytes(root.at(absPath), data);
        pthread_mutex_lock(&shared.mtxFloppy);
        silo->add(slot, absPath.substr(absPath.rfind('/') + 1), root.at(absPath), "", false);
        pthread_mutex_unlock(&shared.mtxFloppy);
    }
    int currentSlot()
    {
        StResult r = fdd(FDD_CMD_GET_CURRENT_SLOT);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(16u, r.dataIn.size());
        // The slot number is the first of the 16 reply bytes; -1 stands for a reply without data,
        // so the index is never out of range.
        return r.dataIn.empty() ? -1 : r.dataIn[0];
    }

    // Members are destroyed in reverse order: the runner goes first, the silo before the encoder
    // it was built on, and the temporary folder last.
    TempRoot root;
    FakeDownloadQueue queue;
    ReloadCounter reloads;
    FloppyEncoder enc;
    std::unique_ptr<ImageSilo> silo;
    ImageList list;
    ImageStorage storage;
    FloppySetup setup;
    std::unique_ptr<CoreLoopRunner> runner;
    TranslatedDisk* td = nullptr;
};

}   // namespace

TEST_F(FloppySetupTest, IdentifyAndCodesWithoutHandler)
{
    StResult r = fdd(FDD_CMD_IDENTIFY);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.status);
    ASSERT_EQ(32u, r.dataIn.size());
    EXPECT_EQ("Quorvane floppy setup", std::string(r.dataIn.begin(), r.dataIn.begin() + 21));
    // The text takes 21 bytes and zeros fill the remaining 11 of the 32-byte reply.
    EXPECT_EQ(Bytes(11, 0), Bytes(r.dataIn.begin() + 21, r.dataIn.end()));

    // Codes without a handler must still be answered, with status 2 and no data, rather than leave
    // the ST waiting.
    for (uint8_t code : std::vector<uint8_t>{FDD_CMD_SEARCH_MARK, FDD_CMD_SEARCH_DOWNLOAD, 99}) {
        r = fdd(code);
        ASSERT_FALSE(r.timedOut) << (int)code;
        EXPECT_EQ(2, r.status) << (int)code;
        EXPECT_TRUE(r.dataIn.empty()) << (int)code;
    }
    r = fdd(FDD_CMD_IDENTIFY, 0, 0, {}, false, false);   // the 6-byte form
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(32u, r.dataIn.size());
}

TEST_F(FloppySetupTest, UploadFromTheStIntoASlot)
{
    Bytes image = randomBytes(kImageSize, 7);
    const std::string atariPath = "A:\\GAMES\\MYGAME.ST";   // the ST's own floppy: no device path
    // Slots are numbered 0 to 2, so 3 is refused and opens no upload.
    EXPECT_EQ(2, fdd(FDD_CMD_UPLOADIMGBLOCK_START, 3, 0, textBlock(atariPath)).status);
    ASSERT_EQ(0, fdd(FDD_CMD_UPLOADIMGBLOCK_START, 1, 0, textBlock(atariPath)).status);

    // A block for another slot is refused and not written.
    EXPECT_EQ(2, fdd(FDD_CMD_UPLOADIMGBLOCK_FULL, 0 << 6, 0, Bytes(65536, 0xEE)).status);
    for (int block = 0; block < 11; block++) {
        Bytes data(image.begin() + block * 65536, image.begin() + (block + 1) * 65536);
        ASSERT_EQ(0, fdd(FDD_CMD_UPLOADIMGBLOCK_FULL, 1 << 6, 0, data).status) << block;
        // The retry flag marks the repeat. It is answered with 0 like the first time, but a second
        // write would shift the later blocks and fail the comparison with the image at the end.
        if (block == 4) {   // the ST repeats a block: it is written once
            ASSERT_EQ(0, fdd(FDD_CMD_UPLOADIMGBLOCK_FULL, 1 << 6, 0, data, true).status);
        }
        // A repeat of a refused command must give the refusal again, not the success of block 7.
        if (block == 7) {   // a refused block, also when repeated, leaves the file as it was
            ASSERT_EQ(2, fdd(FDD_CMD_UPLOADIMGBLOCK_FULL, 2 << 6, 0, Bytes(65536, 0x11)).status);
            ASSERT_EQ(2, fdd(FDD_CMD_UPLOADIMGBLOCK_FULL, 2 << 6, 0, Bytes(65536, 0x11), true).status);
        }
    }
    // A partial block starts with a two-byte length, leaving room for 65534 bytes of data. 0xFFFF
    // asks for 65535, one more than fits, and is refused without ending the upload.
    Bytes tooMany(65536, 0);
    tooMany[0] = 0xFF;
    tooMany[1] = 0xFF;
    EXPECT_EQ(2, fdd(FDD_CMD_UPLOADIMGBLOCK_PART, 1 << 6, 0, tooMany).status);
    Bytes part(65536, 0x55);
    // The length 16384 is 0x4000, sent as 0x40, 0x00. The 0x55 filler behind the data must not
    // reach the file.
    part[0] = 16384 >> 8;
    part[1] = 0;
    std::copy(image.begin() + 11 * 65536, image.end(), part.begin() + 2);
    ASSERT_EQ(0, fdd(FDD_CMD_UPLOADIMGBLOCK_PART, 1 << 6, 0, part).status);
    EXPECT_TRUE(slotState(1).imageFile.empty());   // not before DONE_OK
    ASSERT_EQ(0, fdd(FDD_CMD_UPLOADIMGBLOCK_DONE_OK).status);

    EXPECT_EQ(image, readBytes(root.at("/tmp/MYGAME.ST")));
    SlotView s = slotState(1);
    EXPECT_EQ("MYGAME.ST", s.imageFile);
    EXPECT_EQ(root.at("/tmp/MYGAME.ST"), s.hostPath);
    EXPECT_EQ(atariPath, s.atariSourcePath);
    // A fresh Settings object shows that the slot's image path was stored and not just kept in the
    // silo.
    Settings settings;
    EXPECT_EQ(root.at("/tmp/MYGAME.ST"), settings.getString("FLOPPY_IMAGE_1", ""));

    StResult r = fdd(FDD_CMD_GETSILOCONTENT);
    ASSERT_EQ(512u, r.dataIn.size());
    // Slot 1's name begins one stride into the block. Slot 0 is empty, so its name starts with a
    // zero byte.
    EXPECT_EQ("MYGAME.ST", std::string((const char*)r.dataIn.data() + ImageSilo::kNameStride));
    EXPECT_EQ(0, r.dataIn[0]);

    // Blocks after the end, and a second DONE, have no upload to go to.
    EXPECT_EQ(2, fdd(FDD_CMD_UPLOADIMGBLOCK_FULL, 1 << 6, 0, Bytes(65536, 1)).status);
    EXPECT_EQ(2, fdd(FDD_CMD_UPLOADIMGBLOCK_DONE_OK).status);
}

TEST_F(FloppySetupTest, UploadThatTheStGivesUpStaysOutOfTheSlots)
{
    ASSERT_EQ(0, fdd(FDD_CMD_UPLOADIMGBLOCK_START, 0, 0, textBlock("A:\\HALF.ST")).status);
    ASSERT_EQ(0, fdd(FDD_CMD_UPLOADIMGBLOCK_FULL, 0, 0, Bytes(65536, 3)).status);
    EXPECT_EQ(0, fdd(FDD_CMD_UPLOADIMGBLOCK_DONE_FAIL).status);
    // Giving up closes the upload but keeps the part received so far, here one block. The slot
    // stays empty, and a later DONE_OK finds nothing to finish.
    EXPECT_EQ(65536u, readBytes(root.at("/tmp/HALF.ST")).size());
    EXPECT_TRUE(slotState(0).imageFile.empty());
    EXPECT_EQ(2, fdd(FDD_CMD_UPLOADIMGBLOCK_DONE_OK).status);

    // A path that names no file cannot be received.
    EXPECT_EQ(2, fdd(FDD_CMD_UPLOADIMGBLOCK_START, 0, 0, textBlock("A:\\GAMES\\")).status);
}

TEST_F(FloppySetupTest, UploadOfAnImageOnADeviceDrive)
{
    Bytes image = randomBytes(kImageSize, 3);
    writeBytes(root.at("/mnt/sda1/IMAGES/GAME.MSA"), image);
    StResult r = fdd(FDD_CMD_UPLOADIMGBLOCK_START, 2, 0, textBlock("C:\\IMAGES\\GAME.MSA"));
    ASSERT_FALSE(r.timedOut);
    // 0xDC tells the ST that the image was reached on the device's own drive, so no blocks need to
    // follow. START alone fills the slot, with the original file's path and no copy in /tmp.
    EXPECT_EQ(0xDC, r.status);
    SlotView s = slotState(2);
    EXPECT_EQ("GAME.MSA", s.imageFile);
    EXPECT_EQ(root.at("/mnt/sda1/IMAGES/GAME.MSA"), s.hostPath);
    EXPECT_EQ("C:\\IMAGES\\GAME.MSA", s.atariSourcePath);
    EXPECT_FALSE(root.exists("/tmp/GAME.MSA"));
}

TEST_F(FloppySetupTest, DownloadOfASlotImage)
{
    Bytes image = randomBytes(kImageSize, 11);
    putInSlot(0, "/images/DOWN.ST", image);

    EXPECT_EQ(2, fdd(FDD_CMD_DOWNLOADIMG_GETBLOCK, 0).status);   // nothing open
    EXPECT_EQ(2, fdd(FDD_CMD_DOWNLOADIMG_START, 2).status);      // empty slot
    // Each refused START leaves no download open, and the next valid one works as usual.
    EXPECT_EQ(2, fdd(FDD_CMD_DOWNLOADIMG_START, 10).status);     // no image prepared
    StResult r = fdd(FDD_CMD_DOWNLOADIMG_START, 0);
    ASSERT_EQ(0, r.status);
    ASSERT_EQ(16u, r.dataIn.size());
    EXPECT_EQ("DOWN.ST", std::string((const char*)r.dataIn.data()));

    Bytes got;
    for (int block = 0; block < 12; block++) {
        r = fdd(FDD_CMD_DOWNLOADIMG_GETBLOCK, (uint8_t)block);
        ASSERT_EQ(0, r.status);
        ASSERT_EQ(65536u, r.dataIn.size());
        // Each block is a two-byte count, high byte first, followed by the data. Eleven blocks of
        // 65534 bytes make 720874, which leaves 16406 for the twelfth. The reply is 65536 bytes
        // long even then, so the count alone says where the image ends.
        int count = (r.dataIn[0] << 8) | r.dataIn[1];
        EXPECT_EQ(block < 11 ? 65534 : 16406, count) << block;
        got.insert(got.end(), r.dataIn.begin() + 2, r.dataIn.begin() + 2 + count);
    }
    EXPECT_EQ(image, got);
    // A block past the end is no error: status 0 with a count of 0.
    r = fdd(FDD_CMD_DOWNLOADIMG_GETBLOCK, 12);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(0, (r.dataIn[0] << 8) | r.dataIn[1]);
    EXPECT_EQ(2, fdd(FDD_CMD_DOWNLOADIMG_GETBLOCK, 192).status);

    // DONE for a slot that isn't being downloaded is refused and leaves the download open, so the
    // next DONE for slot 0 still succeeds.
    EXPECT_EQ(2, fdd(FDD_CMD_DOWNLOADIMG_DONE, 3).status);
    EXPECT_EQ(0, fdd(FDD_CMD_DOWNLOADIMG_DONE, 0).status);
    EXPECT_EQ(2, fdd(FDD_CMD_DOWNLOADIMG_GETBLOCK, 0).status);
}

TEST_F(FloppySetupTest, CopyOfASlotImageOntoADeviceDrive)
{
    Bytes image = randomBytes(kImageSize, 5);
    putInSlot(1, "/images/COPYME.ST", image);
    // The copy takes its source from the open download, so a START has to come first.
    EXPECT_EQ(2, fdd(FDD_CMD_DOWNLOADIMG_ONDEVICE, 0, 0, textBlock("C:\\COPY.ST")).status);   // nothing open

    ASSERT_EQ(0, fdd(FDD_CMD_DOWNLOADIMG_START, 1).status);
    EXPECT_EQ(2, fdd(FDD_CMD_DOWNLOADIMG_ONDEVICE, 0, 0, textBlock("O:\\COPY.ST")).status);   // read-only drive
    EXPECT_FALSE(root.exists("/tmp/configdrive/COPY.ST"));
    EXPECT_EQ(2, fdd(FDD_CMD_DOWNLOADIMG_ONDEVICE, 0, 0, textBlock("Q:\\COPY.ST")).status);   // no such drive
    // The refusals above left the download open, which lets this third attempt succeed. C: is
    // /mnt/sda1, and 0xDC again means that the device did the work without sending blocks to the
    // ST.
    EXPECT_EQ(0xDC, fdd(FDD_CMD_DOWNLOADIMG_ONDEVICE, 0, 0, textBlock("C:\\IMAGES\\COPY.ST")).status);
    EXPECT_EQ(image, readBytes(root.at("/mnt/sda1/IMAGES/COPY.ST")));
    // The copy closed the download.
    EXPECT_EQ(2, fdd(FDD_CMD_DOWNLOADIMG_GETBLOCK, 0).status);
}

TEST_F(FloppySetupTest, NewImagesAndSlotOperations)
{
    // An old file under the coming name has to be replaced completely, which the size check below
    // would reveal.
    root.writeFile("/tmp/newimg1.st", "leftover");
    EXPECT_EQ(2, fdd(FDD_CMD_NEW_EMPTYIMAGE, 3).status);
    // The refused request for slot 3 used up no number, so this image is still newimg0.
    ASSERT_EQ(0, fdd(FDD_CMD_NEW_EMPTYIMAGE, 0).status);
    ASSERT_EQ(0, fdd(FDD_CMD_NEW_EMPTYIMAGE, 1).status);
    EXPECT_EQ("newimg0.st", slotState(0).imageFile);
    EXPECT_EQ("newimg1.st", slotState(1).imageFile);
    EXPECT_EQ(root.at("/tmp/newimg1.st"), slotState(1).hostPath);
    Bytes blank = readBytes(root.at("/tmp/newimg1.st"));
    ASSERT_EQ(kImageSize, blank.size());
    // 0xEB is the jump instruction that opens a PC-style boot sector.
    EXPECT_EQ(0xEB, blank[0]);

    // Two outside tools judge the file system: mdir has to be able to list it, and fsck.fat has to
    // find it empty and undamaged. The exit code of fsck.fat is ignored because of its remark, so
    // its text is checked instead.
    std::string out;
    EXPECT_EQ(0, runTool({"mdir", "-i", root.at("/tmp/newimg1.st"), "::"}, &out)) << out;
    // fsck.fat only remarks that the boot sector has no volume label.
    runTool({"fsck.fat", "-n", root.at("/tmp/newimg1.st")}, &out);
    EXPECT_NE(std::string::npos, out.find("0 files, 0/711 clusters")) << out;
    EXPECT_EQ(std::string::npos, out.find("corrupt")) << out;

    EXPECT_EQ(0, fdd(FDD_CMD_SWAPSLOTS, 0).status);   // slots 0 and 1
    EXPECT_EQ("newimg1.st", slotState(0).imageFile);
    EXPECT_EQ("newimg0.st", slotState(1).imageFile);
    EXPECT_EQ(0, fdd(FDD_CMD_REMOVESLOT, 0).status);
    EXPECT_TRUE(slotState(0).imageFile.empty());
    // Removing a slot that doesn't exist is answered with 0 and changes nothing, unlike the
    // refusal that new images and uploads give.
    EXPECT_EQ(0, fdd(FDD_CMD_REMOVESLOT, 7).status);
    EXPECT_EQ("newimg0.st", slotState(1).imageFile);

    EXPECT_EQ(0, fdd(FDD_CMD_SET_CURRENT_SLOT, 1).status);
    EXPECT_EQ(1, currentSlot());
    // Earlier commands may have raised the count already, so only the difference is checked.
    int before = reloads.counts[SETTINGSUSER_FLOPPY_SLOT];
    // A number beyond the slots isn't refused but stored as 3, and listeners are told once.
    EXPECT_EQ(0, fdd(FDD_CMD_SET_CURRENT_SLOT, 5).status);
    EXPECT_EQ(3, currentSlot());
    EXPECT_EQ(before + 1, reloads.counts[SETTINGSUSER_FLOPPY_SLOT]);
}

TEST_F(FloppySetupTest, SearchPagesAndStore)
{
    // Status 4 means that the list isn't there yet. The fake queue only records the request, so
    // the test writes the list itself further down.
    EXPECT_EQ(4, fdd(FDD_CMD_SEARCH_INIT, 1).status);   // no list: its download starts
    ASSERT_EQ(1u, queue.taken().size());
    EXPECT_EQ((uint32_t)DOWNLOAD_TYPE_IMAGE_LIST, queue.taken()[0].type);

    std::string csv = "url,checksum,games\n";
    for (int i = 0; i < 10; i++) {
        csv += "http://files.example/img/Game" + std::to_string(i) + ".zip,0x" + std::to_string(i + 1) +
               ",Game Number " + std::to_string(i) + ",Extra\n";
    }
    root.writeFile("/qv/app/imagelist.csv", csv);
    ASSERT_EQ(0, fdd(FDD_CMD_SEARCH_INIT, 1).status);
    // The search ignores case: NUMBER finds all ten titles, and the results show them in lower
    // case.
    ASSERT_EQ(0, fdd(FDD_CMD_SEARCH_STRING, 0, 0, textBlock("NUMBER")).status);

    // param is the number of results per page and the word is the page. The reply starts with the
    // page and the page count, two bytes each, then 68 bytes per result; 684 bytes are padded to
    // 688, a multiple of 16.
    StResult r = fdd(FDD_CMD_SEARCH_RESULTS, 10, 0);
    ASSERT_EQ(0, r.status);
    ASSERT_EQ(688u, r.dataIn.size());   // 4 + 680, padded
    EXPECT_EQ(0, (r.dataIn[0] << 8) | r.dataIn[1]);
    // Ten results at ten per page count as two pages, and page 1 is valid but empty.
    EXPECT_EQ(2, (r.dataIn[2] << 8) | r.dataIn[3]);
    for (int i = 0; i < 10; i++) {
        // In a record, byte 0 is 1 while the image is missing from the store and 0 once it is
        // there. The file name starts at byte 5, padded with spaces to 13 characters, and the
        // matching title at byte 18, ended by a zero.
        const uint8_t* rec = r.dataIn.data() + 4 + i * 68;
        EXPECT_EQ(1, rec[0]);
        EXPECT_EQ("Game" + std::to_string(i) + ".zip    ", std::string((const char*)rec + 5, 13));
        EXPECT_EQ("game number " + std::to_string(i), std::string((const char*)rec + 18));
    }
    r = fdd(FDD_CMD_SEARCH_RESULTS, 10, 1);
    ASSERT_EQ(688u, r.dataIn.size());
    EXPECT_EQ(1, (r.dataIn[0] << 8) | r.dataIn[1]);
    EXPECT_EQ(2, (r.dataIn[2] << 8) | r.dataIn[3]);
    EXPECT_EQ(Bytes(684, 0), Bytes(r.dataIn.begin() + 4, r.dataIn.end()));
    EXPECT_EQ(2, fdd(FDD_CMD_SEARCH_RESULTS, 0, 0).status);

    // After a big upload block the buffer is full of data: a short page still shows zeros past its records.
    ASSERT_EQ(0, fdd(FDD_CMD_UPLOADIMGBLOCK_START, 0, 0, textBlock("A:\\X.ST")).status);
    ASSERT_EQ(0, fdd(FDD_CMD_UPLOADIMGBLOCK_FULL, 0, 0, Bytes(65536, 0xAB)).status);
    ASSERT_EQ(0, fdd(FDD_CMD_UPLOADIMGBLOCK_DONE_FAIL).status);
    r = fdd(FDD_CMD_SEARCH_RESULTS, 32, 0);
    ASSERT_EQ(4u + 32u * 68u + 12u, r.dataIn.size());
    EXPECT_EQ(0, (r.dataIn[0] << 8) | r.dataIn[1]);
    EXPECT_EQ(1, (r.dataIn[2] << 8) | r.dataIn[3]);
    // Ten records are used, so the other 22 and the 12 bytes of padding have to be zero.
    EXPECT_EQ(Bytes(22 * 68 + 12, 0), Bytes(r.dataIn.begin() + 4 + 10 * 68, r.dataIn.end()));

    // Page 1 of 4 per page, position 1: result 5.
    EXPECT_EQ(2, fdd(FDD_CMD_SEARCH_INSERT2SLOT, 0, 0, reference(4, 1, 1, 0)).status);   // not in the store
    ASSERT_EQ(0, fdd(FDD_CMD_SEARCH_DOWNLOAD2STORAGE, 0, 0, reference(4, 1, 1)).status);
    ASSERT_EQ(2u, queue.taken().size());
    EXPECT_EQ("http://files.example/img/Game5.zip", queue.taken()[1].srcUrl);
    EXPECT_EQ(root.at("/mnt/sda1/floppy_images"), queue.taken()[1].dstDir);
    EXPECT_EQ((uint32_t)DOWNLOAD_TYPE_FLOPPY_IMAGE, queue.taken()[1].type);
    // Page 9 at 4 per page, position 1, would be result 37, but there are only ten.
    EXPECT_EQ(2, fdd(FDD_CMD_SEARCH_DOWNLOAD2STORAGE, 0, 0, reference(4, 9, 1)).status);   // no such result

    // The download thread unpacked the archive into the store.
    root.writeFile("/mnt/sda1/floppy_images/Game5.msa", "msa image");
    EXPECT_EQ(0, fdd(FDD_CMD_SEARCH_DOWNLOAD2STORAGE, 0, 0, reference(4, 1, 1)).status);
    EXPECT_EQ(2u, queue.taken().size());   // already there

    r = fdd(FDD_CMD_SEARCH_RESULTS, 10, 0);
    // Byte 0 has turned to 0, because the image is stored now. The bytes for slots 0 to 2 follow,
    // and each is 1 while the image isn't in that slot.
    const uint8_t have[] = {0, 1, 1, 1, 1};
    EXPECT_EQ(0, memcmp(have, r.dataIn.data() + 4 + 5 * 68, 5));

    EXPECT_EQ(2, fdd(FDD_CMD_SEARCH_INSERT2SLOT, 0, 0, reference(4, 1, 1, 3)).status);
    ASSERT_EQ(0, fdd(FDD_CMD_SEARCH_INSERT2SLOT, 0, 0, reference(4, 1, 1, 2)).status);
    EXPECT_EQ("Game5.msa", slotState(2).imageFile);
    EXPECT_EQ(root.at("/mnt/sda1/floppy_images/Game5.msa"), slotState(2).hostPath);
    r = fdd(FDD_CMD_SEARCH_RESULTS, 10, 0);
    // Slot 2 holds the image now, so byte 1 + 2 = 3 of the record changes from 1 to 2.
    const uint8_t inSlot[] = {0, 1, 1, 2, 1};
    EXPECT_EQ(0, memcmp(inSlot, r.dataIn.data() + 4 + 5 * 68, 5));

    EXPECT_EQ(2, fdd(FDD_CMD_SEARCH_DELETEFROMSTORAGE, 0, 0, reference(4, 0, 0)).status);   // not in the store
    ASSERT_EQ(0, fdd(FDD_CMD_SEARCH_DELETEFROMSTORAGE, 0, 0, reference(4, 1, 1)).status);
    EXPECT_FALSE(root.exists("/mnt/sda1/floppy_images/Game5.msa"));
    // Deleting from the store also empties the slot that used the file, so no slot points to a
    // missing image.
    EXPECT_TRUE(slotState(2).imageFile.empty());

    // A refresh removes the old list at once and queues its download, so searches have no list
    // until the new one arrives.
    ASSERT_EQ(0, fdd(FDD_CMD_SEARCH_REFRESHLIST).status);
    EXPECT_FALSE(root.exists("/qv/app/imagelist.csv"));
    EXPECT_EQ(3u, queue.taken().size());
    EXPECT_EQ((uint32_t)DOWNLOAD_TYPE_IMAGE_LIST, queue.taken()[2].type);
}

TEST_F(FloppySetupTest, DownloadStatusLine)
{
    struct Case {
        int count;
        int progress;
        bool store;
        std::string line;
    } cases[] = {
        {0, 100, true, ""},
        {1, 40, true, "Downloading file: 40 %"},
        {3, 7, true, "Downloading 3 files, current: 7 %"},
        {2, 50, false, "No USB or shared storage, ops limited!"},
    };
    for (const Case& c : cases) {
        // This case comes last because the drive isn't attached again. The storage object is
        // replaced as well, since the old one may still remember the drive.
        if (!c.store) {
            pthread_mutex_lock(TranslatedDisk::mutex());
            td->detachAll();
            pthread_mutex_unlock(TranslatedDisk::mutex());
            pthread_mutex_lock(&shared.mtxFloppy);
            shared.imageStorage = new ImageStorage();   // no cached answer
            pthread_mutex_unlock(&shared.mtxFloppy);
        }
        queue.set(0, c.count, c.progress);
        StResult r = fdd(FDD_CMD_GET_IMAGE_ENCODING_RUNNING);
        ASSERT_EQ(0, r.status);
        ASSERT_EQ(48u, r.dataIn.size());
        EXPECT_EQ(0, r.dataIn[0]);
        EXPECT_EQ(c.store ? 1 : 0, r.dataIn[1]);
        EXPECT_EQ(c.count, r.dataIn[2]);
        EXPECT_EQ(c.progress, r.dataIn[3]);
        // The line is filled with spaces to 40 characters and carries no closing zero; four zero
        // bytes then bring the reply to 48.
        std::string padded = c.line + std::string(40 - c.line.size(), ' ');
        EXPECT_EQ(padded, std::string((const char*)r.dataIn.data() + 4, 40));
        EXPECT_EQ(Bytes(4, 0), Bytes(r.dataIn.begin() + 44, r.dataIn.end()));
        if (!c.store) {
            pthread_mutex_lock(&shared.mtxFloppy);
            // The extra storage belongs to this test, while the fixture's own is a member. The
            // pointer goes back to that member before the lock is released.
            delete shared.imageStorage;
            shared.imageStorage = &storage;
            pthread_mutex_unlock(&shared.mtxFloppy);
        }
    }
}

namespace {

// python3's http.server on loopback, serving one folder.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(const std::string& dir)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            // Port 0 lets the system pick a free port, and -u makes python print the line with the
            // number at once rather than buffer it.
            execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                   dir.c_str(), (char*)nullptr);
            // Reached only when exec fails. _exit ends the child without running the exit handlers
            // it inherited from the test program.
            _exit(127);
        }
        // The parent's copy of the write end has to be closed, or the read below would never see
        // the end of the pipe if the child died early.
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        // The read end stays open as long as the server runs, because its request log goes into
        // the same pipe and writing to a closed one would fail.
        out = fds[0];
        size_t p = line.find(" port ");
        if (p != std::string::npos) {
            // " port " is six characters long, so the number starts at p + 6, and atoi stops at
            // the space behind it.
            port = atoi(line.c_str() + p + 6);
        }
    }
    ~LoopbackHttpServer()
    {
        // Without this check a failed fork would pass -1 to kill, which signals every process the
        // user may reach.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) {
            close(out);
        }
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    pid_t pid = -1;
    int out = -1;
    int port = 0;
};

}   // namespace

// The whole way: the list names a zipped image on a loopback server, the ST asks
// for it, the download thread fetches and unpacks it into the store, the ST puts
// it into a slot.
TEST_F(FloppySetupTest, ImageFromTheListThroughTheDownloadThread)
{
    bypassProxiesForLoopback();

    Bytes image = randomBytes(kImageSize, 21);
    root.mkdirs("/www/img");
    writeBytes(root.at("/www/Racer.st"), image);
    std::string out;
    // -j drops the folders, so the archive holds plain Racer.st, the name expected in the store.
    ASSERT_EQ(0, runTool({"zip", "-j", root.at("/www/img/Racer.zip"), root.at("/www/Racer.st")}, &out)) << out;
    LoopbackHttpServer server(root.at("/www"));
    ASSERT_GT(server.port, 0);
    root.writeFile("/qv/app/imagelist.csv", "url,crc,games\n" + server.url("/img/Racer.zip") + ",0x1234,Turbo Racer\n");

    // State is reset and the background set up before the thread enters run().
    Downloader::resetState();
    Downloader::initBackground();
    std::thread worker([] { Downloader::run(); });

    ASSERT_EQ(0, fdd(FDD_CMD_SEARCH_INIT, 0).status);
    ASSERT_EQ(0, fdd(FDD_CMD_SEARCH_STRING, 0, 0, textBlock("racer")).status);
    ASSERT_EQ(0, fdd(FDD_CMD_SEARCH_DOWNLOAD2STORAGE, 0, 0, reference(10, 0, 0)).status);
    bool stored = false;
    for (int i = 0; i < 500 && !stored; i++) {
        StResult r = fdd(FDD_CMD_GET_IMAGE_ENCODING_RUNNING);
        // The file alone isn't enough, since it may exist while still being unpacked; the count of
        // downloads has to be back at 0 too. The size is tested first so that a short reply isn't
        // indexed. The wait ends after about ten seconds.
        stored = r.dataIn.size() == 48 && r.dataIn[2] == 0 && root.exists("/mnt/sda1/floppy_images/Racer.st");
        if (!stored) {
            Utils::sleepMs(20);
        }
    }
    // The thread is stopped and joined before stored is asserted: a failing ASSERT leaves the
    // function, and destroying a joinable std::thread terminates the program.
    Downloader::stopBackground();
    worker.join();
    Downloader::cleanupBeforeQuit();
    ASSERT_TRUE(stored);
    EXPECT_EQ(image, readBytes(root.at("/mnt/sda1/floppy_images/Racer.st")));
    // The archive doesn't stay in the store once its image is unpacked.
    EXPECT_FALSE(root.exists("/mnt/sda1/floppy_images/Racer.zip"));

    StResult r = fdd(FDD_CMD_SEARCH_RESULTS, 10, 0);
    EXPECT_EQ(0, r.dataIn[4]);   // in the store
    ASSERT_EQ(0, fdd(FDD_CMD_SEARCH_INSERT2SLOT, 0, 0, reference(10, 0, 0, 0)).status);
    EXPECT_EQ("Racer.st", slotState(0).imageFile);
    EXPECT_EQ(root.at("/mnt/sda1/floppy_images/Racer.st"), slotState(0).hostPath);
}
