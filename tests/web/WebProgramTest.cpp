// The REST API as the assembled program serves it.
#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Utils.h"
#include "tests/support/ListeningPort.h"
#include "tests/support/ProgramCommand.h"
#include "tests/web/WebTestSupport.h"

using namespace webtest;

namespace {

// Runs the built simulator as a child process in its own root and uses it as a client would. The
// steps build on each other: the upload fills slot 0, the PUT selects it, and the slot list then
// has to show both.
TEST(WebThroughProgram, FloppySlotsAndLogLevel)
{
    TempRoot root;
    root.mkdirs("/qv/app/configdrive");
    root.mkdirs("/qv/app/webroot");
    root.writeFile("/qv/app/webroot/index.html", "device page\n");
    root.writeFile("/data/disk.st", std::string(737280, 'd'));
    std::string program = builtProgram("quorvane-sim");
    ASSERT_TRUE(Utils::fileExists(program)) << program;
    pid_t pid = fork();
    if (pid == 0) {
        // Both output streams go to one file, which serves as the failure message and is searched
        // for sanitizer reports at the end.
        int out = open(root.at("/tmp/program.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        setenv("QV_WEB_PORTS", "127.0.0.1:0", 1);   // the kernel picks a port no one holds
        setenv("SHELL", "/bin/true", 1);   // no interactive shell child in a test
        execProgram(program);
        // Reached only if execProgram() returns. _exit() keeps the forked copy of the test process
        // from running exit handlers or flushing inherited buffers.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Port 0 leaves the choice to the kernel, so the real number has to be learned from the
    // child's listening socket.
    int port = waitForLoopbackListeningPort(pid, 20000);
    // FAIL() leaves the test at once, so the child is killed and reaped first; otherwise it would
    // keep running.
    if (port == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "the program never listened on loopback: " << root.readFile("/tmp/program.out");
    }
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    // The floppy service takes requests once the core has set up the slots.
    std::string put;
    for (int i = 0; i < 300; i++) {
        // Selecting slot 3 leaves no slot active, so repeating this probe does not disturb the
        // later checks. curl prints only the status code, or 000 when it got no answer.
        put = runPeer({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5", "-X", "PUT", base + "/api/v1/floppy/3"});
        if (put == "200") {
            break;
        }
        // Until the modules have added their handlers the server itself answers
        // a PUT (401: no upload rights); until the core is up the floppy service refuses (500).
        EXPECT_TRUE(put == "000" || put == "401" || put == "500") << put;
        Utils::sleepMs(50);
    }
    ASSERT_EQ("200", put);
    // Compares just the beginning, which leaves the active slot and the encoder state open at this
    // point.
    EXPECT_EQ(0u, runPeer({"curl", "-s", "-m", "5", base + "/api/v1/floppy"}).rfind("{\"slots\":[\"\",\"\",\"\"],", 0));
    EXPECT_EQ("device page\n", runPeer({"curl", "-s", "-m", "5", base + "/index.html"}));

    std::string upload =
        runPeer({"curl", "-sS", "-m", "20", "-F", "file=@" + root.at("/data/disk.st"), base + "/api/v1/floppy/0"});
    EXPECT_EQ("<html><body>\nSlot 0\nFile 1 " + root.at("/tmp/qv_uploads/disk.st") + "\n</body></html>\n", upload);
    EXPECT_EQ("", runPeer({"curl", "-s", "-m", "5", "-X", "PUT", base + "/api/v1/floppy/0"}));
    // The encoder thread needs a moment for the new image.
    std::string slots;
    // If the encoder never becomes ready, the loop runs out and the comparison below shows the
    // last answer received.
    for (int i = 0; i < 100; i++) {
        slots = runPeer({"curl", "-s", "-m", "5", base + "/api/v1/floppy"});
        if (slots.find("\"encoding_ready\":true") != std::string::npos) {
            break;
        }
        Utils::sleepMs(50);
    }
    EXPECT_EQ("{\"slots\":[\"disk.st\",\"\",\"\"],\"active\":0,\"encoding_ready\":true}", slots);
    EXPECT_EQ("200", runPeer({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5", "--data",
                              "loglevel=ll1", base + "/api/v1/config/loglevel"}));

    kill(pid, SIGINT);
    int status = 0;
    // The output and the log are read only after the child has ended, when nothing more can be
    // added to them.
    waitpid(pid, &status, 0);
    std::string programOut = root.readFile("/tmp/program.out");
    // A death by signal fails the first condition and an error code the second.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << programOut;
    EXPECT_EQ(std::string::npos, programOut.find("Sanitizer")) << programOut;
    EXPECT_NE(std::string::npos, root.readFile("/var/log/qv.log").find("Log level changed from web to level 1"));
    // Stopped with the program.
    EXPECT_EQ("000", runPeer({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5", base + "/api/v1/floppy"}));
}

}   // namespace

namespace {

// A web server that cannot get its port must not take the program down: the core still has to run,
// stop cleanly and leave a note in the log.
TEST(WebThroughProgram, TakenPortLeavesTheProgramRunningWithoutWeb)
{
    TempRoot root;
    root.mkdirs("/qv/app/configdrive");
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so bind() picks a free one and getsockname() below writes it
    // back, in network byte order.
    ASSERT_EQ(0, bind(busy, (sockaddr*)&addr, sizeof(addr)));
    ASSERT_EQ(0, listen(busy, 1));
    socklen_t len = sizeof(addr);
    getsockname(busy, (sockaddr*)&addr, &len);
    std::string program = builtProgram("quorvane-sim");
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(root.at("/tmp/program.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        setenv("QV_WEB_PORTS", ("127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str(), 1);
        setenv("SHELL", "/bin/true", 1);
        execProgram(program);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The core loop runs: the chips are reported live on the console.
    bool live = false;
    // With no web server to ask, the console output tells when the core runs. The whole file is
    // read again in each round, for about 15 seconds at most.
    for (int i = 0; i < 300 && !live; i++) {
        live = root.readFile("/tmp/program.out").find("Ruvo: LIVE, Tilka: LIVE") != std::string::npos;
        if (!live) {
            Utils::sleepMs(50);
        }
    }
    // Not an ASSERT, so that the child is still stopped and reaped when the line never appeared.
    EXPECT_TRUE(live);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // Released only after the program has ended, so the port stays taken for its entire run.
    close(busy);
    std::string programOut = root.readFile("/tmp/program.out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << programOut;
    EXPECT_EQ(std::string::npos, programOut.find("Sanitizer")) << programOut;
    EXPECT_NE(std::string::npos, root.readFile("/var/log/qv.log").find("Webserver could not start."));
}

}   // namespace
