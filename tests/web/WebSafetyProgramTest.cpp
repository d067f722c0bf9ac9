// The web side of the assembled program as someone on the network meets it.
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "config/ConfigDefs.h"
#include "core/AcsiModule.h"
#include "core/Utils.h"
#include "sim/StClient.h"
#include "tests/support/ListeningPort.h"
#include "tests/support/SimProgram.h"
#include "tests/web/WebTestSupport.h"

using namespace webtest;

namespace {

class WebSafetyProgram : public ::testing::Test {
protected:
    WebSafetyProgram()
    {
        root.mkdirs("/qv/app/configdrive");
        root.mkdirs("/qv/app/webroot");
        root.writeFile("/qv/app/webroot/index.html", "device page\n");
    }
    ~WebSafetyProgram() override
    {
        if (sim) {
            EXPECT_TRUE(sim->quit());
            std::string out = root.readFile("/tmp/program.out");
            EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
        }
        unsetenv("QV_WEB_PORTS");
    }
    // The program with its web server on a loopback port, once the floppy slots answer.
    void start(const std::vector<std::string>& args = {})
    {
        setenv("QV_WEB_PORTS", "127.0.0.1:0", 1);   // the kernel picks a port no one holds
        root.mkdirs("/tmp");
        sim.reset(new SimProgram(root, args, root.at("/tmp/program.out")));
        ASSERT_TRUE(sim->started());
        port = waitForLoopbackListeningPort(sim->processId(), 20000);
        ASSERT_GT(port, 0) << "the program never listened on loopback: " << root.readFile("/tmp/program.out");
        std::string code;
        for (int i = 0; i < 300 && code != "200"; i++) {
            code = status("PUT", "/api/v1/floppy/3");
            if (code != "200") {
                Utils::sleepMs(50);
            }
        }
        ASSERT_EQ("200", code) << root.readFile("/tmp/program.out");
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // curl with the given extra arguments; what it wrote on stdout.
    std::string curl(const std::string& path, std::vector<std::string> args = {})
    {
        std::vector<std::string> argv = {"curl", "-s", "-m", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(url(path));
        return runPeer(argv);
    }
    std::string status(const std::string& method, const std::string& path, std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"-o", "/dev/null", "-w", "%{http_code}", "-X", method});
        return curl(path, args);
    }

