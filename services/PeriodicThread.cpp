#include "services/PeriodicThread.h"

#include "core/CommandLineFlags.h"
#include "core/Utils.h"

void* periodicThreadCode(void*)
{
    while (!quitRequested) {
        Utils::sleepMs(20);
    }
    return nullptr;
}
