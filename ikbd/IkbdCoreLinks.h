#pragma once
#include <cstdint>

// The IKBD thread's links to core records that are not in core yet: the two
// IKBD entries of the live status and the ST config stream's last-command
// time. Only these function bodies change when core carries them.

enum IkbdAliveCode : uint8_t {
    IKBD_ALIVE_IKBD_CMD = 48,
    IKBD_ALIVE_KEY = 49,
    IKBD_ALIVE_MOUSE = 50,
    IKBD_ALIVE_JOY = 51,
};

struct IkbdAliveSign {
    uint32_t time;
    uint8_t code;
};

// {now, code} into ikbdFromSt / ikbdFromUsb.
void ikbdAlive_fromSt(uint8_t code);
void ikbdAlive_fromUsb(uint8_t code);
// Only the code of ikbdFromSt, the time stays.
void ikbdAlive_fromStCode(uint8_t code);
IkbdAliveSign ikbdAlive_get(bool fromSt);

// Time (ms) of the last command the ST's config stream handled.
uint32_t ikbdConfigStreamLastCmdTime();
// Keys are neither hotkeys nor joystick keys while the ST's config tool is in use.
bool ikbdHotkeysPaused();
