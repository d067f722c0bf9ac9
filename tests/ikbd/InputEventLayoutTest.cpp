// The records the IKBD thread reads from the input devices and the virtual FIFOs
// are the kernel's own, as a 32-bit process on the device gets them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <linux/input.h>
#include <linux/joystick.h>

#include "ikbd/InputDevice.h"

TEST(InputEventLayout, EventRecordIsTheKernelsInputEventOfA32BitProcess)
{
    if (sizeof(long) != 4) {
        GTEST_SKIP() << "a 64-bit process gets the kernel's longer input_event; the device is 32-bit";
    }
    // With 64-bit time_t the kernel header keeps the 32-bit seconds and microseconds.
    EXPECT_EQ(sizeof(struct input_event), sizeof(InputEventRecord));
    EXPECT_EQ(offsetof(struct input_event, type), offsetof(InputEventRecord, type));
    EXPECT_EQ(offsetof(struct input_event, code), offsetof(InputEventRecord, code));
    EXPECT_EQ(offsetof(struct input_event, value), offsetof(InputEventRecord, value));

    struct input_event kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.input_event_sec = 2000000000u;
    kernel.input_event_usec = 999999;
    kernel.type = EV_REL;
    kernel.code = REL_Y;
    kernel.value = -3;
    InputEventRecord ev;
    memcpy(&ev, &kernel, sizeof(ev));
    EXPECT_EQ(2000000000u, ev.sec);
    EXPECT_EQ(999999u, ev.usec);
    EXPECT_EQ(EV_REL, ev.type);
    EXPECT_EQ(REL_Y, ev.code);
    EXPECT_EQ(-3, ev.value);
}

TEST(InputEventLayout, JoystickRecordIsTheKernelsJsEvent)
{
    EXPECT_EQ(sizeof(struct js_event), sizeof(JoystickEventRecord));
    EXPECT_EQ(offsetof(struct js_event, time), offsetof(JoystickEventRecord, time));
    EXPECT_EQ(offsetof(struct js_event, value), offsetof(JoystickEventRecord, value));
    EXPECT_EQ(offsetof(struct js_event, type), offsetof(JoystickEventRecord, type));
    EXPECT_EQ(offsetof(struct js_event, number), offsetof(JoystickEventRecord, number));
}
