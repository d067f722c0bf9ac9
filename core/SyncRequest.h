#pragma once
#include <functional>

// Core asks the mount thread for a sync without knowing it: the mount thread
// installs the handler when it starts. Without a handler the request is dropped.
void setSyncRequestHandler(std::function<void()> handler);
void requestSyncFromMountThread();
