#pragma once
#include <atomic>
#include <cstdint>

enum SpecialImageId : uint8_t {
    SPECIAL_IMAGE_NONE = 0,
    SPECIAL_IMAGE_CONFIG = 100,
    SPECIAL_IMAGE_FDD_TEST = 101,
};

// Event bytes the web sets and other threads consume, without a lock.
struct SharedEvents {
    std::atomic<uint8_t> insertSpecialImageId{SPECIAL_IMAGE_NONE};   // consumed and cleared by the core loop
    std::atomic<uint8_t> screenShotVblEnabled{0};                    // read by the translated drive
    std::atomic<uint8_t> doScreenShot{0};
};

extern SharedEvents events;
