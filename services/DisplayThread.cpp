#include "services/DisplayThread.h"

#include "core/CommandLineFlags.h"
#include "core/Utils.h"

void* displayThreadCode(void*)
{
    while (!quitRequested) {
        Utils::sleepMs(20);
    }
    return nullptr;
}

void display_init() {}
void display_print(const char*) {}
void display_deinit() {}
