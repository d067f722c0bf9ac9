/*
 * Checks the web server from the outside: static files, a port already taken, stopping during a
 * request, and which API paths the router answers itself or leaves to the web root. The fixture
 * supplies the scratch root and the server, and requests go over real HTTP through curl, Python or
 * the raw and batch helpers. The port test builds its own WebServer instead, because its start has
 * to fail.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "config/ConfigFifo.h"
#include "core/Debug.h"
#include "core/SharedObjects.h"
#include "tests/web/WebTestSupport.h"

using namespace webtest;

namespace {

class WebServerTest : public WebFixture {};

TEST_F(WebServerTest, StaticFilesComeFromTheWebRoot)
{
    root.writeFile("/qv/app/webroot/index.html", "<html>home</html>\n");
    root.mkdirs("/qv/app/webroot/css");
    root.writeFile("/qv/app/webroot/css/site.css", "body{}\n");
    startServer();
    EXPECT_EQ("<html>home</html>\n", runPeer({"curl", "-s", "-m", "10", url("/index.html")}));
    EXPECT_EQ("body{}\n", runPeer({"curl", "-s", "-m", "10", url("/css/site.css")}));
    // The body goes to /dev/null, so curl's output is the status code alone.
    EXPECT_EQ("404", runPeer({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10", url("/missing.html")}));
    // Nothing above the web root is reachable.
    root.writeFile("/qv/app/secret.txt", "secret");
    // Asked with plain dots and with %2e, which decodes to a dot. Only the file's text must be
    // absent, so the kind of refusal is left open.
    EXPECT_EQ(std::string::npos, raw("GET", "/../secret.txt").find("secret"));
    EXPECT_EQ(std::string::npos, raw("GET", "/%2e%2e/secret.txt").find("secret"));
}

TEST_F(WebServerTest, PortInUseLeavesTheServerStoppedWithOneLogLine)
{
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(busy, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port, and getsockname below tells which one
    // it was.
    ASSERT_EQ(0, bind(busy, (sockaddr*)&addr, sizeof(addr)));
    ASSERT_EQ(0, listen(busy, 1));
    socklen_t len = sizeof(addr);
    getsockname(busy, (sockaddr*)&addr, &len);
    std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Names the occupied port, so the server's own bind has to fail; it must be set before
    // start().
    setenv("QV_WEB_PORTS", taken.c_str(), 1);

    WebServer web;
    web.addModule(new ApiModule(&keyboard, &mouse, &floppy));
    web.start();
    EXPECT_FALSE(web.isRunning());
    EXPECT_EQ(0, web.port());
    web.stop();   // nothing to stop
    close(busy);
    EXPECT_NE(std::string::npos, root.readFile("/var/log/qv.log").find("Webserver could not start."));
}

TEST_F(WebServerTest, NoRequestReachesTheRouterAfterStop)
{
    // A terminal request waits for the configuration tool, which never answers.
    qv_conf_createFifoPairs();
    // Closes the FIFOs when the test body is left, which is after stop() and join(), so the
    // request in progress does not lose them midway.
    struct FifosClosed {
        ~FifosClosed() { closeConfigFifos(); }
    } fifosClosed;
    startServer();
    std::string answer;
    // The request blocks until it is answered or cut off, so it needs its own thread while this
    // one calls stop(). answer may be read only after the join.
    std::thread slow([&] { answer = raw("GET", "/api/v1/config/terminal"); });
    // In progress once its first request lies in the tool's FIFO.
    int waiting = 0;
    // FIONREAD reports the bytes lying unread in the FIFO. 1000 polls of 10 ms give up after about
    // 10 s.
    for (int i = 0; i < 1000 && waiting < 3; i++) {
        ioctl(shared.fifoWeb[0], FIONREAD, &waiting);
        if (waiting < 3) {
            usleep(10000);
        }
    }
    EXPECT_GE(waiting, 3) << "the request never reached the tool's FIFO";
    server->stop();   // waits for the request in progress
    slow.join();
    EXPECT_FALSE(server->isRunning());
    // Either the connection closed without a reply or a 500 came back; a normal answer would be
    // wrong, since the tool never replied.
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 500", 0) == 0) << answer;
    // curl prints 000 when it received no HTTP answer at all.
    EXPECT_EQ("000", runPeer({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5", url("/api/v1/floppy")}));
    server->stop();   // twice: nothing
}

class ApiRoutingTest : public WebFixture {};

TEST_F(ApiRoutingTest, RoutesAndUnhandledRequests)
{
    // What the router does not handle is served from the web root.
    root.mkdirs("/qv/app/webroot/api/v1/download");
    root.mkdirs("/qv/app/webroot/api/v1/config");
    root.writeFile("/qv/app/webroot/api/v1/download/other", "file other\n");
    root.writeFile("/qv/app/webroot/api/v1/config/unknown", "file unknown\n");
    startServer();
    struct Case {
        Request request;
        std::string answer;   // exact; empty: only the prefix below
        std::string prefix;
    };
    // The order matters: answers 6 and 8 are picked by index below and belong to the two files
    // written above. The mousey row checks that a known name followed by more letters is not taken
    // for mouse.
    const Case cases[] = {
        {{"GET", "/api/v1/nothing", "", ""}, "HTTP/1.1 404 Not Found\r\n", ""},
        {{"GET", "/api/v1/mousey", "", ""}, "HTTP/1.1 404 Not Found\r\n", ""},
        {{"POST", "/api/v1/", "", ""}, "HTTP/1.1 404 Not Found\r\n", ""},
        {{"PUT", "/api/v1/mouse", "", ""}, "HTTP/1.1 405 Method Not Allowed PUT\r\n\r\n", ""},
        {{"PUT", "/api/v1/keyboard", "", ""}, "HTTP/1.1 405 Method Not Allowed PUT\r\n", ""},
        {{"PUT", "/api/v1/config/loglevel", "", ""}, "HTTP/1.1 405 Method Not Allowed PUT\r\n", ""},
        {{"GET", "/api/v1/download/other", "", ""}, "", "HTTP/1.1 200 OK"},
        {{"POST", "/api/v1/download/imagelist", "", ""}, "", "HTTP/1.1 404"},
        {{"GET", "/api/v1/config/unknown", "", ""}, "", "HTTP/1.1 200 OK"},
        {{"GET", "/api/v1/config", "", ""},
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache: no-cache\r\nContent-Length: 13\r\n\r\n"
         "{\"config\":[]}",
         ""},
        {{"GET", "/api/v1/config/", "", ""}, "", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"},
    };
    std::vector<Request> requests;
    for (const Case& c : cases) {
        requests.push_back(c.request);
    }
    std::vector<std::string> answers = batch(requests);
    // Has to stop the test on a mismatch, because the loop and the fixed indexes below rely on one
    // answer per case.
    ASSERT_EQ(requests.size(), answers.size());
    for (size_t i = 0; i < answers.size(); i++) {
        SCOPED_TRACE(cases[i].request.method + " " + cases[i].request.path);
        if (!cases[i].answer.empty()) {
            EXPECT_EQ(cases[i].answer, answers[i]);
        } else {
            // rfind with position 0 can match only at the start, so it gives 0 for a prefix and
            // npos otherwise.
            EXPECT_EQ(0u, answers[i].rfind(cases[i].prefix, 0)) << answers[i];
        }
    }
    // The status alone would not tell who answered; the text shows that the files were served.
    EXPECT_EQ("file other\n", bodyOf(answers[6]));
    EXPECT_EQ("file unknown\n", bodyOf(answers[8]));
}

// The router's 404 carries no Content-Length, so a client can find its end only by the close. The
// second request checks that the client still gets a full answer afterwards.
TEST_F(ApiRoutingTest, AnswersWithoutLengthEndTheConnection)
{
    startServer();
    // http.client reads such an answer up to the close and reconnects for the next one.
    EXPECT_EQ("404 Not Found \n200 OK {\"config\":[]}\n",
              runPeer({"python3", peerScript(), "keepalive", std::to_string(port), "/api/v1/nothing", "/api/v1/config"}));
}

}   // namespace
