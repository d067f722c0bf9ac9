/*
 * Reports IKBD activity to the live status and calls two functions plugged in at run time, a clock
 * and a display sink. Each caller loads its atomic pointer once, so the null test and the call see
 * the same function.
 */
#include "ikbd/IkbdCoreLinks.h"

#include <atomic>

#include "core/Utils.h"

namespace {
std::atomic<uint32_t (*)()> g_configStreamClock{nullptr};
std::atomic<void (*)(int, const char*)> g_displayLineSink{nullptr};
}  // namespace

void ikbdAlive_fromSt(uint8_t code)
{
    liveStatus.ikbdFromSt.set(Utils::getCurrentMs(), code);
}

void ikbdAlive_fromUsb(uint8_t code)
{
    liveStatus.ikbdFromUsb.set(Utils::getCurrentMs(), code);
}

void ikbdAlive_fromStCode(uint8_t code)
{
    liveStatus.ikbdFromSt.code = code;
}

void ikbdSetConfigStreamClock(uint32_t (*lastCmdTime)())
{
    g_configStreamClock = lastCmdTime;
}

uint32_t ikbdConfigStreamLastCmdTime()
{
    uint32_t (*clock)() = g_configStreamClock.load();
    return clock ? clock() : 0;
}

bool ikbdHotkeysPaused()
{
    uint32_t last = ikbdConfigStreamLastCmdTime();
    // The unsigned difference survives a wrap of the millisecond counter: last 0xFFFFFF00 and now
    // 0x100 give 512, still paused.
    return last != 0 && (uint32_t)(Utils::getCurrentMs() - last) <= 2000u;
}

void ikbdSetDisplayLineSink(void (*setLine)(int line, const char* text))
{
    g_displayLineSink = setLine;
}

void ikbdDisplaySetLine(int line, const char* text)
{
    void (*sink)(int, const char*) = g_displayLineSink.load();
    if (sink) {
        sink(line, text);
    }
}
