#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sstream>
#include <string>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/AcsiModule.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "hostsvc/MediaStreaming.h"
#include "hostsvc/NetAdapter.h"
#include "tests/hostsvc/NetTestSupport.h"
#include "sim/StClient.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/SimProgram.h"
#include "tests/support/TempRoot.h"

namespace {

using Reply = SimReply;

// quorvane-sim as its own process; module 6 commands through its control socket.
struct QuorvaneSim : SimProgram {
    explicit QuorvaneSim(const TempRoot& root) : SimProgram(root) {}
    // Answered once the core loop runs: an unknown function of module 6.
    bool connectWhenReady() { return SimProgram::connectWhenReady(StClient::tagged(1, MODULE_MEDIA_STREAMING, 0x7F, {0})); }
    Reply st(uint8_t function, uint8_t arg, const std::vector<uint8_t>& out = {})
    {
        return SimProgram::st(StClient::tagged(1, MODULE_MEDIA_STREAMING, function, {arg}), out);
    }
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

// A URL whose server accepts and never answers: the decoder stalls. Info and read
// give up after a short wait with their error status, later commands are served,
// and close and the stop end the decoder.
TEST(MediaStreamingProgram, StalledSourceNeverBlocksTheCoreLoop)
{
    bypassProxiesForLoopback();
    TempRoot root;
    root.mkdirs("/qv/app/configdrive");
    root.mkdirs("/usr/local/bin");
    ASSERT_EQ(0, symlink("/usr/bin/ffmpeg", root.at("/usr/local/bin/ffmpeg").c_str()));
    SilentServer silent;
    ASSERT_NE(0, silent.port());
    std::string url = silent.url("/radio.mp3");

    QuorvaneSim sim(root);
    ASSERT_TRUE(sim.connectWhenReady());
    std::vector<uint8_t> block(512, 0);
    std::copy(url.begin(), url.end(), block.begin());
    ASSERT_EQ(1, sim.st(MEDIA_CMD_OPEN_STREAM, 0, block).status);

    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    Reply r = sim.st(MEDIA_CMD_GET_STREAM_INFO, 1);
    ASSERT_TRUE(r.ok) << "info answered";
    EXPECT_EQ(MEDIA_STATUS_NO_INFO, r.status);
    r = sim.st(MEDIA_CMD_READ_STREAM, (2 << 5) | 1);
    ASSERT_TRUE(r.ok) << "read answered";
    EXPECT_EQ(MEDIA_STATUS_SHORT_READ, r.status);
    EXPECT_EQ(std::vector<uint8_t>(2048, 0), r.in);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(seconds, 8.0) << "two waits of about 2 s each";

    EXPECT_EQ(MEDIA_STATUS_BAD_FUNCTION, sim.st(0x7F, 0).status);
    EXPECT_EQ(MEDIA_STATUS_OK, sim.st(MEDIA_CMD_CLOSE_STREAM, 1).status);
    EXPECT_EQ(MEDIA_STATUS_BAD_HANDLE, sim.st(MEDIA_CMD_GET_STREAM_INFO, 1).status);
    // A second stalled stream is left open for the stop to end.
    EXPECT_EQ(1, sim.st(MEDIA_CMD_OPEN_STREAM, 0, block).status);
    EXPECT_TRUE(sim.quit());
}

// A started decoder holds no descriptor of the program: not the ST's TCP
// connection (whose peer must see the end when the ST closes it), not the
// console's pseudo-terminal, the input FIFOs or the web server's sockets.
TEST(MediaStreamingProgram, DecoderInheritsOnlyItsStandardDescriptors)
{
    TempRoot root;
    root.mkdirs("/qv/app/configdrive");
    root.writeFile("/qv/app/configdrive/SONG.WAV", "not decoded");
    // The decoder stands still once started, so the test can look at what it holds.
    std::string pidFile = root.at("/tmp/decoder.pid");
    root.writeFile("/usr/local/bin/ffmpeg", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 60\n");
    ASSERT_EQ(0, chmod(root.at("/usr/local/bin/ffmpeg").c_str(), 0755));
    Settings s;
    s.setChar("DRIVELETTER_CONFDRIVE", 'O');
    s.setInt("ACSI_DEVTYPE_1", DEVTYPE_TRANSLATED);

    QuorvaneSim sim(root);
    ASSERT_TRUE(sim.connectWhenReady());

    // The ST opens a TCP connection to the test first.
    int listener = nettest::boundSocket(SOCK_STREAM);
    std::vector<uint8_t> open(512, 0);
    Utils::storeDword(&open[0], nettest::kLoopback);
    Utils::storeWord(&open[4], nettest::portOf(listener));
    Utils::storeWord(&open[8], 2048);
    std::vector<uint8_t> tcpOpen = StClient::tagged(1, MODULE_NET_ADAPTER, NET_CMD_TCP_OPEN, std::vector<uint8_t>(7, 0));
    ASSERT_EQ(NET_HANDLE_BASE, sim.SimProgram::st(tcpOpen, open).status);
    ASSERT_TRUE(nettest::waitReadable(listener));
    int peer = accept(listener, nullptr, nullptr);
    ::close(listener);
    ASSERT_GE(peer, 0);

    std::vector<uint8_t> block(512, 0);
    memcpy(block.data(), "O:\\SONG.WAV", 11);
    ASSERT_EQ(1, sim.st(MEDIA_CMD_OPEN_STREAM, 0, block).status);

    // The decoder's pid, once it is the program it became.
    int pid = 0;
    for (int i = 0; i < 500 && pid == 0; i++) {
        int candidate = atoi(root.readFile("/tmp/decoder.pid").c_str());
        std::string comm;
        if (candidate > 0) {
            std::ifstream in("/proc/" + std::to_string(candidate) + "/comm");
            std::getline(in, comm);
        }
        if (comm == "sleep") {
            pid = candidate;
        } else {
            usleep(10000);
        }
    }
    ASSERT_GT(pid, 0) << "the decoder never started";
    // What it opens itself while it starts (sleep reads its locale files) goes again
    // within moments; an inherited descriptor stays.
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> held;
    for (int i = 0; i < 300; i++) {
        held.clear();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(fdDir, ec)) {
            int fd = std::stoi(e.path().filename().string());
            if (fd > 2) {
                held.push_back(std::to_string(fd) + " -> " + std::filesystem::read_symlink(e.path(), ec).string());
            }
        }
        if (held.empty()) {
            break;
        }
        usleep(10000);
    }
    EXPECT_EQ(std::vector<std::string>{}, held);

    // The ST closes its connection while the decoder runs: the peer sees the end.
    std::vector<uint8_t> close(512, 0);
    Utils::storeWord(&close[0], NET_HANDLE_BASE);
    std::vector<uint8_t> tcpClose = StClient::tagged(1, MODULE_NET_ADAPTER, NET_CMD_TCP_CLOSE, std::vector<uint8_t>(7, 0));
    EXPECT_EQ(NET_OK, sim.SimProgram::st(tcpClose, close).status);
    char c;
    EXPECT_TRUE(nettest::waitReadable(peer, 5000));
    EXPECT_EQ(0, recv(peer, &c, 1, MSG_DONTWAIT));
    ::close(peer);

    EXPECT_TRUE(sim.quit());
    EXPECT_NE(0, kill(pid, 0)) << "the stop leaves the decoder running";
}
