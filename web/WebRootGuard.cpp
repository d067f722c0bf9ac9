#include "web/WebRootGuard.h"

#include <civetweb.h>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <vector>

#include "core/Debug.h"

namespace WebRootGuard {

namespace {

bool resolve(const std::string& path, std::string& real)
{
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) {
        return false;
    }
    real = buffer;
    return true;
}

bool inside(const std::string& realRoot, const std::string& real)
{
    if (realRoot == "/") {
        return true;
    }
    return real == realRoot || real.compare(0, realRoot.size() + 1, realRoot + "/") == 0;
}

// What the server may open for the path: the file or folder itself, a folder's
// index files, and the compressed twin it sends to clients that take gzip.
std::vector<std::string> candidates(const std::string& path)
{
    std::vector<std::string> out = {path, path + ".gz"};
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::istringstream names(kIndexFiles);
        std::string name;
        while (std::getline(names, name, ',')) {
            out.push_back(path + "/" + name);
            out.push_back(path + "/" + name + ".gz");
        }
    }
    return out;
}

}   // namespace

bool leavesRoot(const std::string& documentRoot, const std::string& localUri)
{
    std::string realRoot;
    if (!resolve(documentRoot, realRoot)) {
        return false;   // no root: nothing is served from it anyway
    }
    std::string root = documentRoot;
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    std::string path = root + (localUri.empty() || localUri[0] != '/' ? "/" : "") + localUri;
    for (const std::string& candidate : candidates(path)) {
        struct stat st;
        if (lstat(candidate.c_str(), &st) != 0) {
            continue;
        }
        std::string real;
        if (!resolve(candidate, real)) {
            // A dangling link, or one the server cannot follow either: only an
            // existing target could be served, and only when it lies inside.
            continue;
        }
        if (!inside(realRoot, real)) {
            return true;
        }
    }
    return false;
}

int beginRequest(mg_connection* conn)
{
    const mg_request_info* info = mg_get_request_info(conn);
    const char* root = mg_get_option(mg_get_context(conn), "document_root");
    if (!info || !info->local_uri || !root || !root[0]) {
        return 0;
    }
    if (!leavesRoot(root, info->local_uri)) {
        return 0;
    }
    Debug::out(LOG_ERROR, "Webserver refused %s: it leads out of the web root", info->local_uri);
    mg_printf(conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return 404;
}

}   // namespace WebRootGuard
