/*
 * Runs Atari file calls against ZIP files on an emulated drive C: and checks that each ZIP file
 * acts as a read-only folder after a background thread has unpacked it. The fixture attaches a
 * scratch folder as the drive, starts the core loop and sends GEMDOS calls through the ST driver.
 * The mount thread starts only when a test asks for it, so a test can also look at the state
 * before unpacking. Until a ZIP file is unpacked, calls into it answer wait-for-mount, and the
 * helpers repeat them until the answer changes. Results are checked from both sides: replies seen
 * by the ST, and the files, slots and recorded shell commands on the host.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/CCoreThread.h"
#include "core/MountQueue.h"
#include "core/Settings.h"
#include "drives/TranslatedDisk.h"
#include "services/Mounter.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "tests/drives/DrivesTestSupport.h"
#include "tests/drives/StDriver.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

namespace {

using drivestest::runTool;
using drivestest::shellQuote;

// Module 3 through the core loop and simulated Ruvo, with the real mount
// thread unpacking ZIP files (made by zip) inside the scratch root.
class TranslatedDiskZipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Settings s;
        s.setChar("DRIVELETTER_FIRST", 'C');
        s.setChar("DRIVELETTER_SHARED", 'P');
        s.setChar("DRIVELETTER_CONFDRIVE", 'O');
        s.setInt("ACSI_DEVTYPE_1", DEVTYPE_TRANSLATED);
        // The virtual call picks the value of the derived fixture, because the test object is
        // fully built by the time SetUp runs.
        s.setBool("USE_ZIP_DIR", useZipDir());
        root.mkdirs("/mnt/sda1");

        Mounter::resetState();
        Mounter::installHooks();
        runner.reset(new CoreLoopRunner());
        td = TranslatedDisk::createInstance(runner->core().getDataTrans(), nullptr, nullptr);
        runner->core().plugTranslatedDisk(td, TranslatedDisk::mutex(), [] {
            TranslatedDisk::getInstance()->raisePendingReload();
        });
        // The disk is attached before the core loop starts, so this call needs no lock. An attach
        // made later, while the loop runs, has to hold the disk mutex.
        ASSERT_TRUE(td->attachToHostPath(root.at("/mnt/sda1"), TRANSLATED_DRIVE_USB, "/dev/sda1"));   // C:
        ASSERT_TRUE(runner->start());
        // GEMDOS counts drives from A: as 0, so 2 selects C:. Paths without a drive letter then
        // refer to C:.
        ASSERT_EQ(0, st.call(GEMDOS_Dsetdrv, {2}).status);
    }

    void TearDown() override
    {
        // The order matters: the worker is joined first, then the queue handlers are cleared and
        // the loop is stopped, and only then is the disk deleted that the loop was given.
        stopMountThread();
        MountQueue::setHandlers(nullptr, nullptr);
        runner->stop();
        TranslatedDisk::deleteInstance();
        std::vector<std::string> findings = SimChips::get().findings();
        // The message after the check is evaluated only on failure, so findings[0] is not touched
        // when the list is empty.
        EXPECT_TRUE(findings.empty()) << findings[0];
    }

    virtual bool useZipDir() const { return true; }

    void startMountThread()
    {
        worker = std::thread([this] { mounter.run(); });
    }
    void stopMountThread()
    {
        // Also runs for tests that never started the thread, hence the joinable test. A
        // std::thread that is still joinable when destroyed would end the whole process.
        Mounter::stop();
        if (worker.joinable()) {
            worker.join();
        }
    }

    // Packs the given files (paths relative to a scratch folder, written with
    // their content) into a ZIP file at the absolute path zipPath.
    void makeZip(const std::string& zipPath, const std::vector<std::pair<std::string, std::string>>& files,
                 const std::string& extraShell = "")
    {
        // The counter gives each call its own source folder, so files from an earlier ZIP file
        // cannot end up in the next one.
        static int counter = 0;
        std::string work = "/tmp/zipsrc" + std::to_string(counter++);
        root.mkdirs(work);
        for (const auto& f : files) {
            root.writeFile(work + "/" + f.first, f.second);
        }
        // extraShell runs inside the source folder just before zip, so it can add links or other
        // ZIP files. It must end in "&& " to chain on. The -y option stores symbolic links as
        // links instead of the files they point to.
        std::string cmd = "cd " + shellQuote(root.at(work)) + " && " + extraShell + "zip -q -r -y " +
                          shellQuote(root.at(zipPath)) + " .";
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_EQ(0, runTool(cmd)) << cmd;
    }

    // The ST repeats a call that answers wait-for-mount; so does this.
    StResult callUntilMounted(uint8_t function, const std::vector<uint8_t>& out)
    {
        StResult r;
        // The sleeps add up to 1000 times 5 ms, so the wait gives up after about five seconds. It
        // then records a failure and returns the last reply.
        for (int i = 0; i < 1000; i++) {
            r = st.call(function, {}, out);
            if (r.status != TRAN_STATUS_WAIT_FOR_MOUNT) {
                return r;
            }
            usleep(5000);
        }
        ADD_FAILURE() << "still waiting for mount";
        return r;
    }
    uint8_t openWhenMounted(const std::string& path, uint8_t mode = 0)
    {
        // The status is either a file handle, which is below kFileSlots, or an error code. Callers
        // must tell the two apart before using it.
        return callUntilMounted(GEMDOS_Fopen, StDriver::block({mode}, path)).status;
    }
    std::string readFile(const std::string& path)
    {
        uint8_t h = openWhenMounted(path);
        if (h >= TranslatedDisk::kFileSlots) {
            // The empty string returned here could equal an expected empty content, so the failure
            // is recorded as well.
            ADD_FAILURE() << path << " did not open: " << (int)h;
            return "";
        }
        std::vector<uint8_t> data = st.readAll(h, 512);
        EXPECT_EQ(0, st.close(h));
        return std::string(data.begin(), data.end());
    }
    std::set<std::string> names(const std::string& search)
    {
        // This first search only waits for the unpacking; its result is dropped and list()
        // searches again. The bytes 0, 0, 0x10, 0 are the same 0x1000, high byte first, that
        // list() gets.
        callUntilMounted(GEMDOS_Fsfirst, StDriver::block({0, 0, 0x10, 0, FA_DIR}, search));
        std::set<std::string> all;
        for (const StEntry& e : st.list(0x1000, search, FA_DIR)) {
            // Folders get a trailing slash, so one comparison of sets checks both name and kind,
            // whatever the order of the entries.
            all.insert(e.name + ((e.attributes & FA_DIR) ? "/" : ""));
        }
        return all;
    }
    int countRuns(const std::string& prefix) const
    {
        int n = 0;
        for (const std::string& c : host.commands()) {
            // Adds 1 for each command that begins with the prefix. A bare "unzip" therefore counts
            // every unpack, while a longer prefix with a path counts those of one ZIP file.
            n += c.compare(0, prefix.size(), prefix) == 0;
        }
        return n;
    }
    // The host path translation as the other callers (config stream, media
    // streaming) use it, under the drive's lock.
    std::string hostPathOf(const std::string& atariPath, bool& waiting, int& level)
    {
        std::string full, host;
        int drive = -1;
        // The core loop thread works on the same disk object, so the translation runs under the
        // mutex. It asks once and does not wait: the caller sees in waiting whether an unpack is
        // still due.
        TranslatedDisk::mutexLock();
        td->createFullAtariPathAndFullHostPath(atariPath, full, drive, host, waiting, level);
        TranslatedDisk::mutexUnlock();
        return host;
    }

    // Members are destroyed in reverse order, so the scratch root goes last, after everything that
    // may still use its files.
    TempRoot root;
    RecordingHostSystem host{true};
    Mounter mounter;
    std::thread worker;
    std::unique_ptr<CoreLoopRunner> runner;
    TranslatedDisk* td = nullptr;
    StDriver st;
};

TEST_F(TranslatedDiskZipTest, ZipFileOpensAsReadOnlyFolderOnceUnpacked)
{
    makeZip("/mnt/sda1/GAMES.ZIP", {{"README.TXT", "inside readme"},
                                    {"a long file name.txt", "long one"},
                                    {"SUB/DEEP.TXT", "deep file"}});
    EXPECT_EQ(std::set<std::string>({"GAMES.ZIP/"}), names("C:\\*.*"));

    // Until the mount thread runs, every call answers wait-for-mount, and the
    // unpack is queued only once.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(TRAN_STATUS_WAIT_FOR_MOUNT, st.open("C:\\GAMES.ZIP\\README.TXT"));
    }
    // The slot is already assigned while the unpack is pending: it holds the ZIP path and target
    // folder, but isMounted stays false.
    EXPECT_EQ(root.at("/mnt/sda1/GAMES.ZIP"), td->zipDir(0).zipFilePath);
    EXPECT_EQ(root.at("/tmp/zipdir0"), td->zipDir(0).mountDir);
    EXPECT_FALSE(td->zipDir(0).isMounted);
    startMountThread();

    EXPECT_EQ("inside readme", readFile("C:\\GAMES.ZIP\\README.TXT"));
    // The three refused opens and the later successful ones together led to a single unzip run.
    EXPECT_EQ(1, countRuns("unzip -o " + root.at("/mnt/sda1/GAMES.ZIP") + " -d " + root.at("/tmp/zipdir0")));
    EXPECT_TRUE(td->zipDir(0).isMounted);
    // The long name appears in its short form, A_LONG~1.TXT, and that form must also open the
    // file.
    EXPECT_EQ(std::set<std::string>({"./", "../", "README.TXT", "A_LONG~1.TXT", "SUB/"}), names("C:\\GAMES.ZIP\\*.*"));
    EXPECT_EQ("long one", readFile("C:\\GAMES.ZIP\\A_LONG~1.TXT"));
    EXPECT_EQ("deep file", readFile("C:\\GAMES.ZIP\\SUB\\DEEP.TXT"));
    EXPECT_EQ(0, st.call(GEMDOS_Dsetpath, {}, StDriver::block({}, "C:\\GAMES.ZIP\\SUB")).status);
    // A name without a path is resolved against the current folder, which now lies inside the ZIP
    // file.
    EXPECT_EQ("deep file", readFile("DEEP.TXT"));
    EXPECT_EQ(0, st.call(GEMDOS_Dsetpath, {}, StDriver::block({}, "C:\\")).status);

    // Nothing inside a ZIP folder changes.
    struct Refused {
        uint8_t function;
        std::vector<uint8_t> block;
    };
    const Refused refused[] = {
        {GEMDOS_Fcreate, StDriver::block({0}, "C:\\GAMES.ZIP\\NEW.TXT")},
        {GEMDOS_Fopen, StDriver::block({2}, "C:\\GAMES.ZIP\\README.TXT")},
        {GEMDOS_Fdelete, StDriver::block({}, "C:\\GAMES.ZIP\\README.TXT")},
        {GEMDOS_Dcreate, StDriver::block({}, "C:\\GAMES.ZIP\\NEWDIR")},
        {GEMDOS_Ddelete, StDriver::block({}, "C:\\GAMES.ZIP\\SUB")},
        {GEMDOS_Frename, StDriver::block({}, "C:\\README.TXT", "C:\\GAMES.ZIP\\X.TXT", true)},
    };
    // The source of the rename has to exist, so that EACCDN comes from the target inside the ZIP
    // folder and not from a missing file.
    root.writeFile("/mnt/sda1/README.TXT", "outside");
    for (const Refused& r : refused) {
        EXPECT_EQ(EACCDN, st.call(r.function, {}, r.block).status) << (int)r.function;
    }
    EXPECT_EQ("inside readme", root.readFile("/tmp/zipdir0/README.TXT"));

    // Moving a file out of the folder is allowed.
    EXPECT_EQ(0, st.call(GEMDOS_Frename, {}, StDriver::block({}, "C:\\GAMES.ZIP\\README.TXT", "C:\\COPY.TXT", true))
                     .status);
    EXPECT_EQ("inside readme", root.readFile("/mnt/sda1/COPY.TXT"));
}

TEST_F(TranslatedDiskZipTest, SizeLimitAndFoldersNamedLikeZipFiles)
{
    startMountThread();
    // The size test comes before any unpacking: contents do not matter here.
    root.writeFile("/mnt/sda1/EXACT.ZIP", std::string(5242880, 'x'));
    root.writeFile("/mnt/sda1/BIG.ZIP", std::string(5242881, 'x'));
    root.mkdirs("/mnt/sda1/DATA.ZIP");
    makeZip("/mnt/sda1/DATA.ZIP/IN.ZIP", {{"F.TXT", "f"}});

    struct Case {
        const char* path;
        bool unpacked;
    };
    const Case cases[] = {
        {"C:\\EXACT.ZIP\\A.TXT", true},
        {"C:\\BIG.ZIP\\A.TXT", false},
        {"C:\\DATA.ZIP\\IN.ZIP\\F.TXT", false},   // only the first ".ZIP" of a path counts
    };
    for (const Case& c : cases) {
        bool waiting = false;
        // Starting at -1 shows that the call really sets the level, since both expected values
        // differ from it.
        int level = -1;
        hostPathOf(c.path, waiting, level);
        EXPECT_EQ(c.unpacked, waiting) << c.path;
        // Level counts the ZIP files entered along the path: 1 for EXACT.ZIP, 0 where the path is
        // taken as ordinary folders and files.
        EXPECT_EQ(c.unpacked ? 1 : 0, level) << c.path;
    }
    uint8_t h = st.open("C:\\BIG.ZIP");   // a plain file
    ASSERT_LT(h, TranslatedDisk::kFileSlots);
    EXPECT_EQ(0, st.close(h));
    h = st.open("C:\\DATA.ZIP\\IN.ZIP");
    ASSERT_LT(h, TranslatedDisk::kFileSlots);
    EXPECT_EQ(0, st.close(h));
    EXPECT_EQ(0, countRuns("unzip -o " + root.at("/mnt/sda1/BIG.ZIP")));
}

TEST_F(TranslatedDiskZipTest, SixthZipFileTakesTheSlotUsedLongestAgo)
{
    startMountThread();
    for (int i = 0; i < 6; i++) {
        makeZip("/mnt/sda1/Z" + std::to_string(i) + ".ZIP", {{"N.TXT", "zip " + std::to_string(i)}});
    }
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ("zip " + std::to_string(i), readFile("C:\\Z" + std::to_string(i) + ".ZIP\\N.TXT"));
        usleep(3000);   // distinct access times
    }
    EXPECT_EQ("zip 0", readFile("C:\\Z0.ZIP\\N.TXT"));   // slot 0 used again; slot 1 is now the oldest
    usleep(3000);
    EXPECT_EQ("zip 5", readFile("C:\\Z5.ZIP\\N.TXT"));
    // Z0 to Z4 filled slots 0 to 4. Reading Z0 again made Z1 the least recently used, so Z5 took
    // slot 1 and slot 0 kept Z0.
    EXPECT_EQ(root.at("/mnt/sda1/Z5.ZIP"), td->zipDir(1).zipFilePath);
    EXPECT_EQ(root.at("/mnt/sda1/Z0.ZIP"), td->zipDir(0).zipFilePath);
    // The displaced ZIP file is unpacked again when asked for.
    EXPECT_EQ("zip 1", readFile("C:\\Z1.ZIP\\N.TXT"));
    EXPECT_EQ(2, countRuns("unzip -o " + root.at("/mnt/sda1/Z1.ZIP")));
}

TEST_F(TranslatedDiskZipTest, NestedZipFilesUnpackUpToThreeLevels)
{
    startMountThread();
    // L1.ZIP holds L2.ZIP holds L3.ZIP holds L4.ZIP holds DEEP.TXT.
    makeZip("/tmp/L4.ZIP", {{"DEEP.TXT", "level four"}});
    // The files are built from the inside out, because each cp needs the finished inner ZIP file.
    makeZip("/tmp/L3.ZIP", {{"THREE.TXT", "level three"}}, "cp " + shellQuote(root.at("/tmp/L4.ZIP")) + " . && ");
    makeZip("/tmp/L2.ZIP", {{"TWO.TXT", "level two"}}, "cp " + shellQuote(root.at("/tmp/L3.ZIP")) + " . && ");
    makeZip("/mnt/sda1/L1.ZIP", {}, "cp " + shellQuote(root.at("/tmp/L2.ZIP")) + " . && ");

    EXPECT_EQ("level two", readFile("C:\\L1.ZIP\\L2.ZIP\\TWO.TXT"));
    EXPECT_EQ("level three", readFile("C:\\L1.ZIP\\L2.ZIP\\L3.ZIP\\THREE.TXT"));

    // Both values start out wrong on purpose, so the checks below pass only if the call overwrites
    // them.
    bool waiting = true;
    int level = 0;
    std::string host = hostPathOf("C:\\L1.ZIP\\L2.ZIP\\TWO.TXT", waiting, level);
    EXPECT_FALSE(waiting);
    EXPECT_EQ(2, level);
    // Each level uses a slot of its own, taken in order of first use: L1.ZIP is in zipdir0, L2.ZIP
    // in zipdir1 and L3.ZIP in zipdir2.
    EXPECT_EQ(root.at("/tmp/zipdir1/TWO.TXT"), host);

    // The fourth ZIP file stays a plain file inside the third folder.
    host = hostPathOf("C:\\L1.ZIP\\L2.ZIP\\L3.ZIP\\L4.ZIP\\DEEP.TXT", waiting, level);
    EXPECT_FALSE(waiting);
    EXPECT_EQ(3, level);
    EXPECT_EQ(root.at("/tmp/zipdir2/L4.ZIP/DEEP.TXT"), host);
    EXPECT_EQ(0, countRuns("unzip -o " + root.at("/tmp/zipdir2/L4.ZIP")));
    // Searches in the third level list ZIP files as files.
    EXPECT_EQ(std::set<std::string>({"./", "../", "THREE.TXT", "L4.ZIP"}), names("C:\\L1.ZIP\\L2.ZIP\\L3.ZIP\\*.*"));
}

TEST_F(TranslatedDiskZipTest, LinksInsideAZipFileStayInsideItsFolder)
{
    startMountThread();
    root.writeFile("/secret/KEY.TXT", "secret");
    // OUT is an absolute link that leaves the unpacked folder, SAME.TXT a relative one that stays
    // in it. Only the second may be followed.
    makeZip("/mnt/sda1/LINKS.ZIP", {{"OK.TXT", "fine"}},
            "ln -s " + shellQuote(root.at("/secret")) + " OUT && ln -s OK.TXT SAME.TXT && ");
    EXPECT_EQ("fine", readFile("C:\\LINKS.ZIP\\OK.TXT"));
    EXPECT_EQ("fine", readFile("C:\\LINKS.ZIP\\SAME.TXT"));
    EXPECT_EQ(EACCDN, openWhenMounted("C:\\LINKS.ZIP\\OUT\\KEY.TXT"));
}

// A drive on another file system than the ZIP folders, as USB drives are on
// the device: a scratch folder on /dev/shm, where that is a tmpfs of its own.
TEST_F(TranslatedDiskZipTest, FileMovesOutOfAZipFolderOntoAnotherFileSystem)
{
    char scratch[] = "/dev/shm/qv_zip_XXXXXX";
    struct stat shm, ours;
    // A differing st_dev proves a second file system, where a plain rename() fails with EXDEV.
    // mkdtemp comes last, so the scratch folder is created only if the test will really run.
    if (stat("/dev/shm", &shm) != 0 || stat(root.path().c_str(), &ours) != 0 || shm.st_dev == ours.st_dev ||
        !mkdtemp(scratch)) {
        GTEST_SKIP() << "no second file system at hand";
    }
    // The core loop is already running, so the attach needs the lock. The result is kept and
    // checked later, after the mutex has been released.
    TranslatedDisk::mutexLock();
    bool attached = td->attachToHostPath(scratch, TRANSLATED_DRIVE_USB, "/dev/sdb1");   // D:
    TranslatedDisk::mutexUnlock();
    startMountThread();
    makeZip("/mnt/sda1/GAMES.ZIP", {{"README.TXT", "inside readme"}});
    EXPECT_TRUE(attached);
    EXPECT_EQ("inside readme", readFile("C:\\GAMES.ZIP\\README.TXT"));
    EXPECT_EQ(0, st.call(GEMDOS_Frename, {}, StDriver::block({}, "C:\\GAMES.ZIP\\README.TXT", "D:\\MOVED.TXT", true))
                     .status);
    EXPECT_EQ("inside readme", readFile("D:\\MOVED.TXT"));
    // The source must be gone as well, otherwise the file was copied and not moved.
    EXPECT_FALSE(root.exists("/tmp/zipdir0/README.TXT"));
    // This folder lies outside the scratch root, so the test removes it itself. The checks above
    // are all EXPECT, which lets a failing run reach this line too.
    runTool("rm -rf " + shellQuote(scratch));
}

// Runs the same setup with USE_ZIP_DIR off.
class TranslatedDiskZipOffTest : public TranslatedDiskZipTest {
protected:
    bool useZipDir() const override { return false; }
};

TEST_F(TranslatedDiskZipOffTest, ZipFilesStayPlainFilesWhenSwitchedOff)
{
    // The mount thread runs here too, so an unpack queued by mistake would be carried out and
    // could show up in the count at the end.
    startMountThread();
    makeZip("/mnt/sda1/GAMES.ZIP", {{"README.TXT", "inside"}});
    EXPECT_EQ(std::set<std::string>({"GAMES.ZIP"}), names("C:\\*.*"));
    uint8_t h = st.open("C:\\GAMES.ZIP");
    ASSERT_LT(h, TranslatedDisk::kFileSlots);
    EXPECT_EQ(0, st.close(h));
    // With the feature off, GAMES.ZIP is a file and not a folder, so a path through it finds
    // nothing. The open answers at once, without wait-for-mount.
    EXPECT_EQ(EFILNF, st.open("C:\\GAMES.ZIP\\README.TXT"));
    EXPECT_EQ(0, countRuns("unzip"));
}

}   // namespace
