#pragma once

// Virtual keyboard and mouse FIFOs under /tmp/vdev; filled in with the input devices.
class VirtualKeyboardService {
public:
    bool start() { return true; }
    void stop() {}
};

class VirtualMouseService {
public:
    bool start() { return true; }
    void stop() {}
};
