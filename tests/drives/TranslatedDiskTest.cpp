/*
 * Sends translated disk commands through a core loop on its own thread, with simulated chips, and
 * checks both the answers and the files on the host. The fixture writes settings and host files,
 * plugs the disk into the core, attaches two folders, and only then starts the loop. From then on
 * tests talk to the disk through st; where they touch td directly they take its mutex, as the loop
 * may be using the same object. Tear-down stops the loop before deleting the disk, then asks the
 * chips for findings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <pthread.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "core/CCoreThread.h"
#include "core/Settings.h"
#include "core/SettingsReloadRegistry.h"
#include "drives/TranslatedDisk.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "tests/drives/StDriver.h"
#include "tests/support/TempRoot.h"

namespace {

// Module 3 through the real core loop, data transfer and simulated Ruvo.
class TranslatedDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The settings are stored before the runner and the disk are made, so that both can start
        // with these letters and with ID 1 as the translated drive.
        Settings s;
        s.setChar("DRIVELETTER_FIRST", 'C');
        s.setChar("DRIVELETTER_SHARED", 'P');
        s.setChar("DRIVELETTER_CONFDRIVE", 'O');
        s.setInt("ACSI_DEVTYPE_1", DEVTYPE_TRANSLATED);
        root.writeFile("/tmp/configdrive/QV_FDD.TTP", "tool");
        root.writeFile("/mnt/sda1/README.TXT", "readme text");
        root.writeFile("/mnt/sda1/longfilename.txt", "first long");
        root.writeFile("/mnt/sda1/longfilename2.txt", "second long");
        root.mkdirs("/mnt/sda1/games/sub");
        root.mkdirs("/mnt/sdb1");

        runner.reset(new CoreLoopRunner());
        td = TranslatedDisk::createInstance(runner->core().getDataTrans(), nullptr, nullptr);
        td->setSettingsReloadRegistry(runner->core().getSettingsReloadRegistry());
        // The core gets the mutex along with the disk, and a callback that raises reloads noted
        // while a command ran. ReloadProbe further down checks that the mutex is free by then.
        runner->core().plugTranslatedDisk(td, TranslatedDisk::mutex(), [] {
            TranslatedDisk::getInstance()->raisePendingReload();
        });
        // With C as the first letter, the two folders become C: and D: in this order. The loop is
        // not running yet, so no lock is needed.
        ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1"));   // C:
        ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/sdb1"), TRANSLATED_DRIVE_USB, "/dev/sdb1"));   // D:
        ASSERT_TRUE(runner->start());
        ASSERT_EQ(0, st.call(GEMDOS_Dsetdrv, {2}).status);
    }

    // The loop's thread uses the disk, so it has to stop before the instance goes. findings[0] is
    // evaluated only when the check fails, so an empty list is not indexed.
    void TearDown() override
    {
        runner->stop();
        TranslatedDisk::deleteInstance();
        std::vector<std::string> findings = SimChips::get().findings();
        EXPECT_TRUE(findings.empty()) << findings[0];
    }

    std::string hostFile(const std::string& rel) const { return root.readFile("/mnt/sda1/" + rel); }

    TempRoot root;
    std::unique_ptr<CoreLoopRunner> runner;
    TranslatedDisk* td = nullptr;
    StDriver st;
};

std::vector<uint8_t> bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

}   // namespace

TEST_F(TranslatedDiskTest, IdentifyConfigAndUnknownFunctions)
{
    StResult r = st.call(TRAN_CMD_IDENTIFY);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.status);
    ASSERT_EQ(32u, r.dataIn.size());
    EXPECT_EQ("Quorvane translated disk", std::string(r.dataIn.begin(), r.dataIn.begin() + 24));

    r = st.call(GD_CUSTOM_getConfig);
    ASSERT_EQ(32u, r.dataIn.size());
    EXPECT_EQ(0x400F, StDriver::get16(r.dataIn, 0));   // A, B, C, D and the config drive O
    // C, P and O as indexes, the letters from SetUp. P is reported as the shared letter although
    // no share is attached and bit 15 above is clear.
    EXPECT_EQ(2, r.dataIn[2]);
    EXPECT_EQ(15, r.dataIn[3]);
    EXPECT_EQ(14, r.dataIn[4]);
    EXPECT_EQ(0x0101, StDriver::get16(r.dataIn, 25));

    for (uint8_t code : std::vector<uint8_t>{GEMDOS_Fsetdta, GEMDOS_Tgetdate, 0x55}) {
        r = st.call(code);
        EXPECT_EQ(EINVFN, r.status) << (int)code;
        EXPECT_TRUE(r.dataIn.empty());
    }

    r = st.call(BIOS_Drvmap);
    EXPECT_EQ(0x400F, StDriver::get16(r.dataIn, 0));
    r = st.call(GD_CUSTOM_getMounts);
    std::string mounts((const char*)r.dataIn.data());
    EXPECT_NE(std::string::npos, mounts.find("C: USB drive\n"));
    EXPECT_NE(std::string::npos, mounts.find("O: config drive\n"));
    EXPECT_NE(std::string::npos, mounts.find("E: \n"));
}

TEST_F(TranslatedDiskTest, CurrentDriveAndDirectory)
{
    // The steps build on each other: each starts from the drive and path the previous one left, so
    // their order matters. C: reports a single backslash until the first Dsetpath, but an empty
    // path once it has been set back to the root. Switching to F: is not handled and leaves C:
    // current, while A: is not handled either yet becomes current, after which a path without a
    // letter is no longer handled.
    struct Step {
        uint8_t function;
        std::vector<uint8_t> params;
        std::string path;   // sent as a 512-byte block when not empty
        uint8_t status;
        std::string dgetpath;   // expected current path of C: afterwards ("-" = not checked)
    } steps[] = {
        {GEMDOS_Dgetdrv, {}, "", 2, "\\"},
        {GEMDOS_Dsetpath, {}, "\\GAMES\\SUB", 0, "\\GAMES\\SUB"},
        {GEMDOS_Dsetpath, {}, "..", 0, "\\GAMES"},
        {GEMDOS_Dsetpath, {}, "..\\..\\..\\..", 0, ""},
        {GEMDOS_Dsetpath, {}, "\\NOPE", EPTHNF, ""},
        {GEMDOS_Dsetpath, {}, "\\README.TXT", 0, "\\README.TXT"},
        {GEMDOS_Dsetpath, {}, "\\", 0, ""},
        {GEMDOS_Dsetdrv, {5}, "", TRAN_STATUS_NOT_HANDLED, ""},   // F: not translated: stays on C:
        {GEMDOS_Dgetdrv, {}, "", 2, "-"},
        {GEMDOS_Dsetpath, {}, "D:\\", 0, "-"},
        {GEMDOS_Dgetdrv, {}, "", 3, "-"},
        {GEMDOS_Dsetdrv, {0}, "", TRAN_STATUS_NOT_HANDLED, "-"},   // A: the floppy: current drive moves
        {GEMDOS_Dgetdrv, {}, "", TRAN_STATUS_NOT_HANDLED, "-"},
        {GEMDOS_Fopen, {}, "README.TXT", TRAN_STATUS_NOT_HANDLED, "-"},
        {GEMDOS_Dsetdrv, {2}, "", 0, "-"},
    };
    for (const Step& s : steps) {
        // An empty path means that no data block is sent. The block for Fopen starts with a mode
        // byte before the path, the one for Dsetpath with the path itself.
        StResult r = s.path.empty() ? st.call(s.function, s.params)
                                    : st.call(s.function, s.params,
                                              StDriver::block(s.function == GEMDOS_Fopen ? std::vector<uint8_t>{0}
                                                                                         : std::vector<uint8_t>{},
                                                              s.path));
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(s.status, r.status) << (int)s.function << " " << s.path;
        if (s.dgetpath != "-") {
            r = st.call(GEMDOS_Dgetpath, {3});   // drive C: = index 2 + 1
            EXPECT_EQ(s.dgetpath, std::string((const char*)r.dataIn.data())) << s.path;
        }
    }
    // 0 stands for the current drive; otherwise the number is the index plus 1, so 15 below is O:.
    // The values checked are free clusters at offset 0, total clusters at 4 and bytes per sector
    // at 8.
    StResult r = st.call(GEMDOS_Dfree, {0});
    ASSERT_EQ(16u, r.dataIn.size());
    EXPECT_GT(StDriver::get32(r.dataIn, 4), 0u);
    EXPECT_EQ(512u, StDriver::get32(r.dataIn, 8));
    r = st.call(GEMDOS_Dfree, {15});   // O: config drive is read-only
    EXPECT_EQ(0u, StDriver::get32(r.dataIn, 0));
}

TEST_F(TranslatedDiskTest, DirectoryAndNameOperations)
{
    root.writeFile("/mnt/sda1/games/old.txt", "old");
    root.writeFile("/mnt/sda1/games/other.txt", "other");
    // These steps also run in sequence: NEWDIR is made, found to exist in upper and lower case,
    // and removed again, and OLD.TXT must survive two refused renames before the one that works.
    struct Step {
        uint8_t function;
        std::string path;
        std::string second;
        uint8_t status;
    } steps[] = {
        {GEMDOS_Dcreate, "\\NEWDIR", "", 0},
        {GEMDOS_Dcreate, "\\NEWDIR", "", EACCDN},
        {GEMDOS_Dcreate, "\\newdir", "", EACCDN},         // names match without case
        {GEMDOS_Dcreate, "\\BAD\\", "", EPTHNF},
        {GEMDOS_Dcreate, "\\A*", "", EACCDN},
        {GEMDOS_Dcreate, "\\NOPARENT\\X", "", EPTHNF},
        {GEMDOS_Dcreate, "O:\\X", "", EACCDN},
        {GEMDOS_Ddelete, "\\NODIR", "", EACCDN},
        {GEMDOS_Ddelete, "\\NEWDIR", "", 0},
        {GEMDOS_Ddelete, "\\", "", EACCDN},
        {GEMDOS_Fdelete, "\\GAMES", "", EFILNF},
        {GEMDOS_Fdelete, "\\NOFILE.TXT", "", EFILNF},
        {GEMDOS_Fdelete, "O:\\QV_FDD.TTP", "", EACCDN},
        {GEMDOS_Frename, "\\GAMES\\OLD.TXT", "\\GAMES\\OTHER.TXT", EACCDN},   // never replaces a file
        {GEMDOS_Frename, "\\GAMES\\OLD.TXT", "O:\\OLD.TXT", EACCDN},          // read-only target
        {GEMDOS_Frename, "\\GAMES\\MISSING.TXT", "\\GAMES\\X.TXT", EFILNF},
        {GEMDOS_Frename, "\\GAMES\\OLD.TXT", "\\GAMES\\NEW.TXT", 0},
        {GEMDOS_Frename, "X:\\A", "\\B", TRAN_STATUS_NOT_HANDLED},
        {GEMDOS_Fdelete, "\\games\\other.txt", "", 0},
    };
    for (const Step& s : steps) {
        StResult r = st.call(s.function, {}, StDriver::block({}, s.path, s.second, s.function == GEMDOS_Frename));
        EXPECT_EQ(s.status, r.status) << (int)s.function << " " << s.path << " " << s.second;
    }
    EXPECT_FALSE(root.exists("/mnt/sda1/NEWDIR"));
    EXPECT_EQ("old", root.readFile("/mnt/sda1/games/NEW.TXT"));
    EXPECT_FALSE(root.exists("/mnt/sda1/games/old.txt"));
    EXPECT_FALSE(root.exists("/mnt/sda1/games/other.txt"));
    EXPECT_EQ("tool", root.readFile("/tmp/configdrive/QV_FDD.TTP"));

    // Fattrib answers the attributes; on a non-FAT host only the directory bit.
    EXPECT_EQ(FA_DIR, st.call(GEMDOS_Fattrib, {}, StDriver::block({0, 0}, "\\GAMES")).status);
    EXPECT_EQ(0, st.call(GEMDOS_Fattrib, {}, StDriver::block({0, 0}, "\\README.TXT")).status);
}

// The short names of a folder come from listing it. The test counts the listings before and after
// a run of commands like those of a copy, and expects none to be added.
TEST_F(TranslatedDiskTest, OwnCreatesRenamesAndDeletesKeepTheFolderNamesWithoutListingItAgain)
{
    root.mkdirs("/mnt/sda1/copyto");
    for (int i = 0; i < 30; i++) {
        root.writeFile("/mnt/sda1/copyto/a long file name " + std::to_string(i) + ".document", "x");
    }
    // The folder times go an hour back, so the first listing sees a time well in the past and not
    // one from just now.
    struct timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (const char* folder : {"/mnt/sda1", "/mnt/sda1/copyto"}) {   // folders that have been there a while
        ASSERT_EQ(0, utimensat(AT_FDCWD, root.at(folder).c_str(), old, 0));
    }
    // Reads the counter under the mutex, since the loop's thread works on the same translator.
    auto listings = [this] {
        TranslatedDisk::mutexLock();
        unsigned n = td->drive(2).dirTranslator.folderListings();
        TranslatedDisk::mutexUnlock();
        return n;
    };
    auto createAndClose = [this](const std::string& path) {
        uint8_t h = st.create(path);
        ASSERT_LT(h, TranslatedDisk::kFileSlots) << path;
        EXPECT_EQ(0, st.close(h));
    };
    auto namesIn = [this](const std::string& pattern) {
        std::set<std::string> out;
        for (const StEntry& e : st.list(0x10000, pattern, FA_DIR)) {
            out.insert(e.name);
        }
        return out;
    };

    ASSERT_EQ(32u, namesIn("\\COPYTO\\*.*").size());   // as a desktop lists the folder first
    unsigned listed = listings();
    for (int i = 0; i < 20; i++) {
        createAndClose("\\COPYTO\\FILE" + std::to_string(i) + ".TXT");
    }
    EXPECT_EQ(0, st.call(GEMDOS_Frename, {}, StDriver::block({}, "\\COPYTO\\FILE0.TXT", "\\COPYTO\\RENAMED.TXT", true)).status);
    // Moves the file into another folder, so the known names of both folders have to be brought up
    // to date.
    EXPECT_EQ(0, st.call(GEMDOS_Frename, {}, StDriver::block({}, "\\COPYTO\\FILE1.TXT", "\\MOVED.TXT", true)).status);
    EXPECT_EQ(0, st.call(GEMDOS_Fdelete, {}, StDriver::block({}, "\\COPYTO\\FILE2.TXT")).status);
    EXPECT_EQ(0, st.call(GEMDOS_Dcreate, {}, StDriver::block({}, "\\COPYTO\\SUBDIR")).status);
    EXPECT_EQ(0, st.call(GEMDOS_Ddelete, {}, StDriver::block({}, "\\COPYTO\\SUBDIR")).status);
    createAndClose("\\COPYTO\\LAST.TXT");
    EXPECT_EQ(listed, listings());

    std::set<std::string> names = namesIn("\\COPYTO\\*.*");
    // 30 long names, "." and "..", FILE3 to FILE19, then RENAMED and LAST.
    EXPECT_EQ(30u + 2 + 17 + 2, names.size());
    for (const char* gone : {"FILE0.TXT", "FILE1.TXT", "FILE2.TXT", "SUBDIR"}) {
        EXPECT_EQ(0u, names.count(gone)) << gone;
    }
    for (const char* there : {"FILE3.TXT", "FILE19.TXT", "RENAMED.TXT", "LAST.TXT", "A_LONG~1.DOC"}) {
        EXPECT_EQ(1u, names.count(there)) << there;
    }
    EXPECT_EQ(1u, namesIn("\\*.*").count("MOVED.TXT"));

    // A name others add is still found: their change moves the folder's time.
    root.writeFile("/mnt/sda1/copyto/added by others.text", "others");
    // Puts the folder's time before the one left by the last change made through the drive.
    // Exactly one more listing is expected, although the time went backwards.
    ASSERT_EQ(0, utimensat(AT_FDCWD, root.at("/mnt/sda1/copyto").c_str(), old, 0));
    uint8_t h = st.open("\\COPYTO\\ADDED_~1.TEX");
    ASSERT_LT(h, TranslatedDisk::kFileSlots);
    EXPECT_EQ(0, st.close(h));
    EXPECT_EQ(listed + 1, listings());
}

TEST_F(TranslatedDiskTest, SearchesListLongNamesInPagesOf22)
{
    // The names differ only near their end, so plain cutting to 8.3 would make them all equal. The
    // numbers after ~ keep them apart, which the set below checks.
    for (int i = 0; i < 40; i++) {
        root.writeFile("/mnt/sda1/games/a rather long file name " + std::to_string(i) + ".data", "x");
    }
    int calls = 0;
    std::vector<StEntry> list = st.list(0x1000, "C:\\GAMES\\*.*", FA_DIR, &calls);
    ASSERT_EQ(43u, list.size());   // ".", "..", SUB and 40 files
    EXPECT_EQ(3, calls);           // 22 + 21, then "no more files"
    std::set<std::string> names;
    for (const StEntry& e : list) {
        names.insert(e.name);
    }
    EXPECT_EQ(43u, names.size());
    EXPECT_TRUE(names.count("A_RATH~1.DAT"));
    EXPECT_TRUE(names.count("SUB"));

    // A listed short name opens the long host file.
    ASSERT_EQ(0, st.fsfirst(0x2000, "C:\\LONGFI~2.TXT", 0));
    // Two host files shorten to LONGFI; the content read shows that ~2 stands for
    // longfilename2.txt.
    uint8_t h = st.open("\\LONGFI~2.TXT");
    ASSERT_LT(h, 40);
    EXPECT_EQ(bytes("second long"), st.readAll(h, 512));
    EXPECT_EQ(0, st.close(h));
    h = st.open("c:\\readme.txt");   // lower case from a program
    ASSERT_LT(h, 40);
    EXPECT_EQ(0, st.close(h));

    EXPECT_EQ(EFILNF, st.fsfirst(0x3000, "C:\\*.NOPE", 0));
    EXPECT_EQ(EFILNF, st.fsfirst(0x3000, "C:\\NOPE\\*.*", 0));
    // The failed searches above used this same DTA address and leave nothing behind, so
    // Fsnext_last has no search to end. After a successful Fsfirst it does end one, and a later
    // Fsnext answers as if the list had run out.
    std::vector<uint8_t> p = StDriver::be32(0x3000);
    EXPECT_EQ(EIHNDL, st.call(GD_CUSTOM_Fsnext_last, p).status);
    ASSERT_EQ(0, st.fsfirst(0x3000, "C:\\*.*", 0));
    EXPECT_EQ(0, st.call(GD_CUSTOM_Fsnext_last, p).status);
    // Fsnext takes two more bytes than Fsnext_last, the number of entries already received, here
    // 0.
    p.push_back(0);
    p.push_back(0);
    EXPECT_EQ(ENMFIL, st.call(GEMDOS_Fsnext, p).status);
}

TEST_F(TranslatedDiskTest, UnfinishedSearchesDoNotBlockNewOnes)
{
    // Forty searches under forty addresses, none of them finished. Fsfirst has to succeed for
    // each, so old searches must give way.
    for (uint32_t dta = 1; dta <= 40; dta++) {
        ASSERT_EQ(0, st.fsfirst(dta * 0x100, "C:\\*.*", 0)) << dta;
    }
    // The newest searches are still there, the oldest were given up.
    std::vector<uint8_t> p = StDriver::be32(40 * 0x100);
    p.push_back(0);
    p.push_back(0);
    EXPECT_EQ(0, st.call(GEMDOS_Fsnext, p).status);
    p = StDriver::be32(1 * 0x100);
    p.push_back(0);
    p.push_back(0);
    EXPECT_EQ(ENMFIL, st.call(GEMDOS_Fsnext, p).status);
}

TEST_F(TranslatedDiskTest, FileReadWriteSeekAndCounts)
{
    uint8_t h = st.create("\\DATA.BIN");
    ASSERT_EQ(0, h);
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)i;
    EXPECT_EQ(0, st.write(h, data));
    EXPECT_EQ(100u, st.rwCount(h));

    StResult r = st.seek(h, 0, 0);
    EXPECT_EQ(0u, StDriver::get32(r.dataIn, 0));
    EXPECT_EQ(100u, StDriver::get32(r.dataIn, 4));

    // The count and the file position follow the 16 bytes delivered, not the 10 asked for.
    r = st.read(h, 10);
    EXPECT_EQ(TRAN_STATUS_PARTIAL, r.status);   // 16 read for 10 asked
    EXPECT_EQ(16u, r.dataIn.size());
    EXPECT_EQ(16u, st.rwCount(h));
    EXPECT_EQ(16u, StDriver::get32(st.call(GD_CUSTOM_ftell, {h}).dataIn, 0));

    // Only 5 of the 100 bytes lie from 95 on. The answer still has 16 bytes, and the count tells
    // how many of them are data.
    st.seek(h, 95, 0);
    r = st.read(h, 10);
    EXPECT_EQ(TRAN_STATUS_PARTIAL, r.status);
    EXPECT_EQ(16u, r.dataIn.size());
    EXPECT_EQ(5u, st.rwCount(h));
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 95, data.end()), std::vector<uint8_t>(r.dataIn.begin(), r.dataIn.begin() + 5));

    st.seek(h, -20, 2);
    EXPECT_EQ(20u, StDriver::get32(st.call(GD_CUSTOM_getBytesToEOF, {h}).dataIn, 0));
    r = st.seek(h, 30, 7);   // unknown mode: from the start
    EXPECT_EQ(30u, StDriver::get32(r.dataIn, 0));
    // The third argument moves the position before the read: 30 - 10 = 20, which is also the value
    // of the byte there. 16 is a full block, so the status is 0 and not partial.
    r = st.read(h, 16, -10);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(20, r.dataIn[0]);

    // One byte more than the 130048 that the transfer test below moves in one go.
    EXPECT_EQ(EINTRN, st.read(h, 130049).status);
    EXPECT_EQ(TRAN_STATUS_NOT_HANDLED, st.read(39, 16).status);
    EXPECT_EQ(TRAN_STATUS_NOT_HANDLED, st.write(39, data));

    // Fdatime set, then get, on the same file.
    uint16_t timeWord = (uint16_t)((10 << 11) | (20 << 5) | 15), dateWord = (uint16_t)((41 << 9) | (3 << 5) | 9);
    // The top bit of the handle byte means set; without it, as in the next call, the time is read.
    // The words pack 10:20:30, with the seconds halved to 15, and 9 March 2021, 41 years after
    // 1980.
    EXPECT_EQ(0, st.call(GEMDOS_Fdatime, {(uint8_t)(0x80 | h), (uint8_t)(timeWord >> 8), (uint8_t)timeWord,
                                          (uint8_t)(dateWord >> 8), (uint8_t)dateWord})
                     .status);
    r = st.call(GEMDOS_Fdatime, {h, 0, 0, 0, 0});
    EXPECT_EQ(timeWord, StDriver::get16(r.dataIn, 0));
    EXPECT_EQ(dateWord, StDriver::get16(r.dataIn, 2));

    EXPECT_EQ(0, st.close(h));
    EXPECT_EQ(TRAN_STATUS_NOT_HANDLED, st.close(h));
    EXPECT_EQ(std::string(data.begin(), data.end()), hostFile("DATA.BIN"));
    // Looked up after the close, which must not replace the time set with that of the last write.
    struct stat sb;
    ASSERT_EQ(0, stat(root.at("/mnt/sda1/DATA.BIN").c_str(), &sb));
    struct tm local;
    localtime_r(&sb.st_mtime, &local);
    EXPECT_EQ(2021, local.tm_year + 1900);
    EXPECT_EQ(10, local.tm_hour);
}

TEST_F(TranslatedDiskTest, OpenModesHandlesAndReadOnlyDrive)
{
    // This handle is left open. The initialise call further down must free its slot, or the first
    // open after it could not get 0.
    EXPECT_LT(st.open("O:\\QV_FDD.TTP", 0), 40);
    EXPECT_EQ(EACCDN, st.open("O:\\QV_FDD.TTP", 1));
    EXPECT_EQ(EACCDN, st.open("O:\\QV_FDD.TTP", 2));
    EXPECT_EQ(EACCDN, st.create("O:\\NEW.TXT"));
    EXPECT_EQ(EACCDN, st.open("\\MISSING.TXT", 1));
    EXPECT_EQ(EFILNF, st.open("\\MISSING.TXT", 0));
    EXPECT_EQ(EFILNF, st.open("\\GAMES", 0));
    EXPECT_EQ(EACCDN, st.create("\\WHAT?.TXT"));
    EXPECT_EQ(EPTHNF, st.create("\\NODIR\\X.TXT"));

    // A pipe on the drive is no file: nothing may wait on it.
    ASSERT_EQ(0, mkfifo(root.at("/mnt/sda1/PIPE").c_str(), 0644));
    // Opening a pipe for reading normally blocks until somebody opens it for writing, and that
    // would hold up the whole core loop.
    EXPECT_EQ(EFILNF, st.open("\\PIPE", 0));
    EXPECT_EQ(EACCDN, st.open("\\PIPE", 2));
    EXPECT_EQ(EACCDN, st.create("\\PIPE"));
    EXPECT_EQ(0, st.call(GEMDOS_Fattrib, {}, StDriver::block({0, 0}, "\\PIPE")).status);

    // Initialise closes every handle: slots are given out from 0 again.
    StResult r = st.call(GD_CUSTOM_initialize, {}, std::vector<uint8_t>(512, 0));
    EXPECT_EQ(0, r.status);
    std::vector<uint8_t> handles;
    // Fills all 40 slots in rising order. The next open gets ENHNDL, and a slot closed in the
    // middle is the one given out next.
    for (int i = 0; i < 40; i++) {
        handles.push_back(st.open("\\README.TXT"));
        EXPECT_EQ(i, handles.back());
    }
    EXPECT_EQ(ENHNDL, st.open("\\README.TXT"));
    EXPECT_EQ(0, st.close(7));
    EXPECT_EQ(7, st.open("\\README.TXT"));

    // An existing file is truncated by Fcreate.
    EXPECT_EQ(0, st.call(GD_CUSTOM_initialize, {}, std::vector<uint8_t>(512, 0)).status);
    uint8_t h = st.create("\\README.TXT");
    EXPECT_EQ(0, h);
    EXPECT_EQ(0, st.close(h));
    EXPECT_EQ("", hostFile("README.TXT"));
}

// The last argument of st.write() marks a repeat. Equal data alone is not taken for one: the
// second "!!" is written, the second "world" is not.
TEST_F(TranslatedDiskTest, RetriedWriteLandsOnceAtTheSamePlace)
{
    uint8_t h = st.create("\\LOG.TXT");
    ASSERT_EQ(0, h);
    EXPECT_EQ(0, st.write(h, bytes("hello ")));
    EXPECT_EQ(0, st.write(h, bytes("world")));
    EXPECT_EQ(0, st.write(h, bytes("world"), true));   // the answer was lost, the ST repeats it
    EXPECT_EQ(0, st.write(h, bytes("!!")));
    EXPECT_EQ(0, st.write(h, bytes("!!")));            // a real second write of the same data
    EXPECT_EQ(0, st.close(h));
    EXPECT_EQ("hello world!!!!", hostFile("LOG.TXT"));
}

TEST_F(TranslatedDiskTest, PathsNeverLeaveTheDriveRoot)
{
    // The targets lie outside the drive's folder but inside the temporary root, so a path that
    // gets out is noticed without touching the rest of the host.
    root.writeFile("/secret.txt", "secret");
    root.mkdirs("/outside");
    // Links are not listed, so only their own 8.3 names reach them.
    ASSERT_EQ(0, symlink(root.at("/secret.txt").c_str(), root.at("/mnt/sda1/LINK.TXT").c_str()));
    ASSERT_EQ(0, symlink(root.at("/outside").c_str(), root.at("/mnt/sda1/OUTDIR").c_str()));
    ASSERT_EQ(0, symlink(root.at("/outside/nothing").c_str(), root.at("/mnt/sda1/DANGLING").c_str()));
    ASSERT_EQ(0, symlink(root.at("/mnt/sda1/README.TXT").c_str(), root.at("/mnt/sda1/INSIDE.TXT").c_str()));

    EXPECT_EQ(EACCDN, st.open("\\LINK.TXT"));
    EXPECT_EQ(EACCDN, st.open("\\LINK.TXT", 2));
    EXPECT_EQ(EACCDN, st.create("\\OUTDIR\\NEW.TXT"));
    // Creating through a link whose target is missing would make the target, here
    // /outside/nothing, so its absence is checked below.
    EXPECT_EQ(EACCDN, st.create("\\DANGLING"));
    EXPECT_EQ(EACCDN, st.fsfirst(0x100, "C:\\OUTDIR\\*.*", 0));
    EXPECT_EQ(EACCDN, st.call(GEMDOS_Dcreate, {}, StDriver::block({}, "\\OUTDIR\\X")).status);
    EXPECT_EQ(EACCDN, st.call(GEMDOS_Frename, {}, StDriver::block({}, "\\README.TXT", "\\OUTDIR\\R.TXT", true)).status);
    EXPECT_FALSE(root.exists("/outside/NEW.TXT"));
    EXPECT_FALSE(root.exists("/outside/nothing"));
    EXPECT_FALSE(root.exists("/outside/R.TXT"));

    uint8_t h = st.open("\\INSIDE.TXT");   // a link that stays inside is fine
    ASSERT_LT(h, 40);
    EXPECT_EQ(0, st.close(h));

    // ".." at the root stays at the root.
    h = st.create("\\..\\..\\..\\ESCAPE.TXT");
    ASSERT_LT(h, 40);
    EXPECT_EQ(0, st.close(h));
    EXPECT_TRUE(root.exists("/mnt/sda1/ESCAPE.TXT"));
    EXPECT_FALSE(root.exists("/ESCAPE.TXT"));
}

// A write the kernel refuses is reported by the Fwrite that carried it, not
// discovered later: nothing waits in a buffer after the ST got its answer.
TEST_F(TranslatedDiskTest, RefusedWriteIsReportedByItsFwrite)
{
    uint8_t h = st.create("\\BIG.BIN");
    ASSERT_EQ(0, h);
    // The seek goes to 6 bytes below a 4 MB limit. Of the 16 bytes in the first write 6 can land
    // and 10 cannot.
    const rlim_t limit = 4 * 1024 * 1024;
    st.seek(h, (int32_t)limit - 6, 0);

    // Writing beyond RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; when it is
    // ignored, the write fails with an error instead. The loop is a thread of this process, so the
    // limit applies to its writes.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit goes down. The hard one stays, so the old value can be put back without
    // special rights.
    struct rlimit small = {limit, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    uint8_t first = st.write(h, bytes("beyond the limit"));
    uint32_t firstCount = st.rwCount(h);
    uint8_t second = st.write(h, bytes("more"));
    uint32_t secondCount = st.rwCount(h);
    // Put back before the checks, because the limit holds for any file this process writes, not
    // just BIG.BIN.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(TRAN_STATUS_PARTIAL, first);
    EXPECT_EQ(6u, firstCount) << "the bytes below the limit reached the file";
    EXPECT_EQ(TRAN_STATUS_PARTIAL, second);
    EXPECT_EQ(0u, secondCount);
    // The position follows the file, not the dropped bytes.
    EXPECT_EQ(limit, StDriver::get32(st.seek(h, 0, 1).dataIn, 0));
    EXPECT_EQ(0, st.close(h));
    EXPECT_EQ(TRAN_STATUS_NOT_HANDLED, st.close(h));
    struct stat info {};
    ASSERT_EQ(0, stat(root.at("/mnt/sda1/BIG.BIN").c_str(), &info));
    EXPECT_EQ((off_t)limit, info.st_size);
}

TEST_F(TranslatedDiskTest, TransferTests)
{
    // 130048 is 0x01FC00, sent as three bytes and followed by the start value 0x1234. The pattern
    // is made of 16-bit words that count up by one; sent back unchanged it is accepted, and one
    // flipped bit gives E_CRC.
    const uint32_t n = 130048;
    StResult r = st.call(TEST_READ, {(uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n, 0x12, 0x34});
    ASSERT_EQ(n, r.dataIn.size());
    EXPECT_EQ(0x1234, StDriver::get16(r.dataIn, 0));
    EXPECT_EQ(0x1235, StDriver::get16(r.dataIn, 2));
    std::vector<uint8_t> pattern = r.dataIn;
    r = st.call(TEST_WRITE, {(uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n, 0x12, 0x34}, pattern);
    EXPECT_EQ(0, r.status);
    pattern[1000] ^= 1;
    r = st.call(TEST_WRITE, {(uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n, 0x12, 0x34}, pattern);
    EXPECT_EQ(E_CRC, r.status);
}

namespace {

// Records a reload and whether the translated drive's mutex was free at that moment.
struct ReloadProbe : ISettingsUser {
    void reloadSettings(int) override
    {
        calls++;
        // trylock returns at once when the mutex is held, so a reload raised under the lock is
        // recorded instead of hanging the test.
        if (pthread_mutex_trylock(TranslatedDisk::mutex()) == 0) {
            pthread_mutex_unlock(TranslatedDisk::mutex());
        } else {
            raisedUnderLock = true;
        }
    }
    // Atomic, because reloads arrive on the loop's thread while the test polls from its own.
    std::atomic<int> calls{0};
    std::atomic<bool> raisedUnderLock{false};
};

}   // namespace

TEST_F(TranslatedDiskTest, AcsiIdsAndTheirReload)
{
    ReloadProbe probe;
    runner->core().getSettingsReloadRegistry()->addSettingsUser(&probe, SETTINGSUSER_ACSI_MEDIA);

    StResult r = st.call(GD_CUSTOM_getAcsiIds);
    ASSERT_EQ(16u, r.dataIn.size());
    EXPECT_EQ(DEVTYPE_TRANSLATED, r.dataIn[1]);
    EXPECT_EQ(0x02, r.dataIn[8] & 0x02);

    std::vector<uint8_t> block(16, 0);
    // An ID and its device type. Naming only ID 2 switches ID 1 off, as the settings show
    // afterwards, but the answer to this command still comes back on ID 1.
    block[0] = 2;
    block[1] = DEVTYPE_TRANSLATED;
    EXPECT_EQ(0, st.call(GD_CUSTOM_setAcsiIds, {}, block).status);
    Settings s;
    EXPECT_EQ(DEVTYPE_OFF, s.getInt("ACSI_DEVTYPE_1", -1));
    EXPECT_EQ(DEVTYPE_TRANSLATED, s.getInt("ACSI_DEVTYPE_2", -1));
    // Raised after the answer, once the dispatch has released the mutex.
    for (int i = 0; i < 200 && probe.calls == 0; i++) {
        // Waits up to 2 seconds, 200 times 10 ms, since the answer can reach the test before the
        // reload has run.
        usleep(10000);
    }
    EXPECT_EQ(1, probe.calls);
    EXPECT_FALSE(probe.raisedUnderLock);

    // The same again changes nothing and raises nothing. ID 2 now answers.
    r = st.st.send(StClient::tagged(2, MODULE_TRANSLATED_DISK, GD_CUSTOM_setAcsiIds), block);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.status);
    // A reload would be raised on the loop's thread before it takes the next command.
    r = st.st.send(StClient::tagged(2, MODULE_TRANSLATED_DISK, GD_CUSTOM_getAcsiIds));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(1, probe.calls);
}

TEST_F(TranslatedDiskTest, InitializeWritesTheDesktopFile)
{
    std::vector<uint8_t> block(512, 0);
    block[0] = 0x01;   // TOS 1.04
    block[1] = 0x04;
    block[5] = 0x03;   // A: and B:
    EXPECT_EQ(0, st.call(GD_CUSTOM_initialize, {}, block).status);
    std::string inf = root.readFile("/tmp/configdrive/DESKTOP.INF");
    EXPECT_NE(std::string::npos, inf.find("#M 02 00 00 FF C USB DRIVE@ @ \r\n"));
    EXPECT_NE(std::string::npos, inf.find("#M 00 01 00 FF O CONFIG DRIVE@ @ \r\n"));
    EXPECT_EQ('\x1a', inf.back());

    block[0] = 0x04;   // TOS 4: the machine changes to Falcon
    EXPECT_EQ(0, st.call(GD_CUSTOM_initialize, {}, block).status);
    // The file name goes with the machine, and the file for the previous machine must be removed,
    // so that only one is left.
    EXPECT_TRUE(root.exists("/tmp/configdrive/NEWDESK.INF"));
    EXPECT_FALSE(root.exists("/tmp/configdrive/DESKTOP.INF"));
}

TEST_F(TranslatedDiskTest, UnpluggedDriveClosesOnlyItsOwnFiles)
{
    // "sda10" begins with "sda1", so comparing only the start of the path would close this drive's
    // files as well.
    root.writeFile("/mnt/sda10/OTHER.TXT", "other drive");
    // The loop is running now, so the drive table may only be changed under the mutex.
    TranslatedDisk::mutexLock();
    ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/sda10"), TRANSLATED_DRIVE_USB, "/dev/sda10"));   // E:
    TranslatedDisk::mutexUnlock();
    uint8_t onC = st.open("C:\\README.TXT");
    uint8_t onE = st.open("E:\\OTHER.TXT");
    ASSERT_LT(onC, 40);
    ASSERT_LT(onE, 40);

    TranslatedDisk::mutexLock();
    td->detachByHostPath(root.at("/mnt/sda1"));
    TranslatedDisk::mutexUnlock();
    EXPECT_EQ(TRAN_STATUS_NOT_HANDLED, st.read(onC, 16).status);
    EXPECT_EQ(bytes("other drive"), st.readAll(onE, 512));
    EXPECT_EQ(TRAN_STATUS_NOT_HANDLED, st.open("C:\\README.TXT"));
    // A detached drive is not reported; D: and E: changed since attach until Getbpb.
    StResult r = st.call(BIOS_Mediach);
    // The mask 0x1C picks C:, D: and E:, bits 2 to 4, and 0x18 is D: and E:.
    EXPECT_EQ(0x0018, StDriver::get16(r.dataIn, 0) & 0x001C);
    // Getbpb counts drives from 0, so 3 is D:, unlike the index plus 1 that Dgetpath takes. It
    // clears the change flag of D:, and Mediach then reports only E:, which is 0x10.
    r = st.call(BIOS_Getbpb, {3});
    ASSERT_EQ(400u, r.dataIn.size());
    EXPECT_EQ(512, StDriver::get16(r.dataIn, 0));
    EXPECT_EQ(10240, StDriver::get16(r.dataIn, 14));
    EXPECT_EQ(0xFF, r.dataIn[18]);
    EXPECT_EQ('"', r.dataIn[32]);
    EXPECT_EQ(0x0010, StDriver::get16(st.call(BIOS_Mediach).dataIn, 0) & 0x001C);
    EXPECT_EQ(TRAN_STATUS_NOT_HANDLED, st.call(BIOS_Getbpb, {2}).status);
}
