#include "ikbd/IkbdCoreLinks.h"

#include <atomic>

#include "core/Utils.h"

namespace {
// Written by the IKBD thread, read by the status report without a lock.
std::atomic<uint32_t> g_fromStTime{0};
std::atomic<uint8_t> g_fromStCode{0};
std::atomic<uint32_t> g_fromUsbTime{0};
std::atomic<uint8_t> g_fromUsbCode{0};
}

void ikbdAlive_fromSt(uint8_t code)
{
    g_fromStTime = Utils::getCurrentMs();
    g_fromStCode = code;
}

void ikbdAlive_fromUsb(uint8_t code)
{
    g_fromUsbTime = Utils::getCurrentMs();
    g_fromUsbCode = code;
}

void ikbdAlive_fromStCode(uint8_t code)
{
    g_fromStCode = code;
}

IkbdAliveSign ikbdAlive_get(bool fromSt)
{
    if (fromSt) {
        return IkbdAliveSign{g_fromStTime.load(), g_fromStCode.load()};
    }
    return IkbdAliveSign{g_fromUsbTime.load(), g_fromUsbCode.load()};
}

uint32_t ikbdConfigStreamLastCmdTime()
{
    return 0;   // no config stream yet: never in use
}

bool ikbdHotkeysPaused()
{
    return (uint32_t)(Utils::getCurrentMs() - ikbdConfigStreamLastCmdTime()) <= 2000u;
}
