#pragma once
#include <cstdint>

#include "core/LiveStatus.h"

// The IKBD thread's entries of the live status.
// {now, code} into ikbdFromSt / ikbdFromUsb.
void ikbdAlive_fromSt(uint8_t code);
void ikbdAlive_fromUsb(uint8_t code);
// Only the code of ikbdFromSt, the time stays.
void ikbdAlive_fromStCode(uint8_t code);

// Time (ms) of the last command the ST's config stream handled; the config
// stream is not built yet, so it is never in use.
uint32_t ikbdConfigStreamLastCmdTime();
// Keys are neither hotkeys nor joystick keys while the ST's config tool is in use.
bool ikbdHotkeysPaused();