    TempRoot root;
    std::unique_ptr<SimProgram> sim;
    int port = 0;
};

TEST_F(WebSafetyProgram, TypedKeysStayOutOfTheServedLog)
{
    start({"ll3"});
    ASSERT_TRUE(sim->connect());
    // The ST's own config tool, the web terminal and the remote keyboard each get a key.
    SimReply st;
    for (int i = 0; i < 100 && !st.ok; i++) {
        st = sim->st(StClient::tagged(1, MODULE_CONFIG_STREAM, CFG_CMD_KEYDOWN, {0x5a}));
    }
    EXPECT_TRUE(st.ok);
    const std::vector<std::string> json = {"-H", "Content-Type: application/json", "--data"};
    std::vector<std::string> args = json;
    args.push_back("{\"key\":122}");
    EXPECT_NE(std::string::npos, curl("/api/v1/config/terminal", args).find("Quorvane config tool"));
    args = json;
    args.push_back("{\"code\":30,\"state\":\"down\"}");
    EXPECT_EQ("200", status("POST", "/api/v1/keyboard", args));

    std::string log = curl("/app/debug/getlog");
    EXPECT_NE(std::string::npos, log.find("handleAcsiCommand: 20 51 56 01 01 --")) << log;
    EXPECT_NE(std::string::npos, log.find("confStream - through FIFO: 01 01 -- (ires = 3)")) << log;
    EXPECT_NE(std::string::npos, log.find("json: a key arrived")) << log;
    EXPECT_NE(std::string::npos, log.find("json: a key event arrived")) << log;
    for (const char* leak : {"01 01 5a", "01 01 7a", "\"key\"", "\"code\""}) {
        EXPECT_EQ(std::string::npos, log.find(leak)) << leak;
    }
}

// A refused request's path is logged; the line break it carries must not start a
// line that reads as an entry of its own in the served log.
TEST_F(WebSafetyProgram, ARequestCannotWriteALineOfItsOwnIntoTheLog)
{
    start({"ll3"});
    EXPECT_EQ("403", status("GET", "/api/v1/x%0a00000000%2000000000%20FORGED%0d%1b%5b2J",
                            {"-H", "Origin: http://elsewhere.example"}));
    std::string log = curl("/app/debug/getlog");
    size_t forged = log.find("FORGED");
    ASSERT_NE(std::string::npos, forged) << "the refusal names the path: " << log.substr(0, 2000);
    size_t lineStart = log.rfind('\n', forged);
    ASSERT_NE(std::string::npos, lineStart);
    EXPECT_EQ('\t', log[lineStart + 1]) << "the path's line break starts a continuation, not an entry";
    EXPECT_EQ(std::string::npos, log.find('\r'));
    EXPECT_EQ(std::string::npos, log.find('\x1b'));
}

TEST_F(WebSafetyProgram, OnlyFilesInsideTheWebRootAreServed)
{
    root.writeFile("/secret/key.txt", "SECRET");
    root.writeFile("/qv/app/webroot/pages/inner.html", "inner page\n");
    root.mkdirs("/qv/app/webroot/sub");
    struct Link {
        const char* at;       // inside the web root
        std::string target;
    };
    const Link links[] = {
        {"/qv/app/webroot/key.txt", root.at("/secret/key.txt")},
        {"/qv/app/webroot/up.txt", "../../../secret/key.txt"},
        {"/qv/app/webroot/outdir", root.at("/secret")},
        {"/qv/app/webroot/sub/index.html", root.at("/secret/key.txt")},
        {"/qv/app/webroot/zipped.txt.gz", root.at("/secret/key.txt")},
        {"/qv/app/webroot/same.html", "pages/inner.html"},   // a link that stays inside is fine
    };
    for (const Link& l : links) {
        ASSERT_EQ(0, symlink(l.target.c_str(), root.at(l.at).c_str())) << l.at;
    }
    // Pages that would run a program or pull in another file are plain files here.
    const std::string script = "#!/bin/sh\necho Content-Type: text/plain\necho\necho RAN\n";
    root.writeFile("/qv/app/webroot/run.cgi", script);
    ASSERT_EQ(0, chmod(root.at("/qv/app/webroot/run.cgi").c_str(), 0755));
    root.writeFile("/qv/app/webroot/pull.shtml", "<!--#include abspath=\"" + root.at("/secret/key.txt") + "\" -->");
    start();

    struct Case {
        const char* path;
        std::string code;
    };
    const Case cases[] = {
        {"/key.txt", "404"}, {"/up.txt", "404"}, {"/outdir/key.txt", "404"}, {"/outdir/", "404"}, {"/outdir", "404"},
        {"/sub/", "404"},    {"/%6bey.txt", "404"}, {"/pages/../key.txt", "404"}, {"/zipped.txt", "404"},
        {"/index.html", "200"}, {"/same.html", "200"}, {"/pages/inner.html", "200"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, status("GET", c.path, {"--path-as-is", "--compressed"})) << c.path;
        EXPECT_EQ(std::string::npos, curl(c.path, {"--path-as-is", "--compressed"}).find("SECRET")) << c.path;
    }
    EXPECT_EQ("inner page\n", curl("/same.html"));
    EXPECT_EQ(std::string::npos, curl("/run.cgi").find("\nRAN")) << "the script ran";
    EXPECT_EQ(script, curl("/run.cgi")) << "the script ran";   // its output is RAN alone
    EXPECT_EQ(std::string::npos, curl("/pull.shtml").find("SECRET"));
    // The routes of the program are not files and still answer.
    EXPECT_EQ("200", status("GET", "/api/v1/floppy"));
}

TEST_F(WebSafetyProgram, IdleConnectionsDoNotShutOthersOut)
{
    start();
    // 200 connections that send half a request and stay idle, then someone who wants the page.
    std::string out = runPeer({"python3", peerScript(), "idle", std::to_string(port), "200", "/index.html"});
    int code = 0;
    double seconds = 99;
    ASSERT_EQ(2, sscanf(out.c_str(), "%d %lf", &code, &seconds)) << out;
    EXPECT_EQ(200, code) << out;
    EXPECT_LT(seconds, 3.0) << out;
    EXPECT_EQ("device page\n", curl("/index.html"));
}

}   // namespace
