/*
 * Passes mount requests and state queries to two installed handlers, which a mutex guards against
 * being replaced while they are read.
 */
#include "core/MountQueue.h"

#include <mutex>

#include "core/Debug.h"

namespace {
std::mutex g_mtx;
MountQueue::AddHandler g_add;
MountQueue::StateHandler g_state;
}

void MountQueue::setHandlers(AddHandler add, StateHandler state)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    g_add = std::move(add);
    g_state = std::move(state);
}

int32_t MountQueue::add(MountRequest& request)
{
    AddHandler add;
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        // The handler is copied under the lock but called after its release, so a slow handler
        // blocks nobody and may itself use MountQueue without deadlock.
        add = g_add;
    }
    if (!add) {
        Debug::out(LOG_ERROR, "MountQueue::add - no mount thread, request %u dropped", (unsigned)request.action);
        return 0;
    }
    return add(request);
}

int MountQueue::getActionState(int32_t actionId)
{
    StateHandler state;
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        state = g_state;
    }
    return state ? state(actionId) : MOUNT_STATE_DONE;
}
