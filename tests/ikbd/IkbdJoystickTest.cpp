#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "core/Settings.h"
#include "ikbd/Ikbd.h"
#include "tests/support/TempRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The joystick event path on an Ikbd whose UART is one end of a pipe.
class IkbdJoystickTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe2(line, O_NONBLOCK), 0);
        ikbd.fdUart = line[1];   // closed by the Ikbd
    }
    void TearDown() override { close(line[0]); }

    // What went to the line, once the line (1920 bytes/s) has taken everything that waits for it.
    Bytes sent()
    {
        struct timespec wait;
        while (ikbd.lineWait(wait)) {
            nanosleep(&wait, nullptr);
            ikbd.pumpLine();
        }
        Bytes out(64);
        ssize_t n = read(line[0], out.data(), out.size());
        out.resize(n > 0 ? (size_t)n : 0);
        return out;
    }

    void axis(int joy, uint8_t number, int16_t value) { ikbd.processJoystick({0, value, JSE_AXIS, number}, joy); }
    void button(int joy, uint8_t number, int16_t value) { ikbd.processJoystick({0, value, JSE_BUTTON, number}, joy); }

    TempRoot root;
    Ikbd ikbd;
    int line[2] = {-1, -1};
};

TEST_F(IkbdJoystickTest, DirectionChangesAreReportedOnce)
{
    ikbd.joystickReporting = JOYREPORT_JOYSTICK;
    axis(1, 0, -20000);
    EXPECT_EQ(sent(), (Bytes{0xFF, 0x04}));
    axis(1, 0, -25000);   // still left
    EXPECT_EQ(sent(), Bytes{});
    axis(1, 1, 20000);
    EXPECT_EQ(sent(), (Bytes{0xFF, 0x06}));
    button(1, 3, 1);
    EXPECT_EQ(sent(), (Bytes{0xFF, 0x86}));
    axis(1, 0, 0);
    axis(1, 1, 100);   // inside the dead zone
    button(1, 3, 0);
    EXPECT_EQ(sent(), (Bytes{0xFF, 0x82, 0xFF, 0x80, 0xFF, 0x00}));
    ikbd.processJoystick({0, 1, 0x81, 0}, 1);   // initial-state event
    axis(0, 9, -20000);                          // no such axis
    EXPECT_EQ(sent(), Bytes{});
}

TEST_F(IkbdJoystickTest, FireInMouseModeIsAMouseButton)
{
    ASSERT_EQ(ikbd.joystickReporting, JOYREPORT_MOUSE);
    button(0, 0, 1);
    EXPECT_EQ(sent(), (Bytes{0xFA, 0x00, 0x00}));
    button(1, 0, 1);
    EXPECT_EQ(sent(), (Bytes{0xFB, 0x00, 0x00}));
    axis(0, 0, 20000);   // directions still go as joystick events
    EXPECT_EQ(sent(), (Bytes{0xFE, 0x88}));
}

TEST_F(IkbdJoystickTest, BothJoysticksReportOrder)
{
    axis(0, 1, -20000);
    button(1, 0, 1);
    sent();
    ikbd.sendBothJoyReport();
    EXPECT_EQ(sent(), (Bytes{0xFD, 0x01, 0x80}));
    ikbd.firstJoy0 = 1;
    ikbd.sendBothJoyReport();
    EXPECT_EQ(sent(), (Bytes{0xFD, 0x80, 0x01}));
}

}  // namespace
