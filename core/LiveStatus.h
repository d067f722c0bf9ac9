#pragma once
#include <atomic>
#include <cstdint>

enum AliveCode : uint8_t {
    ALIVE_FW_INFO = 16,
    ALIVE_CMD = 17,
    ALIVE_RW = 32,
    ALIVE_READ = 33,
    ALIVE_WRITE = 34,
    ALIVE_IKBD_CMD = 48,
    ALIVE_KEY = 49,
    ALIVE_MOUSE = 50,
    ALIVE_JOY = 51,
};

// When something last showed life, and what it was. Each entry has one writer
// thread; readers take the two words without a lock.
struct AliveSign {
    std::atomic<uint32_t> time{0};   // monotonic ms
    std::atomic<uint8_t> code{0};

    void set(uint32_t now, uint8_t what)
    {
        time = now;
        code = what;
    }
};

// Written by the core loop (the first four) and the IKBD thread (the last two).
struct LiveStatus {
    AliveSign ruvoChip;
    AliveSign tilkaChip;
    AliveSign hddInterface;
    AliveSign floppyInterface;
    AliveSign ikbdFromSt;
    AliveSign ikbdFromUsb;
};

extern LiveStatus liveStatus;
