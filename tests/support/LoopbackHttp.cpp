/*
 * Keeps HTTP in tests on loopback by clearing the proxy variables, and offers a socket that
 * listens but never accepts, so that a client connects and then gets no reply.
 */
#include "tests/support/LoopbackHttp.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

void bypassProxiesForLoopback()
{
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        unsetenv(v);
    }
    setenv("no_proxy", "127.0.0.1", 1);
}

SilentServer::SilentServer()
{
    // Close-on-exec: a program the test starts must not hold the port open.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes the kernel pick a free one at bind(); getsockname() below reads back
    // which.
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof(a)) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, (struct sockaddr*)&a, &len) == 0) {
        boundPort = ntohs(a.sin_port);
    }
}

SilentServer::~SilentServer()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

std::string SilentServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(boundPort) + path;
}
