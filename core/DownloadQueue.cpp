/*
 * Forwards download requests and queries to handlers installed at run time, with fixed fallbacks
 * while none are set. The three handlers are swapped together under one mutex, and callers copy
 * the one they need before using it.
 */
#include "core/DownloadQueue.h"

#include <mutex>

#include "core/Debug.h"

namespace {
std::mutex g_mtx;
DownloadQueue::AddHandler g_add;
DownloadQueue::CountHandler g_count;
DownloadQueue::ProgressHandler g_progress;
}

void DownloadQueue::setHandlers(AddHandler add, CountHandler count, ProgressHandler progress)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    g_add = std::move(add);
    g_count = std::move(count);
    g_progress = std::move(progress);
}

void DownloadQueue::add(DownloadRequest& request)
{
    // The copy is called after the lock is released, so a handler may call back into this class
    // without deadlock; a call already under way can outlast its replacement.
    AddHandler add;
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        add = g_add;
    }
    if (!add) {
        Debug::out(LOG_ERROR, "DownloadQueue::add - no download thread, %s dropped", request.srcUrl.c_str());
        request.downloadStatus = DOWNLOAD_STATE_FAILED;
        if (request.statusMirror) {
            request.statusMirror->store(DOWNLOAD_STATE_FAILED);
        }
        return;
    }
    add(request);
}

int DownloadQueue::count(int typeMask)
{
    CountHandler count;
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        count = g_count;
    }
    return count ? count(typeMask) : 0;
}

int DownloadQueue::progressOfCurrentDownload()
{
    ProgressHandler progress;
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        progress = g_progress;
    }
    return progress ? progress() : 100;
}
