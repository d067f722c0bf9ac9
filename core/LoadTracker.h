#pragma once
#include <cstdint>

// Share of each second the core loop spends on chip requests.
class LoadTracker {
public:
    LoadTracker() { clear(); }

    void clear();
    void busyStart();
    void busyEnd();
    void calculate();

    uint32_t cycleStart = 0;
    uint32_t cycleTime = 0;
    uint32_t busyStartTime = 0;
    uint32_t busyTime = 0;
    int loadPercent = 0;
    bool suspicious = false;
};
