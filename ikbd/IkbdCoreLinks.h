#pragma once
#include <cstdint>

#include "core/LiveStatus.h"

// The IKBD thread's entries of the live status.
// {now, code} into ikbdFromSt / ikbdFromUsb.
void ikbdAlive_fromSt(uint8_t code);
void ikbdAlive_fromUsb(uint8_t code);
// Only the code of ikbdFromSt, the time stays.
void ikbdAlive_fromStCode(uint8_t code);

// Time (ms) of the last command the ST's config stream handled, 0 for none yet.
// The assembly plugs the config stream's clock in; until then it is never in use.
uint32_t ikbdConfigStreamLastCmdTime();
void ikbdSetConfigStreamClock(uint32_t (*lastCmdTime)());
// Keys are neither hotkeys nor joystick keys while the ST's config tool is in use.
bool ikbdHotkeysPaused();

// Line of the front display that shows the IKBD devices present.
constexpr int IKBD_DISPLAY_LINE = 4;
// Where the device line goes (the front display's line table); dropped while none is plugged in.
void ikbdSetDisplayLineSink(void (*setLine)(int line, const char* text));
void ikbdDisplaySetLine(int line, const char* text);
