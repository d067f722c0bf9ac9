/*
 * Sends request bytes to the control socket and reads back one line for each call, keeping
 * whatever was read past that line for the next call. A failed connect leaves fd at -1, and
 * requests then return an empty string.
 */
#include "sim/ControlSocketClient.h"

#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

ControlSocketClient::~ControlSocketClient()
{
    close();
}

bool ControlSocketClient::connect(const std::string& socketPath)
{
    close();
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socketPath.c_str());
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, (sockaddr*)&addr, sizeof(addr)) != 0) {
        close();
    }
    return fd >= 0;
}

void ControlSocketClient::close()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    pending.clear();
}

std::string ControlSocketClient::requestRaw(const std::string& bytes)
{
    if (fd < 0) {
        return "";
    }
    for (size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL: a simulator that died must not take its client with it.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += (size_t)n;
    }
    std::string reply;
    // Bytes left over from the last call come first. If two lines were sent together, the second
    // reply may already be complete here, and then no read is needed.
    reply.swap(pending);
    size_t end = reply.find('\n');
    buf.resize(1 << 20);
    while (end == std::string::npos) {
        ssize_t n = read(fd, &buf[0], buf.size());
        if (n <= 0) {
            return "";
        }
        size_t searched = reply.size();   // a reply may be megabytes: look only at what came
        reply.append(buf.data(), (size_t)n);
        end = reply.find('\n', searched);
    }
    // The tail is saved before resize cuts it off.
    pending = reply.substr(end + 1);
    reply.resize(end);
    return reply;
}
