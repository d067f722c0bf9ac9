/*
 * Tests the web config routes by sending raw HTTP requests to a running server and checking the
 * answers, the global log flags, the log file and the commands that reach the config stream. A
 * terminal request crosses one FIFO to a helper thread, which hands it to a ConfigStream and lets
 * that write the screen into a second FIFO for the web side to return. The helper thread and the
 * tests share that stream under one mutex. The FIFOs must exist before the thread starts, and the
 * web server and the thread must stop before the FIFOs close. Two tests leave out the FIFOs or the
 * thread on purpose to see the failure answer.
 */
#include <atomic>
#include <mutex>
#include <regex>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include "config/ConfigDefs.h"
#include "config/ConfigFifo.h"
#include "config/ConfigKeyCode.h"
#include "config/ConfigStream.h"
#include "core/AcsiDataTrans.h"
#include "core/CommandLineFlags.h"
#include "web/ConfigResource.h"
#include "web/StatusReportSource.h"
#include "tests/web/WebTestSupport.h"

using namespace webtest;

namespace {

// The application side of the web FIFO pair, served the way the periodic
// thread serves it: three request bytes become one config stream command.
class WebFifoServer {
public:
    // The thread starts in the constructor body, when the members that loop() uses are already
    // built.
    explicit WebFifoServer(ConfigStream& s) : stream(s) { thread = std::thread([this] { loop(); }); }
    ~WebFifoServer()
    {
        // The flag must be set before the join. An idle loop sees it within one 20 ms poll; a
        // command being handled is finished first.
        stop = true;
        thread.join();
    }
    // Returns a copy made under the lock, so a test can compare it while the thread still runs.
    std::vector<std::pair<int, int>> requests()
    {
        std::lock_guard<std::mutex> lock(logMutex);
        return log;
    }

private:
    void loop()
    {
        while (!stop) {
            struct pollfd p = {shared.fifoWeb[0], POLLIN, 0};
            // The timeout bounds how long a stop goes unnoticed. A poll error is treated like an
            // empty FIFO.
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            int waiting = 0;
            // A partial request stays in the FIFO until all three bytes are there, so a command is
            // not split over two reads.
            if (ioctl(shared.fifoWeb[0], FIONREAD, &waiting) < 0 || waiting < 3) {
                continue;
            }
            uint8_t req[3];
            if (read(shared.fifoWeb[0], req, 3) != 3) {
                continue;
            }
            {
                // Logged before the command is handled: once a web answer has come back, its
                // request is already in the log. The first byte is left out, so an entry is the
                // command and its argument.
                std::lock_guard<std::mutex> lock(logMutex);
                log.push_back({req[1], req[2]});
            }
            uint8_t cdb[6] = {0, 'Q', 'V', req[0], req[1], req[2]};
            // A test may draw on the same stream from its own thread, so both sides take this
            // mutex.
            pthread_mutex_lock(&shared.mtxConfigStreams);
            stream.handleConfigStream(cdb, shared.fifoWeb[1]);
            pthread_mutex_unlock(&shared.mtxConfigStreams);
        }
    }

    // Not owned. The fixture declares its stream before the server object, so the stream outlives
    // the thread.
    ConfigStream& stream;
    std::atomic<bool> stop{false};
    std::mutex logMutex;
    std::vector<std::pair<int, int>> log;
    std::thread thread;
};

// The tests take this row in an answer as the sign that the main menu was drawn.
const char* const kMainMenuRow = "[ ACSI IDs config  ]";

class ConfigResourceTest : public WebFixture {
protected:
    ConfigResourceTest()
    {
        // The flags are global and the tests change them, so they are put back for the tests that
        // follow.
        savedLevel = flags.logLevel;
        savedIkbd = flags.ikbdLogs;
    }
    ~ConfigResourceTest() override
    {
        // Order matters: the web server goes first because its requests wait on the FIFOs, then
        // the thread that reads them, and then the FIFOs are closed. Both resets do nothing if the
        // test started neither.
        server.reset();
        fifoServer.reset();
        closeConfigFifos();
        StatusReportSource::set(nullptr);
        flags.logLevel = savedLevel;
        flags.ikbdLogs = savedIkbd;
    }
    void serveFifos()
    {
        // Both steps come before the thread, which polls the FIFO as soon as it starts and may
        // pass a command to the stream.
        qv_conf_createFifoPairs();
        stream.setAcsiDataTrans(&trans);
        fifoServer.reset(new WebFifoServer(stream));
    }

