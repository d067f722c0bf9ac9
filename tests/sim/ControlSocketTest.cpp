/*
 * Drives the simulator through its text requests and checks the replies, most of them over a real
 * socket to a running core. An st request carries a command in hex, goes through the core to a
 * plugged module or SCSI target, and comes back as status, transfer trace and data. Other requests
 * change or read the simulated chips and the display. SimChips, the front panel and
 * frontDisplayShown are shared by the whole process, so some tests set or reset them first.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "core/AcsiDataTrans.h"
#include "core/AcsiModule.h"
#include "core/CCoreThread.h"
#include "core/FrontDisplayShown.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "drives/Scsi.h"
#include "drives/ScsiDefs.h"
#include "sim/ControlSocket.h"
#include "sim/ControlSocketClient.h"
#include "sim/CoreLoopRunner.h"
#include "sim/RuvoModel.h"
#include "sim/SimChips.h"
#include "sim/SimFrontPanel.h"
#include "tests/support/TempRoot.h"

namespace {

// A module with predictable answers for both directions. Byte 4 of the command picks one: 2 takes
// three bytes and returns their sum as status, so 0a 0b 0c gives 0x21; other values send 01 02 03
// with status 07.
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

std::string hex(const std::vector<uint8_t>& bytes)
{
    return Utils::toHex(bytes.data(), bytes.size());
}

std::vector<uint8_t> rw10(uint8_t op, uint16_t count)
{
    // The top three bits of the first byte are the ID, and 0x1F in the low five marks the longer
    // command that follows. The count is big-endian: 32767 becomes 7F FF. Four zeros at the end
    // bring the command to 14 bytes, the most an st request accepts.
    return {0x1F, op, 0, 0, 0, 0, 0, 0, (uint8_t)(count >> 8), (uint8_t)count, 0, 0, 0, 0};   // ID 0, ICD form
}

}  // namespace

TEST(ControlSocketTest, RequestsOverTheSocket)
{
    TempRoot root;
    CoreLoopRunner runner;
    EchoModule mod(runner.core().getDataTrans());
    runner.core().plugModule(MODULE_NET_ADAPTER, &mod);
    ASSERT_TRUE(runner.start());
    ControlSocketClient c;
    ASSERT_TRUE(c.connect(root.at("/tmp/qv_sim.sock")));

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
        {"tilka-track 256 1", "error usage: tilka-track <side 0-255> <track 0-255>"},
        {"tilka-track 0 256", "error usage: tilka-track <side 0-255> <track 0-255>"},
        {"tilka-write 0 1 1 00", "error usage: tilka-write <side 0-1> <track 0-127> <sector> <hex of 512 bytes>"},
        {"tilka-write 0 1 1 " + std::string(1024, 'a'), "ok"},
        {"ruvo-fw xilinx=22 led=2", "ok"},
        {"ruvo-fw speed=9", "error bad word 'speed=9'"},
        {"last-fw tilka", "ok *"},
        {"last-fw floppy", "error usage: last-fw ruvo|tilka"},
        {"host", "ok [*"},
        {"host now", "error usage: host"},
        {"display", "ok {\"screen\":*"},
        {"display all", "error usage: display"},
        {"frobnicate", "error unknown request 'frobnicate'"},
    };
    for (const Case& k : cases) {
        std::string got = c.request(k.request);
        // The star is dropped and only that many characters are compared, for replies whose rest
        // varies or is too long to list.
        if (!k.reply.empty() && k.reply.back() == '*') {
            EXPECT_EQ(got.substr(0, k.reply.size() - 1), k.reply.substr(0, k.reply.size() - 1)) << k.request;
        } else {
            EXPECT_EQ(got, k.reply) << k.request.substr(0, 40);
        }
    }
    RuvoModel::FwValues v = SimChips::get().ruvoFw();
    // The ruvo-fw request reads its values as hex, so 22 means 0x22. The rejected speed=9 request
    // after it left both values alone.
    EXPECT_EQ(v.xilinx, 0x22);
    EXPECT_EQ(v.led, 2);

    std::string track = c.request("tilka-track 0 5");
    // "ok " plus two hex digits for each of 13790 bytes; the last-fw reply below carries 12 bytes
    // in the same way.
    EXPECT_EQ(track.size(), 3u + 2 * 13790);
    EXPECT_EQ(track.substr(0, 3), "ok ");
    EXPECT_EQ(c.request("last-fw ruvo").size(), 3u + 24);

    std::string ev = c.request("events");
    EXPECT_EQ(ev.substr(0, 30), "ok {\"findings\":[],\"pins\":[{\"pi");
    EXPECT_EQ(c.request("events"), "ok {\"findings\":[],\"pins\":[]}") << "pins are the changes since the last call";
    // mod was declared after runner and is destroyed before it, so the core has to stop while the
    // module still exists.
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
        // Must be set before start, which is when the values are taken over.
        setenv("QV_SIM_RUVO", k.env, 1);
        SimChips::get().start();
        RuvoModel::FwValues v = SimChips::get().ruvoFw();
        EXPECT_EQ(v.xilinx, k.xilinx) << k.env;
        EXPECT_EQ(v.led, k.led) << k.env;
        SimChips::get().stop();
    }
    // Later tests in the same process would otherwise start with the last text.
    unsetenv("QV_SIM_RUVO");
}

// The largest transfer the ST makes (32767 sectors) goes to a disk image in one
// request line and comes back in one reply line; a line beyond that is refused.
TEST(ControlSocketTest, LargestTransferTakesOneLineEachWay)
{
    const uint16_t sectors = 32767;
    TempRoot root;
    std::string image = root.at("/disk.img");
    int fd = open(image.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // One sector more than the transfer: 32768 * 512 bytes. The size check after the write uses it
    // to show that the image neither grew nor shrank.
    ASSERT_EQ(ftruncate(fd, (off_t)(sectors + 1) * 512), 0);
    close(fd);
    {
        Settings s;
        s.setInt("ACSI_DEVTYPE_0", DEVTYPE_RAW);
        s.setString("HDDIMAGE", image.c_str());
    }
    Scsi scsi;   // outlives the runner
    CoreLoopRunner runner;
    scsi.setAcsiDataTrans(runner.core().getDataTrans());
    runner.core().plugScsiTarget(&scsi);
    ASSERT_TRUE(runner.start());
    ASSERT_NE(scsi.getAttachedMediaForId(0), nullptr);
    ControlSocketClient c;
    ASSERT_TRUE(c.connect(root.at("/tmp/qv_sim.sock")));

    std::vector<uint8_t> data((size_t)sectors * 512);
    // The fixed seed gives the same bytes on each run, and varied data shows up a lost or shifted
    // block that a constant fill would hide.
    std::mt19937 rnd(7);
    for (uint8_t& b : data) b = (uint8_t)rnd();
    std::string reply = c.request("st " + hex(rw10(ScsiOp::WRITE10, sectors)) + " out " + hex(data));
    EXPECT_EQ(reply.substr(0, 13), "ok status 00 ") << reply.substr(0, 80);
    std::ifstream written(image, std::ios::binary);
    std::vector<uint8_t> onDisk((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    ASSERT_EQ(onDisk.size(), data.size() + 512);
    // Compared as a bool, like the reply below, so a mismatch does not print millions of bytes.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), onDisk.begin())) << "the image holds what the line carried";

    reply = c.request("st " + hex(rw10(ScsiOp::READ10, sectors)));
    size_t in = reply.find(" in ");
    ASSERT_NE(in, std::string::npos) << reply.substr(0, 80);
    EXPECT_EQ(reply.substr(0, 13), "ok status 00 ");
    EXPECT_TRUE(reply.compare(in + 4, std::string::npos, hex(data)) == 0) << "what came back is what went out";

    // Two hex digits per byte of the largest transfer, and room for the words around them.
    std::string tooLong(2 * (size_t)sectors * 512 + 1024, 'a');
    ControlSocketClient other;
    ASSERT_TRUE(other.connect(root.at("/tmp/qv_sim.sock")));
    // Sent on a second connection, so that the first can show it still works afterwards.
    EXPECT_EQ(other.requestRaw(tooLong), "error line too long");
    EXPECT_EQ(c.request("st " + hex(rw10(ScsiOp::READ10, 1))).substr(0, 13), "ok status 00 ") << "other clients go on";
    runner.stop();
    EXPECT_TRUE(SimChips::get().findings().empty());
}

TEST(ControlSocketTest, DisplayRowsStayJsonWhateverTheyHold)
{
    // Image names reach the display as they are: quotes, backslashes, a character
    // cut in half at the row's end.
    SimFrontPanel::get().reset();
    const std::vector<std::string> rows = {"FDD0: \"a\\b\".st", "\t\x01", "caf\xc3\xa9", "cut \xc3"};
    frontDisplayShown.set(2, rows);
    // Called directly: this request needs neither a socket nor a running core.
    std::string reply = ControlSocket::handleRequest("display");
    ASSERT_EQ(reply.substr(0, 3), "ok ");
    cJSON* json = cJSON_Parse(reply.c_str() + 3);
    ASSERT_NE(json, nullptr) << reply;
    EXPECT_EQ(cJSON_GetObjectItem(json, "screen")->valueint, 2);
    cJSON* lines = cJSON_GetObjectItem(json, "lines");
    ASSERT_EQ(cJSON_GetArraySize(lines), 4);
    EXPECT_STREQ(cJSON_GetArrayItem(lines, 0)->valuestring, rows[0].c_str());
    EXPECT_STREQ(cJSON_GetArrayItem(lines, 1)->valuestring, rows[1].c_str());
    // The lone byte C3 is not valid UTF-8, so it is sent as the character U+00C3, which the parser
    // returns as the two bytes C3 83.
    EXPECT_STREQ(cJSON_GetArrayItem(lines, 3)->valuestring, "cut \u00c3") << "each byte stands for itself";
    cJSON* bitmap = cJSON_GetObjectItem(json, "bitmap");
    ASSERT_EQ(cJSON_GetArraySize(bitmap), 32);
    // A row is 128 pixels, or 16 bytes, hence 32 hex digits; there are 32 such rows.
    EXPECT_STREQ(cJSON_GetArrayItem(bitmap, 31)->valuestring, std::string(32, '0').c_str());
    cJSON_Delete(json);
    // The shown rows are global, so the test's screen must not stay behind for later display
    // requests.
    frontDisplayShown.set(-1, {});
}
