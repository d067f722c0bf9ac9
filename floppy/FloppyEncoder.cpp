#include "floppy/FloppyEncoder.h"

#include <atomic>

#include "core/CommandLineFlags.h"
#include "core/Utils.h"

namespace {
std::atomic<bool> g_stop{false};
}

void* floppyEncodeThreadCode(void*)
{
    while (!g_stop && !quitRequested) {
        Utils::sleepMs(20);
    }
    return nullptr;
}

void floppyEncoder_stop()
{
    g_stop = true;
}
