/*
 * Keeps one process-wide handler under a mutex and calls a copy after unlocking, so a handler may
 * itself install another one.
 */
#include "core/SyncRequest.h"

#include <mutex>

namespace {
std::mutex g_mtx;
std::function<void()> g_handler;
}

void setSyncRequestHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    g_handler = std::move(handler);
}

void requestSyncFromMountThread()
{
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        handler = g_handler;
    }
    if (handler) {
        handler();
    }
}
