/*
 * Exercises the virtual mouse and keyboard services, which turn send calls into input event
 * records written to FIFOs under /tmp/vdev. Starting a service makes its FIFO and stopping removes
 * it; a send outside that span fails. Most tests read the records back through a second
 * descriptor, and the last one lets the real IKBD thread read them and checks the bytes the ST
 * would receive.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ikbd/InputDevice.h"
#include "ikbd/VirtualKeyboardService.h"
#include "ikbd/VirtualMouseService.h"
#include "tests/ikbd/IkbdPeer.h"

namespace {

class VirtualInputServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // /tmp/vdev is left out on purpose, as starting a service has to make it.
        root.mkdirs("/tmp");
        root.mkdirs("/var/log");
    }

    // Everything waiting in the FIFO, read through a second reader.
    std::vector<InputEventRecord> readRecords(const char* fifo, ssize_t* bytes = nullptr)
    {
        // Non-blocking, so neither the open nor a read from an empty FIFO can hang the test. The
        // records wait here only because the service keeps the FIFO open; a FIFO loses its
        // contents when its last descriptor is closed.
        int fd = open(root.at(fifo).c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        // Room for eight records; more than that would stay in the FIFO for the next call.
        std::vector<InputEventRecord> out(8);
        ssize_t n = read(fd, out.data(), out.size() * sizeof(InputEventRecord));
        close(fd);
        if (bytes) {
            *bytes = n;
        }
        // An empty FIFO makes read return -1 or 0, and both become an empty vector.
        out.resize(n > 0 ? (size_t)n / sizeof(InputEventRecord) : 0);
        return out;
    }

    bool isFifo(const char* path)
    {
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a FIFO would not pass.
        return lstat(root.at(path).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    }

    TempRoot root;
};

TEST_F(VirtualInputServiceTest, StartCreatesTheFifoOnceAndStopRemovesIt)
{
    root.mkdirs("/tmp/vdev");
    // A plain file in the FIFO's place must be replaced, or records would pile up in it.
    root.writeFile("/tmp/vdev/mouse", "left over");   // from an earlier run
    VirtualMouseService mouse;
    VirtualKeyboardService keyboard;
    mouse.start();
    keyboard.start();
    ASSERT_TRUE(isFifo("/tmp/vdev/mouse"));
    ASSERT_TRUE(isFifo("/tmp/vdev/kbd"));
    struct stat first {};
    lstat(root.at("/tmp/vdev/mouse").c_str(), &first);
    EXPECT_EQ(first.st_mode & 0777, 0600u);   // nobody else may type into the ST

    // Two records, one per axis, are left waiting so that the second start can be seen to keep
    // them.
    ASSERT_TRUE(mouse.sendMousePacket(1, 1));
    mouse.start();   // started already: the same FIFO, its contents kept
    struct stat second {};
    lstat(root.at("/tmp/vdev/mouse").c_str(), &second);
    // The same inode shows that the FIFO was not removed and made again.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(readRecords("/tmp/vdev/mouse").size(), 2u);

    mouse.stop();
    EXPECT_FALSE(root.exists("/tmp/vdev/mouse"));
    EXPECT_TRUE(isFifo("/tmp/vdev/kbd"));
    mouse.stop();   // not started: nothing
    keyboard.stop();
    EXPECT_FALSE(root.exists("/tmp/vdev/kbd"));
}

TEST_F(VirtualInputServiceTest, RecordsAreWholeInputEvents)
{
    VirtualMouseService mouse;
    VirtualKeyboardService keyboard;
    mouse.start();   // also makes /tmp/vdev
    keyboard.start();

    ssize_t bytes = 0;
    ASSERT_TRUE(mouse.sendMousePacket(5, -3));
    std::vector<InputEventRecord> rec = readRecords("/tmp/vdev/mouse", &bytes);
    // Two records of 16 bytes each: X first, then Y.
    EXPECT_EQ(bytes, 32);
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].type, EVT_REL);
    EXPECT_EQ(rec[0].code, CODE_REL_X);
    EXPECT_EQ(rec[0].value, 5);
    EXPECT_EQ(rec[1].type, EVT_REL);
    EXPECT_EQ(rec[1].code, CODE_REL_Y);
    EXPECT_EQ(rec[1].value, -3);
    // Both halves of one movement carry the same time stamp.
    EXPECT_EQ(rec[0].sec, rec[1].sec);
    EXPECT_EQ(rec[0].usec, rec[1].usec);
    EXPECT_GT(rec[0].sec, 0u);

    struct ButtonCase {
        int button, state;
        uint16_t code;
    };
    for (const ButtonCase& c : {ButtonCase{0, 1, CODE_BTN_LEFT}, ButtonCase{1, 0, CODE_BTN_RIGHT}}) {
        ASSERT_TRUE(mouse.sendMouseButton(c.button, c.state));
        rec = readRecords("/tmp/vdev/mouse", &bytes);
        EXPECT_EQ(bytes, 16);
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].type, EVT_KEY);
        EXPECT_EQ(rec[0].code, c.code);
        EXPECT_EQ(rec[0].value, c.state);
    }
    EXPECT_FALSE(mouse.sendMouseButton(2, 1));   // no such button: nothing written
    EXPECT_TRUE(readRecords("/tmp/vdev/mouse").empty());

    ASSERT_TRUE(keyboard.sendPacket(30, 1));
    rec = readRecords("/tmp/vdev/kbd", &bytes);
    EXPECT_EQ(bytes, 16);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].type, EVT_KEY);
    EXPECT_EQ(rec[0].code, 30);
    EXPECT_EQ(rec[0].value, 1);
}

TEST_F(VirtualInputServiceTest, FailedWritesAreReportedAndLost)
{
    // Not started, or the FIFO could not be made: every send fails and is logged.
    VirtualKeyboardService keyboard;
    EXPECT_FALSE(keyboard.sendPacket(30, 1));
    // With a file at /tmp/vdev the path below it cannot exist, so making the FIFO fails with errno
    // 20, not a directory.
    root.writeFile("/tmp/vdev", "a file where the directory should be");
    VirtualMouseService mouse;
    mouse.start();
    EXPECT_FALSE(mouse.sendMousePacket(1, 1));
    EXPECT_FALSE(mouse.sendMouseButton(0, 1));
    mouse.stop();
    std::string log = root.readFile("/var/log/qv.log");
    // The key code is logged in hex: 30 appears as 0x1e.
    EXPECT_NE(log.find("VirtualKeyboardService::sendPacket(0x1e, 1) write() : Bad file descriptor"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Virtual mouse could not create " + root.at("/tmp/vdev/mouse") + " - errno: 20"), std::string::npos)
        << log;
    EXPECT_NE(log.find("VirtualMouseService::sendMousePacket() write("), std::string::npos) << log;
    EXPECT_NE(log.find("VirtualMouseService::sendMouseButton() write("), std::string::npos) << log;
}

TEST_F(VirtualInputServiceTest, FullFifoDropsEventsWithoutBlocking)
{
    VirtualKeyboardService keyboard;
    keyboard.start();
    int sent = 0;
    // The limit only ends the loop if the FIFO never fills. With Linux's default pipe size of 64
    // KiB and 16-byte records, about 4096 sends fit.
    while (keyboard.sendPacket(30, 1) && sent < 100000) {
        sent++;
    }
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 100000);
    // This is the text of EAGAIN, which a non-blocking write gives on a full FIFO.
    EXPECT_NE(root.readFile("/var/log/qv.log").find("Resource temporarily unavailable"), std::string::npos);
}

// The services feed the real IKBD thread, which sends the ST what they wrote.
TEST_F(VirtualInputServiceTest, IkbdThreadReadsTheServices)
{
    IkbdPeer peer(root);
    VirtualKeyboardService keyboard;
    VirtualMouseService mouse;
    keyboard.start();
    mouse.start();
    peer.start();
    // Sending starts only once the thread has taken both FIFOs into its slots.
    peer.waitForSlot(INPUTDEV_VIRTUAL_KEYBOARD, true);
    peer.waitForSlot(INPUTDEV_VIRTUAL_MOUSE, true);

    ASSERT_TRUE(keyboard.sendPacket(30, 1));
    ASSERT_TRUE(keyboard.sendPacket(30, 0));
    // A release is the key's code with bit 7 set: 0x1E becomes 0x9E.
    peer.expect({0x1E, 0x9E});
    ASSERT_TRUE(mouse.sendMousePacket(5, -3));
    // Each axis record becomes its own three-byte packet: header, X, Y. -3 is sent as 0xFD.
    peer.expect({0xF8, 0x05, 0x00, 0xF8, 0x00, 0xFD});
    ASSERT_TRUE(mouse.sendMouseButton(1, 1));
    ASSERT_TRUE(mouse.sendMouseButton(1, 0));
    // Button 1, the right one, sets bit 0 of the header: 0xF9 while held, 0xF8 after release.
    peer.expect({0xF9, 0x00, 0x00, 0xF8, 0x00, 0x00});

    // Stopped: the thread lets the slots go; started again: it finds the new FIFOs.
    mouse.stop();
    keyboard.stop();
    // Waiting for the slots to empty makes the next wait prove a fresh open, not the old one.
    peer.waitForSlot(INPUTDEV_VIRTUAL_MOUSE, false);
    peer.waitForSlot(INPUTDEV_VIRTUAL_KEYBOARD, false);
    keyboard.start();
    peer.waitForSlot(INPUTDEV_VIRTUAL_KEYBOARD, true);
    ASSERT_TRUE(keyboard.sendPacket(57, 1));
    peer.expect({0x39});
    peer.stop();
}

}  // namespace
