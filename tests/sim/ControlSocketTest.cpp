#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "sim/ControlSocket.h"
#include "sim/CoreLoopRunner.h"
#include "sim/RuvoModel.h"
#include "sim/SimChips.h"
#include "tests/support/TempRoot.h"

namespace {

struct EchoModule : IAcsiModule {
    explicit EchoModule(AcsiDataTrans* d) : dt(d) {}
    void processCommand(uint8_t* cdb) override
    {
        dt->clear();
        if (cdb[4] == 2) {
            uint8_t in[3];
            dt->recvData(in, 3);
            dt->setStatus((uint8_t)(in[0] + in[1] + in[2]));
        } else {
            dt->addDataBfr("\x01\x02\x03", 3, false);
            dt->setStatus(0x07);
        }
        dt->sendDataAndStatus();
    }
    AcsiDataTrans* dt;
};

// One connection to the running simulator's socket.
struct Client {
    int fd = -1;
    explicit Client(const std::string& path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Client()
    {
        if (fd >= 0) close(fd);
    }
    std::string ask(const std::string& line)
    {
        std::string req = line + "\n";
        if (write(fd, req.data(), req.size()) != (ssize_t)req.size()) return "";
        std::string reply;
        char buf[65536];
        while (reply.empty() || reply.back() != '\n') {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) break;
            reply.append(buf, (size_t)n);
        }
        if (!reply.empty()) reply.pop_back();
        return reply;
    }
};

}  // namespace

TEST(ControlSocketTest, RequestsOverTheSocket)
{
    TempRoot root;
    CoreLoopRunner runner;
    EchoModule mod(runner.core().getDataTrans());
    runner.core().plugModule(MODULE_NET_ADAPTER, &mod);
    ASSERT_TRUE(runner.start());
    Client c(root.at("/tmp/qv_sim.sock"));
    ASSERT_GE(c.fd, 0);

    struct Case {
        std::string request;
        std::string reply;   // exact, or a prefix when it ends with '*'
    } cases[] = {
        {"st 205156040100", "ok status 07 xfer 00000030000003070000 in 010203"},
        {"st 2051560402000000000000000000 out 0a0b0c", "ok status 21 xfer 00000020000003ff0000 in "},
        {"st a05156040100", "ok status 02 xfer 00000030000000020000 in "},   // ID 5 is off
        {"st 20515604", "error command must be 6 to 14 bytes of hex"},
        {"st 205156040z00", "error command must be 6 to 14 bytes of hex"},
        {"st 205156040100 in 00", "error expected: out <hex>"},
        {"tilka-track 2 1", "error usage: tilka-track <side 0-1> <track 0-255>"},
        {"tilka-write 0 1 1 00", "error usage: tilka-write <side 0-1> <track 0-127> <sector> <hex of 512 bytes>"},
        {"tilka-write 0 1 1 " + std::string(1024, 'a'), "ok"},
        {"ruvo-fw xilinx=22 led=2", "ok"},
        {"ruvo-fw speed=9", "error bad word 'speed=9'"},
        {"last-fw tilka", "ok *"},
        {"last-fw floppy", "error usage: last-fw ruvo|tilka"},
        {"host", "ok [*"},
        {"host now", "error usage: host"},
        {"frobnicate", "error unknown request 'frobnicate'"},
    };
    for (const Case& k : cases) {
        std::string got = c.ask(k.request);
        if (!k.reply.empty() && k.reply.back() == '*') {
            EXPECT_EQ(got.substr(0, k.reply.size() - 1), k.reply.substr(0, k.reply.size() - 1)) << k.request;
        } else {
            EXPECT_EQ(got, k.reply) << k.request.substr(0, 40);
        }
    }
    RuvoModel::FwValues v = SimChips::get().ruvoFw();
    EXPECT_EQ(v.xilinx, 0x22);
    EXPECT_EQ(v.led, 2);

    std::string track = c.ask("tilka-track 0 5");
    EXPECT_EQ(track.size(), 3u + 2 * 13790);
    EXPECT_EQ(track.substr(0, 3), "ok ");
    EXPECT_EQ(c.ask("last-fw ruvo").size(), 3u + 24);

    std::string ev = c.ask("events");
    EXPECT_EQ(ev.substr(0, 30), "ok {\"findings\":[],\"pins\":[{\"pi");
    EXPECT_EQ(c.ask("events"), "ok {\"findings\":[],\"pins\":[]}") << "pins are the changes since the last call";
    runner.stop();
}

TEST(ControlSocketTest, QvSimRuvoGivesTheStartValues)
{
    struct Case {
        const char* env;
        uint8_t xilinx, led;
    } cases[] = {{"xilinx=22", 0x22, 0}, {"led=1 xilinx=2a", 0x2A, 1}, {"nonsense", 0x21, 0}, {"", 0x21, 0}};
    for (const Case& k : cases) {
        TempRoot root;
        setenv("QV_SIM_RUVO", k.env, 1);
        SimChips::get().start();
        RuvoModel::FwValues v = SimChips::get().ruvoFw();
        EXPECT_EQ(v.xilinx, k.xilinx) << k.env;
        EXPECT_EQ(v.led, k.led) << k.env;
        SimChips::get().stop();
    }
    unsetenv("QV_SIM_RUVO");
}
