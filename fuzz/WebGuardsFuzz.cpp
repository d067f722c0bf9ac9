// The request headers and names the web server judges before any route runs:
// Host, Origin, Referer and Sec-Fetch-Site (cross-site refusal), Content-Type
// (JSON routes), the path of a static file (nothing outside the web root) and an
// upload's client file name (a plain base name). One input holds the fields one
// per line, in that order.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fuzz/support/FuzzEnvironment.h"
#include "web/CrossSiteGuard.h"
#include "web/UploadStore.h"
#include "web/WebRootGuard.h"

namespace {

std::string webRoot;

// A web root with what a careless or hostile owner could leave in it: links out
// to a folder and a file, a link that stays inside, a folder with an index file.
void makeWebRoot(TempRoot& root)
{
    root.mkdirs("/web/sub");
    root.mkdirs("/secret");
    root.writeFile("/web/index.html", "home");
    root.writeFile("/web/sub/index.html", "sub");
    root.writeFile("/secret/key.txt", "SECRET");
    root.writeFile("/secret/page.html.gz", "SECRET");
    const std::pair<std::string, std::string> links[] = {
        {root.at("/secret"), "/web/out"},
        {root.at("/secret/key.txt"), "/web/key.txt"},
        {root.at("/secret/page.html.gz"), "/web/page.html.gz"},
        {"index.html", "/web/home.html"},
    };
    for (const auto& link : links) {
        if (symlink(link.first.c_str(), root.at(link.second).c_str()) != 0) {
            perror("symlink");
            abort();
        }
    }
    char real[PATH_MAX];
    webRoot = realpath(root.at("/web").c_str(), real) ? real : root.at("/web");
}

bool under(const std::string& dir, const std::string& path)
{
    return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// Anything the server could open for the path once the guard let it through.
void checkServedStaysInside(const std::string& uri)
{
    std::string path = webRoot + (uri.empty() || uri[0] != '/' ? "/" : "") + uri;
    for (const std::string& candidate : {path, path + ".gz", path + "/index.html", path + "/index.html.gz"}) {
        char real[PATH_MAX];
        if (realpath(candidate.c_str(), real) && !under(webRoot, real)) {
            fprintf(stderr, "The guard let %s through, which opens %s\n", uri.c_str(), real);
            abort();
        }
    }
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    makeWebRoot(FuzzEnvironment::start(argc, argv).root());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> fields;
    std::string input((const char*)data, size);
    size_t start = 0;
    while (fields.size() < 7) {
        size_t end = input.find('\n', start);
        fields.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    fields.resize(7);
    // A header value ends at its first NUL, as it would in the server's record.
    auto header = [&](size_t i) { return fields[i].empty() ? nullptr : fields[i].c_str(); };

    CrossSiteGuard::isCrossSite(header(0), header(1), header(2), header(3));
    CrossSiteGuard::isJsonType(header(4));

    std::string uri = fields[5].substr(0, fields[5].find('\0'));
    if (!WebRootGuard::leavesRoot(webRoot, uri)) {
        checkServedStaysInside(uri);
    }

    std::string name = UploadStore::plainBaseName(fields[6].c_str());
    if (!name.empty() && (name.find('/') != std::string::npos || name == "." || name == ".." ||
                          name.find('\0') != std::string::npos)) {
        fprintf(stderr, "Upload name '%s' is no plain base name\n", name.c_str());
        abort();
    }
    return 0;
}
