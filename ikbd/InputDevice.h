#pragma once
#include <cstdint>

// The six input-device slots the IKBD thread reads.
enum InputDeviceSlot {
    INPUTDEV_MOUSE = 0,
    INPUTDEV_KEYBOARD = 1,
    INPUTDEV_JOY1 = 2,
    INPUTDEV_JOY2 = 3,
    INPUTDEV_VIRTUAL_MOUSE = 4,
    INPUTDEV_VIRTUAL_KEYBOARD = 5,
    INPUTDEV_COUNT = 6,
};

struct InputDevice {
    char devPath[256];   // empty when the slot is free
    int fd;              // -1 when the slot is free
};

// Written by the IKBD thread, read by the status report without a lock.
extern InputDevice inputDevices[INPUTDEV_COUNT];

// The Linux input event of the 32-bit target (also the virtual FIFO record).
struct InputEventRecord {
    uint32_t sec;
    uint32_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
static_assert(sizeof(InputEventRecord) == 16, "input event record is 16 bytes");

// The Linux joystick event.
struct JoystickEventRecord {
    uint32_t time;
    int16_t value;
    uint8_t type;
    uint8_t number;
};
static_assert(sizeof(JoystickEventRecord) == 8, "joystick event record is 8 bytes");

// Event types and codes used here (Linux input and joystick APIs).
enum InputEventCodes : uint16_t {
    EVT_SYN = 0,
    EVT_KEY = 1,
    EVT_REL = 2,
    EVT_MSC = 4,
    CODE_REL_X = 0,
    CODE_REL_Y = 1,
    CODE_REL_WHEEL = 8,
    CODE_BTN_LEFT = 0x110,
    CODE_BTN_RIGHT = 0x111,
};
enum JoystickEventTypes : uint8_t { JSE_BUTTON = 1, JSE_AXIS = 2 };
