#include "services/Downloader.h"

#include <atomic>
#include <curl/curl.h>

#include "core/CommandLineFlags.h"
#include "core/Utils.h"

namespace {
std::atomic<bool> g_stop{false};
}

void* downloadThreadCode(void*)
{
    while (!g_stop && !quitRequested) {
        Utils::sleepMs(20);
    }
    return nullptr;
}

void Downloader::initBackground()
{
    curl_global_init(CURL_GLOBAL_ALL);
}

void Downloader::stopBackground()
{
    g_stop = true;
}

void Downloader::cleanupBeforeQuit()
{
    curl_global_cleanup();
}
