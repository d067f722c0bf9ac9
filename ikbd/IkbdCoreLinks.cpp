#include "ikbd/IkbdCoreLinks.h"

#include "core/Utils.h"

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

uint32_t ikbdConfigStreamLastCmdTime()
{
    return 0;
}

bool ikbdHotkeysPaused()
{
    uint32_t last = ikbdConfigStreamLastCmdTime();
    return last != 0 && (uint32_t)(Utils::getCurrentMs() - last) <= 2000u;
}
