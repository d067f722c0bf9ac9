#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/AcsiModule.h"
#include "core/Settings.h"
#include "hostsvc/MediaStreaming.h"
#include "sim/StClient.h"
#include "tests/support/TempRoot.h"

namespace {

std::string toHex(const std::vector<uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

struct Reply {
    bool ok = false;
    uint8_t status = 0;
    std::vector<uint8_t> in;
};

// quorvane-sim as its own process, the ST side sent through its control socket.
class QuorvaneSim {
public:
    explicit QuorvaneSim(const TempRoot& root) : socketPath(root.at("/tmp/qv_sim.sock"))
    {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        self[n > 0 ? n : 0] = 0;
        std::string program = std::string(dirname(self)) + "/../../quorvane-sim";
        if (access(program.c_str(), X_OK) != 0) {
            ADD_FAILURE() << "quorvane-sim not built next to the tests: " << program;
            return;
        }
        pid = fork();
        if (pid == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            setenv("SHELL", "/bin/true", 1);
            execl(program.c_str(), program.c_str(), (char*)nullptr);
            _exit(127);
        }
    }

    ~QuorvaneSim()
    {
        if (fd >= 0) {
            ::close(fd);
        }
        if (pid > 0) {
            kill(pid, SIGINT);
            for (int i = 0; i < 100; i++) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    return;
                }
                usleep(50000);
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Ends the program the way SIGINT does; true when it left by itself.
    bool quit()
    {
        if (pid <= 0) {
            return false;
        }
        kill(pid, SIGINT);
        for (int i = 0; i < 200; i++) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            usleep(50000);
        }
        return false;
    }

    bool connectWhenReady()
    {
        for (int i = 0; i < 200 && pid > 0; i++) {
            fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
            if (::connect(fd, (struct sockaddr*)&addr, sizeof(addr)) == 0) {
                // Answered once the core loop runs: an unknown function of module 6.
                for (int k = 0; k < 100; k++) {
                    if (st(0x7F, 0).ok) {
                        return true;
                    }
                    usleep(50000);
                }
                return false;
            }
            ::close(fd);
            fd = -1;
            usleep(50000);
        }
        return false;
    }

    Reply st(uint8_t function, uint8_t arg, const std::vector<uint8_t>& out = {})
    {
        std::string line = "st " + toHex(StClient::tagged(1, MODULE_MEDIA_STREAMING, function, {arg}));
        if (!out.empty()) {
            line += " out " + toHex(out);
        }
        line += "\n";
        Reply r;
        if (::write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
            return r;
        }
        std::string text;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') {
            text += c;
        }
        std::istringstream reply(text);
        std::string word, hex;
        reply >> word;
        if (word != "ok") {
            return r;
        }
        r.ok = true;
        while (reply >> word) {
            if (word == "status" && reply >> hex) {
                r.status = (uint8_t)std::stoi(hex, nullptr, 16);
            }
            if (word == "in" && reply >> hex) {
                r.in = fromHex(hex);
            }
        }
        return r;
    }

private:
    std::string socketPath;
    pid_t pid = -1;
    int fd = -1;
};

}   // namespace

// The whole program: main plugs module 6 in and ends its decoders at the stop.
TEST(MediaStreamingProgram, PlaysAFileFromTheConfigDriveAndStopsCleanly)
{
    TempRoot root;
    root.mkdirs("/qv/app/configdrive");
    root.mkdirs("/usr/local/bin");
    ASSERT_EQ(0, symlink("/usr/bin/ffmpeg", root.at("/usr/local/bin/ffmpeg").c_str()));
    std::string song = root.at("/qv/app/configdrive/SONG.WAV");
    ASSERT_EQ(0, system(("/usr/bin/ffmpeg -v 0 -y -f lavfi -i sine=frequency=300:duration=0.5 -ar 8000 " + song)
                            .c_str()));
    Settings s;
    s.setChar("DRIVELETTER_FIRST", 'C');
    s.setChar("DRIVELETTER_SHARED", 'P');
    s.setChar("DRIVELETTER_CONFDRIVE", 'O');
    s.setInt("ACSI_DEVTYPE_1", DEVTYPE_TRANSLATED);

    QuorvaneSim sim(root);
    ASSERT_TRUE(sim.connectWhenReady());
    EXPECT_EQ(MEDIA_STATUS_BAD_FUNCTION, sim.st(0x7F, 0).status);

    std::vector<uint8_t> block(512, 0);
    memcpy(block.data(), "O:\\SONG.WAV", 11);
    Reply r = sim.st(MEDIA_CMD_OPEN_STREAM, 0, block);
    ASSERT_EQ(1, r.status);
    r = sim.st(MEDIA_CMD_GET_STREAM_INFO, 1);
    ASSERT_EQ(MEDIA_STATUS_OK, r.status);
    ASSERT_EQ(512u, r.in.size());
    EXPECT_EQ(0, memcmp(r.in.data(), ".snd", 4));
    // 0.5 s at 50066 Hz in 16 KB blocks; the source is mono and stays so.
    size_t samples = 0;
    for (int i = 0; i < 10; i++) {
        r = sim.st(MEDIA_CMD_READ_STREAM, (5 << 5) | 1);
        ASSERT_EQ(16384u, r.in.size());
        if (r.status == MEDIA_STATUS_SHORT_READ) {
            size_t end = r.in.size();
            while (end > 0 && r.in[end - 1] == 0) {
                end--;
            }
            samples += end;
            break;
        }
        samples += r.in.size();
    }
    EXPECT_NEAR(25033.0, (double)samples, 64.0);
    // A second stream is left open: the stop must end its decoder.
    EXPECT_EQ(2, sim.st(MEDIA_CMD_OPEN_STREAM, 0, block).status);
    EXPECT_TRUE(sim.quit());
}
