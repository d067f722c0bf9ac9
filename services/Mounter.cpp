#include "services/Mounter.h"

#include <atomic>

#include "core/CommandLineFlags.h"
#include "core/Utils.h"

namespace {
std::atomic<bool> g_stop{false};
}

void* mountThreadCode(void*)
{
    while (!g_stop && !quitRequested) {
        Utils::sleepMs(20);
    }
    return nullptr;
}

void Mounter::stop()
{
    g_stop = true;
}
