#pragma once
#include "ikbd/VirtualInputService.h"

// The web's keyboard for the ST: key events into /tmp/vdev/kbd.
class VirtualKeyboardService : public VirtualInputService {
public:
    VirtualKeyboardService();

    // One key event; value 1 press, 0 release. False when it could not be written.
    bool sendPacket(int linuxKeyCode, int value);
};
