// Module 5 as the assembled program serves it: quorvane-sim driven through its
// control socket.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/AcsiModule.h"
#include "core/Utils.h"
#include "floppy/FloppySetup.h"
#include "sim/StClient.h"
#include "tests/floppy/FloppyTestSupport.h"
#include "tests/support/TempRoot.h"

using namespace floppytest;

namespace {

std::string hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

Bytes unhex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back((uint8_t)std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

std::string request(const std::string& socketPath, const std::string& line)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socketPath.c_str());
    if (connect(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        close(fd);
        return "";
    }
    std::string text = line + "\n";
    std::string reply;
    if (write(fd, text.data(), text.size()) == (ssize_t)text.size()) {
        char buf[65536];
        ssize_t got;
        while ((got = read(fd, buf, sizeof(buf))) > 0) {
            reply.append(buf, (size_t)got);
            if (reply.back() == '\n') {
                break;
            }
        }
    }
    close(fd);
    return reply;
}

struct Answer {
    bool ok = false;
    int status = -1;
    Bytes in;
};

// "ok status SS xfer X in DATA"
Answer fdd(const std::string& sock, uint8_t function, uint8_t param = 0)
{
    Answer a;
    std::string reply =
        request(sock, "st " + hex(StClient::tagged(1, MODULE_FLOPPY_SETUP, function, {param, 0, 0}, false, true)));
    if (reply.rfind("ok status ", 0) != 0) {
        return a;
    }
    a.ok = true;
    a.status = std::stoi(reply.substr(10, 2), nullptr, 16);
    size_t in = reply.find(" in ");
    if (in != std::string::npos) {
        a.in = unhex(reply.substr(in + 4, reply.size() - in - 5));
    }
    return a;
}

std::string simProgram()
{
    char self[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path(self, n > 0 ? (size_t)n : 0);
    for (int up = 0; up < 3; up++) {   // build/tests/floppy/floppy_tests -> build/
        path = path.substr(0, path.rfind('/'));
    }
    return path + "/quorvane-sim";
}

}   // namespace

TEST(FloppySetupThroughProgram, ModuleFiveIsPluggedIn)
{
    TempRoot root;
    root.mkdirs("/qv/app/configdrive");
    root.mkdirs("/tmp");
    root.writeFile("/qv/app/imagelist.csv", "h\nhttp://127.0.0.1:9/img/One.st,0x1,First Game\n");
    std::string program = simProgram();
    ASSERT_TRUE(Utils::fileExists(program)) << program;
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(root.at("/tmp/program.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        setenv("QV_ROOT", root.path().c_str(), 1);
        setenv("SHELL", "/bin/true", 1);   // no interactive shell child in a test
        execl(program.c_str(), program.c_str(), (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string sock = root.at("/tmp/qv_sim.sock");

    Answer a;
    for (int i = 0; i < 500 && !a.ok; i++) {
        a = fdd(sock, FDD_CMD_IDENTIFY);
        if (!a.ok) {
            Utils::sleepMs(20);
        }
    }
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(0, a.status);
    ASSERT_EQ(32u, a.in.size());
    EXPECT_EQ("Quorvane floppy setup", std::string(a.in.begin(), a.in.begin() + 21));

    a = fdd(sock, FDD_CMD_NEW_EMPTYIMAGE, 2);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(737280u, readBytes(root.at("/tmp/newimg0.st")).size());
    a = fdd(sock, FDD_CMD_GETSILOCONTENT);
    ASSERT_EQ(512u, a.in.size());
    EXPECT_EQ("newimg0.st", std::string((const char*)a.in.data() + 2 * 160));

    EXPECT_EQ(0, fdd(sock, FDD_CMD_SEARCH_INIT).status);

    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string programOut = root.readFile("/tmp/program.out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << programOut;
    EXPECT_EQ(std::string::npos, programOut.find("Sanitizer")) << programOut;
}
