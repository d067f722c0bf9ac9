/*
 * Sends URLs from a simulated ST to the translated drive module and checks that a background
 * download thread fetches them from a loopback server, which records the requests that arrive. The
 * status the ST gets back says nothing about the fetch, so the tests look at the recorded requests
 * or search the log under the temporary root. The fixture starts the download thread before the
 * core loop and stops the two in reverse order. The last test runs the whole program instead and
 * checks that it ends while a request hangs.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/CommandLineFlags.h"
#include "core/Settings.h"
#include "drives/TranslatedDisk.h"
#include "services/Downloader.h"
#include "sim/CoreLoopRunner.h"
#include "sim/SimChips.h"
#include "sim/StClient.h"
#include "tests/services/HttpTestServer.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

namespace {

// The ST asks for a URL through the translated drive; the download thread fetches it.
class StHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        bypassProxiesForLoopback();
        flags.logLevel = LOG_DEBUG;
        root.mkdirs("/tmp/configdrive");
        Downloader::resetState();
        Downloader::initBackground();
        worker = std::thread([] { Downloader::run(); });

        runner.reset(new CoreLoopRunner());
        td = TranslatedDisk::createInstance(runner->core().getDataTrans(), nullptr, nullptr);
        runner->core().plugTranslatedDisk(td, TranslatedDisk::mutex(), [] {
            TranslatedDisk::getInstance()->raisePendingReload();
        });
        ASSERT_TRUE(runner->start());
    }
    void TearDown() override
    {
        // The core loop stops first, so it no longer uses the drive when that is deleted. The join
        // returns only once run() has ended, hence stopBackground before it and the cleanup after
        // it.
        runner->stop();
        TranslatedDisk::deleteInstance();
        Downloader::stopBackground();
        worker.join();
        Downloader::cleanupBeforeQuit();
        flags.logLevel = LOG_ERROR;
        std::vector<std::string> findings = SimChips::get().findings();
        // The streamed message is evaluated only when the expectation fails, so findings[0] is not
        // read from an empty vector.
        EXPECT_TRUE(findings.empty()) << findings[0];
    }

    StResult sendUrl(const std::string& url)
    {
        // The zero fill ends the URL for the receiver. The copy checks no length, so a URL may
        // have at most 511 characters.
        std::vector<uint8_t> block(512, 0);
        std::copy(url.begin(), url.end(), block.begin());
        return st.send(StClient::tagged(1, MODULE_TRANSLATED_DISK, ST_LOG_HTTP), block);
    }

    TempRoot root;
    HttpTestServer server;
    std::unique_ptr<CoreLoopRunner> runner;
    TranslatedDisk* td = nullptr;
    std::thread worker;
    StClient st;
};

}  // namespace

TEST_F(StHttp, RequestReachesTheServer)
{
    server.setAnswer("/st/hello?x=1", 200, "hi");
    StResult r = sendUrl(server.url("/st/hello?x=1"));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.status);
    ASSERT_TRUE(server.waitForRequests(1, 10000));
    EXPECT_EQ("GET", server.requests()[0].method);
    EXPECT_EQ("/st/hello?x=1", server.requests()[0].target);
}

TEST_F(StHttp, OnlyHttpUrlsAreFetched)
{
    // The file really exists, so the failed transfer in the log cannot be put down to a missing
    // path.
    root.writeFile("/tmp/secret.txt", "secret");
    StResult r = sendUrl("file://" + root.at("/tmp/secret.txt"));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.status);   // the ST learns nothing about the outcome
    // A later HTTP request shows the first one has been dealt with.
    sendUrl(server.url("/after"));
    ASSERT_TRUE(server.waitForRequests(1, 10000));
    EXPECT_EQ("/after", server.requests()[0].target);
    EXPECT_NE(std::string::npos, root.readFile("/var/log/qv.log").find("CURL curl_easy_perform failed"));
}

// A server that never answers holds the download thread only until the low-speed
// time-out: a later request still goes out.
TEST_F(StHttp, SilentServerDoesNotHoldTheQueue)
{
    SilentServer silent;
    ASSERT_NE(0, silent.port());
    server.setAnswer("/after", 200, "ok");
    ASSERT_EQ(0, sendUrl(silent.url("/silent")).status);
    ASSERT_EQ(0, sendUrl(server.url("/after")).status);
    // The 30 s must cover the silent server's time-out as well as the second fetch, hence more
    // than the 10 s used above.
    EXPECT_TRUE(server.waitForRequests(1, 30000));
    EXPECT_NE(std::string::npos, root.readFile("/var/log/qv.log").find("CURL curl_easy_perform failed"));
}

// The whole program stops while the ST's request waits on a silent server.
TEST(StHttpProgram, StopsWhileARequestHangs)
{
    bypassProxiesForLoopback();
    TempRoot root;
    root.mkdirs("/qv/app/configdrive");
    Settings s;
    // Stored before the program starts, for the same ID 1 that the tagged commands below address.
    s.setInt("ACSI_DEVTYPE_1", DEVTYPE_TRANSLATED);
    SilentServer silent;
    ASSERT_NE(0, silent.port());

    SimProgram sim(root, {"ll3"});
    ASSERT_TRUE(sim.connectWhenReady(StClient::tagged(1, MODULE_TRANSLATED_DISK, TRAN_CMD_IDENTIFY, {})));
    std::vector<uint8_t> block(512, 0);
    std::string url = silent.url("/silent");
    std::copy(url.begin(), url.end(), block.begin());
    ASSERT_EQ(0, sim.st(StClient::tagged(1, MODULE_TRANSLATED_DISK, ST_LOG_HTTP), block).status);
    // The request is on its way once the download thread logged it.
    bool sent = false;
    // At most 500 looks 10 ms apart, so the test gives up after about 5 s.
    for (int i = 0; i < 500 && !sent; i++) {
        sent = root.readFile("/var/log/qv.log").find("Downloader: downloading " + url) != std::string::npos;
        if (!sent) {
            usleep(10000);
        }
    }
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sim.quit()) << "the program ends within 10 s of SIGINT";
}
