#include "ikbd/IkbdThread.h"

#include "core/CommandLineFlags.h"
#include "core/Utils.h"

void* ikbdThreadCode(void*)
{
    while (!quitRequested) {
        Utils::sleepMs(20);
    }
    return nullptr;
}