    int savedLevel;
    bool savedIkbd;
    AcsiDataTrans trans;
    ConfigStream stream{CFG_STREAM_WEB};
    std::unique_ptr<WebFifoServer> fifoServer;
};

TEST_F(ConfigResourceTest, LogLevelFromTheWeb)
{
    startServer();
    struct Case {
        std::string body;
        std::string answer;
        int level;
        bool ikbdLogs;
    };
    // The order of the rows matters, as the flags carry over. After ll1 the unknown ll4 must leave
    // LOG_INFO in place. The empty body follows ll2, so its LOG_INFO is set by the request and not
    // left over from LOG_ERROR. The ll1 row also shows that a plain level switches ikbdLogs off
    // again.
    const Case cases[] = {
        {"loglevel=ll3", "HTTP/1.1 200 OK\r\n\r\n", LOG_DEBUG, false},
        {"loglevel=ll2", "HTTP/1.1 200 OK\r\n\r\n", LOG_ERROR, false},
        {"loglevel=ikbdlogs", "HTTP/1.1 200 OK\r\n\r\n", LOG_DEBUG, true},
        {"loglevel=ll1", "HTTP/1.1 200 OK\r\n\r\n", LOG_INFO, false},
        {"loglevel=ll4", "HTTP/1.1 400 unknown loglevel\r\n", LOG_INFO, false},
        {"other=1&loglevel=ll2", "HTTP/1.1 200 OK\r\n\r\n", LOG_ERROR, false},
        {"", "HTTP/1.1 200 OK\r\n\r\n", LOG_INFO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(c.answer, raw("POST", "/api/v1/config/loglevel", c.body, "application/x-www-form-urlencoded"));
        EXPECT_EQ(c.level, flags.logLevel.load());
        EXPECT_EQ(c.ikbdLogs, flags.ikbdLogs.load());
    }
    // Only POST changes it.
    EXPECT_EQ(0u, raw("GET", "/api/v1/config/loglevel").rfind("HTTP/1.1 404", 0));
    EXPECT_NE(std::string::npos, root.readFile("/var/log/qv.log").find("Log level changed from web to level 2"));
}

TEST_F(ConfigResourceTest, StatusReport)
{
    startServer();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache: no-cache\r\nContent-Length: ";
    // The device's own report: JSON that a real parser takes.
    std::string own = raw("GET", "/api/v1/config/status");
    // An rfind from position 0 that returns 0 is a prefix test. The length is computed from the
    // received body, so a wrong Content-Length fails here.
    EXPECT_EQ(0u, own.rfind(head + std::to_string(bodyOf(own).size()) + "\r\n\r\n", 0)) << own;
    root.writeFile("/report.json", bodyOf(own));
    EXPECT_EQ("ok\n", runPeer({"python3", "-c", "import json,sys; json.load(open(sys.argv[1])); print('ok')",
                               root.at("/report.json")}));
    // The JSON body is 10 bytes long, which is the length expected below. Asking for another form
    // would return the table text and fail.
    StatusReportSource::set([](int form) { return form == StatusReportSource::kFormJson ? "{\"hdd\":[]}" : "<table>"; });
    EXPECT_EQ(head + "10\r\n\r\n{\"hdd\":[]}", raw("GET", "/api/v1/config/status"));
}

TEST_F(ConfigResourceTest, TerminalShowsTheMainMenuOnEveryLoad)
{
    serveFifos();
    startServer();
    std::vector<std::string> answers = batch({
        {"GET", "/api/v1/config/terminal", "", ""},
        {"POST", "/api/v1/config/terminal", "{\"key\":" + std::to_string(KEY_DOWN) + "}", "application/json"},
        {"POST", "/api/v1/config/terminal", "{\"key\":" + std::to_string(KEY_ENTER) + "}", "application/json"},
        {"GET", "/api/v1/config/terminal", "", ""},
    });
    ASSERT_EQ(4u, answers.size());
    for (const std::string& a : answers) {
        std::string head = headOf(a);
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache: no-cache\r\nContent-Length: " +
                      std::to_string(bodyOf(a).size()) + "\r\n\r\n",
                  head);
        EXPECT_FALSE(bodyOf(a).empty());
        // A zero byte in the body would mean that binary stream data got into the text for the
        // page.
        EXPECT_EQ(std::string::npos, bodyOf(a).find('\0'));
    }
    // A full redraw: screen cleared, the main menu drawn.
    EXPECT_NE(std::string::npos, bodyOf(answers[0]).find("\033[2J"));
    EXPECT_NE(std::string::npos, bodyOf(answers[0]).find(kMainMenuRow));
    // DOWN and ENTER came in between, so equal bodies show that a GET returns to the main menu.
    // The next check shows that the keys did change the screen, without which this one would prove
    // little.
    EXPECT_EQ(bodyOf(answers[0]), bodyOf(answers[3]));
    EXPECT_NE(bodyOf(answers[0]), bodyOf(answers[2]));
    EXPECT_EQ(80, stream.getScreenColumns());
    // Each GET becomes two commands, resolution then refresh, and each key becomes one: 2 + 1 + 1
    // + 2 = 6 entries in this order.
    std::vector<std::pair<int, int>> expected = {{CFG_CMD_SET_RESOLUTION, 2}, {CFG_CMD_REFRESH, 0},
                                                 {CFG_CMD_KEYDOWN, KEY_DOWN},  {CFG_CMD_KEYDOWN, KEY_ENTER},
                                                 {CFG_CMD_SET_RESOLUTION, 2}, {CFG_CMD_REFRESH, 0}};
    EXPECT_EQ(expected, fifoServer->requests());
}

TEST_F(ConfigResourceTest, TerminalShowsTheMainMenuAlsoWhenAMessageBoxWasLeftOpen)
{
    serveFifos();
    startServer();
    // The server thread is already running and uses this stream under the same mutex.
    pthread_mutex_lock(&shared.mtxConfigStreams);
    stream.showMessageScreen("Warning", "left open by the page before");
    pthread_mutex_unlock(&shared.mtxConfigStreams);
    std::string answer = raw("GET", "/api/v1/config/terminal");
    EXPECT_NE(std::string::npos, answer.find(kMainMenuRow)) << answer;
    EXPECT_EQ(std::string::npos, answer.find("left open")) << answer;
    EXPECT_FALSE(stream.isShowingMessage());
    // Keys go to the main menu, not to the closed box's OK button.
    answer = raw("POST", "/api/v1/config/terminal", "{\"key\":" + std::to_string(KEY_DOWN) + "}", "application/json");
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200 OK\r\n", 0)) << answer;
    EXPECT_NE(std::string::npos, answer.find("[ Translated disks ]")) << answer;
}

TEST_F(ConfigResourceTest, TypedKeysAreNotLogged)
{
    // Set before the server starts, so that debug lines are written too; at a lower level the
    // checks below could pass on a log that never mentions the key.
    flags.logLevel = LOG_DEBUG;
    serveFifos();
    startServer();
    std::string answer = raw("POST", "/api/v1/config/terminal", "{\"key\":113}", "application/json");
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200 OK\r\n", 0)) << answer;
    std::string log = root.readFile("/var/log/qv.log");
    // Proves that the request did reach the log, so the two absence checks below mean something.
    EXPECT_NE(std::string::npos, log.find("json: a key arrived")) << log;
    // The log's time stamps are digit runs too: only 113 standing alone is the key.
    EXPECT_FALSE(std::regex_search(log, std::regex("(^|[^0-9])113([^0-9]|$)"))) << log;
    EXPECT_EQ(std::string::npos, log.find("\"key\"")) << log;
}

TEST_F(ConfigResourceTest, TerminalKeyErrors)
{
    serveFifos();
    startServer();
    struct Case {
        std::string body;
        std::string answer;
    };
    // The empty body is accepted but sends nothing. The last row has KEY_ENTER as its low byte:
    // cut to the one byte a FIFO request has for the key, it would press Enter, so the range must
    // be checked on the full number.
    const Case cases[] = {
        {"", "HTTP/1.1 200 OK\r\n\r\n"},
        {"{\"key\":", "HTTP/1.1 400 Bad Request - json malformed\r\n\r\n"},
        {"{\"code\":13}", "HTTP/1.1 400 Bad Request - key code missing\r\n\r\n"},
        {"{\"key\":0}", "HTTP/1.1 400 Bad Request - invalid key code\r\n\r\n"},
        {"{\"key\":\"a\"}", "HTTP/1.1 400 Bad Request - invalid key code\r\n\r\n"},
        {"{\"key\":" + std::to_string(256 + KEY_ENTER) + "}", "HTTP/1.1 400 Bad Request - invalid key code\r\n\r\n"},
    };
    std::vector<Request> requests;
    for (const Case& c : cases) {
        requests.push_back({"POST", "/api/v1/config/terminal", c.body, "application/json"});
    }
    std::vector<std::string> answers = batch(requests);
    ASSERT_EQ(requests.size(), answers.size());
    for (size_t i = 0; i < answers.size(); i++) {
        EXPECT_EQ(cases[i].answer, answers[i]) << cases[i].body;
    }
    // Neither the refused keys nor the empty body may put a command into the FIFO.
    EXPECT_TRUE(fifoServer->requests().empty());
}

TEST_F(ConfigResourceTest, TerminalWithoutTheAppSideFailsAndRecovers)
{
    startServer();
    // No FIFOs yet: the open fails and is tried again on the next request.
    EXPECT_EQ("HTTP/1.1 500 Server Error - could not send config command\r\n\r\n", raw("GET", "/api/v1/config/terminal"));
    // The failed send must not ask the program to quit, or the retry below would have no server to
    // talk to.
    EXPECT_EQ(0, quitRequested.load());
    serveFifos();
    std::string answer = raw("GET", "/api/v1/config/terminal");
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200 OK\r\n", 0)) << answer;
    EXPECT_NE(std::string::npos, answer.find(kMainMenuRow));
}

TEST_F(ConfigResourceTest, TerminalWithFifosButNoServerTimesOut)
{
    // The FIFOs open, but no thread reads or replies, so the request has to give up by itself
    // instead of hanging.
    qv_conf_createFifoPairs();   // nobody serves them
    startServer();
    EXPECT_EQ("HTTP/1.1 500 Server Error - could not send config command\r\n\r\n", raw("GET", "/api/v1/config/terminal"));
    // The program stays up: a web request is no terminal tool that quits.
    EXPECT_EQ(0, quitRequested.load());
    EXPECT_NE(std::string::npos, root.readFile("/var/log/qv.log").find("could not send config command"));
}

}   // namespace
