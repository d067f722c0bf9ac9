#include "core/PathRoot.h"

#include <cstdlib>
#include <mutex>

namespace {
std::string g_root;
bool g_loaded = false;
std::mutex g_mtx;

void loadLocked()
{
    const char* env = getenv("QV_ROOT");
    std::string root = env ? env : "";
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    g_root = root;
    g_loaded = true;
}
}

const std::string& PathRoot::get()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    if (!g_loaded) {
        loadLocked();
    }
    return g_root;
}

std::string PathRoot::apply(const std::string& absolutePath)
{
    if (absolutePath.empty() || absolutePath[0] != '/') {
        return absolutePath;
    }
    return get() + absolutePath;
}

void PathRoot::reload()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    loadLocked();
}
