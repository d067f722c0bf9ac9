#pragma once
#include "ikbd/VirtualInputService.h"

// The web's mouse for the ST: button and motion events into /tmp/vdev/mouse.
class VirtualMouseService : public VirtualInputService {
public:
    VirtualMouseService();

    // Button 0 left, 1 right; state 1 pressed, 0 released. False when nothing was written.
    bool sendMouseButton(int button, int state);
    // X then Y in one write, so the reader never sees half a move.
    bool sendMousePacket(int dx, int dy);
};
