/*
 * Prefixes absolute paths with a root read from the environment on first use, and quotes text for
 * the shell. The root is cached until reload reads it again, and a mutex guards the loading.
 */
#include "core/PathRoot.h"

#include <cstdlib>
#include <mutex>

namespace {
std::string g_root;
bool g_loaded = false;
std::mutex g_mtx;

// The caller must hold g_mtx, which is not recursive, so locking it again here would deadlock.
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
    // With the root /tmp/x, /qv/a becomes /tmp/x/qv/a.
    return get() + absolutePath;
}

std::string PathRoot::applyAsShellWord(const std::string& absolutePath)
{
    return shellWord(apply(absolutePath));
}

std::string PathRoot::shellWord(const std::string& text)
{
    static const char plain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    if (!text.empty() && text.find_first_not_of(plain) == std::string::npos) {
        return text;
    }
    std::string word = "'";
    for (char c : text) {
        if (c == '\'') {
            // A single quote cannot appear inside single quotes, so the word is closed, an escaped
            // quote added and the word reopened: it's becomes 'it'\''s'.
            word += "'\\''";
        } else {
            word += c;
        }
    }
    return word + "'";
}

void PathRoot::reload()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    loadLocked();
}
