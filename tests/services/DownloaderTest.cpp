/*
 * Drives downloads against a loopback HTTP server and checks what lands in a temporary root
 * directory. A test queues a request, a background thread running Downloader::run() carries it
 * out, and the outcome comes back through an atomic status byte that the test polls. Tests of the
 * queue reports or of single helpers leave that thread unstarted. The quit flag, the log level and
 * the downloader's state belong to the whole process, so the fixture sets them up before a test
 * and puts them back after joining the thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <vector>

#include "core/CommandLineFlags.h"
#include "core/DownloadQueue.h"
#include "core/Utils.h"
#include "floppy/FloppyImage.h"
#include "floppy/FloppyImageFactory.h"
#include "services/Downloader.h"
#include "tests/services/HttpTestServer.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

namespace {

// Loopback only: no proxy from the environment may take the requests elsewhere.
class DownloadThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        bypassProxiesForLoopback();
        flags.logLevel = LOG_DEBUG;
        Downloader::resetState();
        Downloader::initBackground();
        root.mkdirs("/tmp/store");
    }
    void TearDown() override
    {
        // The worker has to be told to stop before it is joined, or the join could wait forever.
        // Tests that never started it have nothing to join.
        Downloader::stopBackground();
        if (worker.joinable()) {
            worker.join();
        }
        Downloader::cleanupBeforeQuit();
        // Cleared only after the join, so that a worker still running cannot miss the quit
        // request; left at 1 it would carry over into the next test.
        quitRequested = 0;
        flags.logLevel = LOG_ERROR;
    }
    void startThread() { worker = std::thread([] { Downloader::run(); }); }

    // Queues a download into /tmp/store and waits for its end through the mirror byte.
    uint8_t download(const std::string& target, uint32_t type, uint16_t checksum = 0)
    {
        if (!worker.joinable()) {
            startThread();
        }
        // Reset before queuing, otherwise the DONE or FAILED of an earlier download would end the
        // wait at once.
        mirror = 0xFF;
        DownloadRequest r;
        r.srcUrl = server.url(target);
        r.dstDir = root.at("/tmp/store");
        r.downloadType = type;
        r.checksum = checksum;
        r.statusMirror = &mirror;
        DownloadQueue::add(r);
        return waitForEnd();
    }
    uint8_t waitForEnd()
    {
        // Gives up after about 10 seconds (1000 rounds of 10 ms) and returns whatever state the
        // byte holds then, so a stuck download fails a comparison and does not hang the test.
        for (int i = 0; i < 1000; i++) {
            uint8_t s = mirror.load();
            if (s == DOWNLOAD_STATE_DONE || s == DOWNLOAD_STATE_FAILED) {
                return s;
            }
            Utils::sleepMs(10);
        }
        return mirror.load();
    }
    std::string log() const { return root.readFile("/var/log/qv.log"); }

    TempRoot root;
    HttpTestServer server;
    // Written by the worker and read by the test thread, hence atomic. TearDown joins the worker
    // before this member is destroyed, so a late status write still finds it.
    std::atomic<uint8_t> mirror{0xFF};
    std::thread worker;
};

// Builds the expected form encoding separately from the code under test: letters, digits and - . _
// ~ stay, other bytes become a percent sign and two upper-case hex digits, so '&' gives %26 and a
// newline %0A.
std::string percentEscaped(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += (char)c;
        } else {
            char hex[4];
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

// The checksum is a 16-bit sum of big-endian words, with an odd last byte taken as the high half
// of a word: 12 34 56 gives 0x1234 + 0x5600 = 0x6834. FF FF 00 02 sums to 0x10001, of which the
// low 16 bits remain.
TEST_F(DownloadThread, Checksums)
{
    struct Case {
        std::string bytes;
        uint16_t expected;
        bool good;
    } cases[] = {
        {"\x12\x34", 0x1234, true},
        {"\x12\x34\x56", 0x6834, true},
        {std::string("\xFF\xFF\x00\x02", 4), 0x0001, true},   // carry dropped
        {"", 0, true},                                          // 0: not checked
        {"", 1, false},
        {"\x12\x34", 0x1235, false},
        {"anything", 0, true},
    };
    for (const Case& c : cases) {
        root.writeFile("/tmp/sum.bin", c.bytes);
        EXPECT_EQ(c.good, Downloader::verifyChecksum(root.at("/tmp/sum.bin").c_str(), c.expected)) << c.expected;
    }
    EXPECT_FALSE(Downloader::verifyChecksum(root.at("/tmp/missing.bin").c_str(), 5));
}

TEST_F(DownloadThread, FileArrivesUnderItsNameOrNotAtAll)
{
    server.setAnswer("/lists/imagelist.csv", 200, std::string("\x12\x34", 2));
    EXPECT_EQ(DOWNLOAD_STATE_DONE, download("/lists/imagelist.csv", DOWNLOAD_TYPE_IMAGE_LIST, 0x1234));
    EXPECT_EQ(std::string("\x12\x34", 2), root.readFile("/tmp/store/imagelist.csv"));
    EXPECT_EQ(100, Downloader::progressOfCurrentDownload());
    EXPECT_EQ(0, Downloader::count(DOWNLOAD_TYPE_IMAGE_LIST));

    struct Case {
        const char* target;
        int status;
        uint16_t checksum;
    } failures[] = {
        {"/img/bad.st", 200, 0x1111},   // checksum
        {"/img/gone.st", 404, 0},       // HTTP error
        {"/img/", 200, 0},              // no file name
    };
    for (const Case& c : failures) {
        server.setAnswer(c.target, c.status, "data");
        EXPECT_EQ(DOWNLOAD_STATE_FAILED, download(c.target, DOWNLOAD_TYPE_FLOPPY_IMAGE, c.checksum)) << c.target;
    }
    // A failure must leave neither the final name nor the _dwnldng working name behind. Without a
    // file name the working name would be the bare suffix, so that is looked for too.
    EXPECT_FALSE(root.exists("/tmp/store/bad.st"));
    EXPECT_FALSE(root.exists("/tmp/store/bad.st_dwnldng"));
    EXPECT_FALSE(root.exists("/tmp/store/gone.st"));
    EXPECT_FALSE(root.exists("/tmp/store/gone.st_dwnldng"));
    EXPECT_FALSE(root.exists("/tmp/store/_dwnldng"));

    // A failed one is no longer counted, but status still lists it while its progress is below 100.
    server.setAnswer("/img/gone2.st", 500, "");
    EXPECT_EQ(DOWNLOAD_STATE_FAILED, download("/img/gone2.st", DOWNLOAD_TYPE_FLOPPY_IMAGE));
    EXPECT_EQ(0, Downloader::count(DOWNLOAD_TYPE_FLOPPY_IMAGE));
    std::string status;
    Downloader::status(status, DOWNLOAD_TYPE_FLOPPY_IMAGE);
    EXPECT_EQ("gone2.st               0 %\n", status);
}

TEST_F(DownloadThread, ZippedFloppyImageBecomesTheImage)
{
    RecordingHostSystem host(true);   // unzip really runs inside the root
    root.writeFile("/tmp/src/DISK.MSA", "msa image");
    root.writeFile("/tmp/src/README.TXT", "text");
    ASSERT_EQ(0, system(("cd '" + root.at("/tmp/src") + "' && zip -q ../game.zip DISK.MSA && zip -q ../text.zip README.TXT").c_str()));
    server.setAnswer("/img/game.zip", 200, root.readFile("/tmp/game.zip"));
    server.setAnswer("/img/text.zip", 200, root.readFile("/tmp/text.zip"));

    // The extracted member takes the archive's base name and a lower-case extension, so DISK.MSA
    // from game.zip becomes game.msa, and the archive is then removed.
    EXPECT_EQ(DOWNLOAD_STATE_DONE, download("/img/game.zip", DOWNLOAD_TYPE_FLOPPY_IMAGE));
    EXPECT_EQ("msa image", root.readFile("/tmp/store/game.msa"));
    EXPECT_FALSE(root.exists("/tmp/store/game.zip"));
    EXPECT_TRUE(host.ran("unzip -o " + root.at("/tmp/store/game.zip") + " -d " + root.at("/tmp/zipedfloppy")));

    // Nothing to take out: the ZIP stays and the download still counts as done.
    EXPECT_EQ(DOWNLOAD_STATE_DONE, download("/img/text.zip", DOWNLOAD_TYPE_FLOPPY_IMAGE));
    EXPECT_TRUE(root.exists("/tmp/store/text.zip"));

    // Only floppy images are unpacked.
    EXPECT_EQ(DOWNLOAD_STATE_DONE, download("/img/game.zip", DOWNLOAD_TYPE_IMAGE_LIST));
    EXPECT_TRUE(root.exists("/tmp/store/game.zip"));
}

// A link member (zip --symlinks) is never moved into the image store.
TEST_F(DownloadThread, ZippedLinkIsNotMovedIntoTheStore)
{
    RecordingHostSystem host(true);
    root.writeFile("/secret.txt", "host file");
    root.mkdirs("/tmp/src");
    ASSERT_EQ(0, symlink(root.at("/secret.txt").c_str(), root.at("/tmp/src/GAME.ST").c_str()));
    ASSERT_EQ(0, system(("cd '" + root.at("/tmp/src") + "' && zip -q --symlinks ../link.zip GAME.ST").c_str()));
    server.setAnswer("/img/link.zip", 200, root.readFile("/tmp/link.zip"));

    EXPECT_EQ(DOWNLOAD_STATE_DONE, download("/img/link.zip", DOWNLOAD_TYPE_FLOPPY_IMAGE));
    struct stat st;
    // lstat() looks at the name itself without following it, so even a link whose target is
    // missing would be noticed.
    EXPECT_NE(0, lstat(root.at("/tmp/store/link.st").c_str(), &st)) << "nothing was moved";
    EXPECT_TRUE(root.exists("/tmp/store/link.zip"));
    EXPECT_EQ("host file", root.readFile("/secret.txt"));
}

// The image loader and the download thread unpack into the same folder at the
// same time: each gets its own archive's image.
TEST_F(DownloadThread, ConcurrentUnpacksEachGetTheirOwnImage)
{
    RecordingHostSystem host(true);
    const size_t kSize = 737280;
    root.mkdirs("/tmp/src");
    root.writeFile("/tmp/src/LOADED.ST", std::string(kSize, 'L'));
    root.writeFile("/tmp/src/FETCHED.ST", std::string(kSize, 'F'));
    ASSERT_EQ(0, system(("cd '" + root.at("/tmp/src") +
                         "' && zip -q ../loaded.zip LOADED.ST && zip -q ../fetched.zip FETCHED.ST").c_str()));
    const int kRounds = 20;
    std::atomic<int> wrongLoads{0};
    std::thread loader([&] {
        for (int i = 0; i < kRounds; i++) {
            FloppyImage* image = FloppyImageFactory::getImage(root.at("/tmp/loaded.zip").c_str());
            if (!image || !image->isLoaded() || image->getImageData()[0] != 'L' ||
                image->getImageData()[kSize - 1] != 'L') {
                wrongLoads++;
            }
            delete image;
        }
    });
    int wrongMoves = 0;
    for (int i = 0; i < kRounds; i++) {
        std::string zip = root.at("/tmp/store/f" + std::to_string(i) + ".zip");
        // Each round needs its own copy because a successful unpack removes the archive, and a
        // fresh name keeps the image of an earlier round from passing for this one's.
        ASSERT_TRUE(Utils::copyFile(root.at("/tmp/fetched.zip"), zip));
        Downloader::handleZIPedFloppyImage(zip);
        if (root.readFile("/tmp/store/f" + std::to_string(i) + ".st") != std::string(kSize, 'F')) {
            wrongMoves++;
        }
    }
    loader.join();
    EXPECT_EQ(0, wrongLoads.load());
    EXPECT_EQ(0, wrongMoves);
}

TEST_F(DownloadThread, QuitAbortsARunningTransfer)
{
    server.setSlow("/img/huge.st");
    startThread();
    DownloadRequest r;
    r.srcUrl = server.url("/img/huge.st");
    r.dstDir = root.at("/tmp/store");
    r.downloadType = DOWNLOAD_TYPE_FLOPPY_IMAGE;
    r.statusMirror = &mirror;
    Downloader::add(r);
    // Waiting for 8192 bytes, eight chunks of the slow answer, makes sure that the quit comes in
    // the middle of a transfer and not before it began.
    for (int i = 0; i < 1000 && server.slowBytesSent() < 8192; i++) {
        Utils::sleepMs(10);
    }
    ASSERT_GE(server.slowBytesSent(), 8192u);
    EXPECT_EQ(DOWNLOAD_STATE_DOWNLOADING, mirror.load());
    EXPECT_EQ(1, Downloader::count(DOWNLOAD_TYPE_FLOPPY_IMAGE));

    quitRequested = 1;
    // At 1024 bytes every 10 ms the announced 100000000 bytes would take about 16 minutes, far
    // beyond the 10-second wait, so an end seen here comes from the quit flag.
    EXPECT_EQ(DOWNLOAD_STATE_FAILED, waitForEnd());
    EXPECT_FALSE(root.exists("/tmp/store/huge.st_dwnldng"));
    EXPECT_FALSE(root.exists("/tmp/store/huge.st"));
}

TEST_F(DownloadThread, QueueReports)
{
    // No thread: everything stays queued.
    std::vector<std::string> urls = {"http://127.0.0.1/img/a.st", "http://127.0.0.1/list.csv",
                                     "http://127.0.0.1/img/b\"c.msa"};
    std::vector<uint32_t> types = {DOWNLOAD_TYPE_FLOPPY_IMAGE, DOWNLOAD_TYPE_IMAGE_LIST, DOWNLOAD_TYPE_FLOPPY_IMAGE};
    for (size_t i = 0; i < urls.size(); i++) {
        DownloadRequest r;
        r.srcUrl = urls[i];
        r.downloadType = types[i];
        // Stale values on purpose: add() has to reset both in the caller's object.
        r.progress = 55;
        r.downloadStatus = DOWNLOAD_STATE_DONE;
        Downloader::add(r);
        EXPECT_EQ(0, r.progress);
        EXPECT_EQ(DOWNLOAD_STATE_QUEUED, r.downloadStatus);
    }
    EXPECT_EQ(2, Downloader::count(DOWNLOAD_TYPE_FLOPPY_IMAGE));
    // The type argument is a bit mask, so types can be counted together: two images plus one list
    // make three. The value 2 matches none of the queued types.
    EXPECT_EQ(3, Downloader::count(DOWNLOAD_TYPE_FLOPPY_IMAGE | DOWNLOAD_TYPE_IMAGE_LIST));
    EXPECT_EQ(0, Downloader::count(2));

    std::ostringstream json;
    json.setstate(std::ios::failbit);   // cleared first
    Downloader::statusJson(json, DOWNLOAD_TYPE_FLOPPY_IMAGE);
    EXPECT_EQ("{ \"fileName\": \"a.st\", \"progress\": 0},{ \"fileName\": \"b\\\"c.msa\", \"progress\": 0}", json.str());

    std::string status;
    Downloader::status(status, DOWNLOAD_TYPE_IMAGE_LIST);
    EXPECT_EQ("list.csv               0 %\n", status);

    // Names longer than 20 characters are cut to 17 plus three dots, while exactly 20 stay whole.
    // Unlike status(), formatStatus() adds no newline.
    struct Case {
        const char* url;
        int progress;
        const char* line;
    } lines[] = {
        {"http://x/a.st", 7, "a.st                   7 %"},
        {"http://x/exactly_twenty_chars", 100, "exactly_twenty_chars  100 %"},
        {"http://x/a_rather_long_image_name.msa", 42, "a_rather_long_ima...  42 %"},
    };
    for (const Case& c : lines) {
        DownloadRequest r;
        r.srcUrl = c.url;
        r.progress = c.progress;
        std::string line;
        Downloader::formatStatus(r, line);
        EXPECT_EQ(c.line, line);
    }
}

TEST_F(DownloadThread, ConfigUploadIsCutAndEscaped)
{
    std::string config;
    while (config.size() < 60000) {
        config += "Name: a&b=c\n";
    }
    root.writeFile("/tmp/qv_config.txt", config);
    server.setAnswer("/quorvane/sendconfig/sendconfig.php", 200, "thanks");
    startThread();
    DownloadRequest r;
    // For this type the fields swap roles: the source is a local file and the destination is the
    // URL it is posted to.
    r.srcUrl = root.at("/tmp/qv_config.txt");
    r.dstDir = server.url("/quorvane/sendconfig/sendconfig.php");
    r.downloadType = DOWNLOAD_TYPE_SEND_CONFIG;
    Downloader::add(r);
    ASSERT_TRUE(server.waitForRequests(1, 10000));
    HttpTestServer::Request got = server.requests()[0];
    EXPECT_EQ("POST", got.method);
    // The cut applies to the raw text before escaping: at 12 bytes a line, 51200 bytes are 4266
    // whole lines and 8 characters of the next, so the body ends in Name%3A%20a%26.
    EXPECT_EQ("action=sendconfig&config=" + percentEscaped(config.substr(0, 51200)), got.body);
}

TEST_F(DownloadThread, WithoutTheThreadARequestEndsFailed)
{
    Downloader::cleanupBeforeQuit();   // disconnects the core's hooks
    DownloadRequest r;
    r.srcUrl = server.url("/x.st");
    r.statusMirror = &mirror;
    DownloadQueue::add(r);
    // No wait is needed: with the hooks gone, add() itself marks the request as failed before it
    // returns.
    EXPECT_EQ(DOWNLOAD_STATE_FAILED, mirror.load());
    EXPECT_EQ(100, DownloadQueue::progressOfCurrentDownload());
    Downloader::initBackground();
}
