#pragma once

// The mount thread. Its request queue arrives with the device-services work;
// until then the thread only waits for its stop.
void* mountThreadCode(void* arg);

class Mounter {
public:
    static void stop();
};
