#pragma once
// Loopback sockets for the network tests: nothing here leaves 127.0.0.1.
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace nettest {

const uint32_t kLoopback = 0x7F000001;

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    return a;
}

inline uint16_t portOf(int fd)
{
    sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &len);
    return ntohs(a.sin_port);
}

// A socket bound to 127.0.0.1 on a port the system picks (listening for TCP).
inline int boundSocket(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = loopback(0);
    bind(fd, (sockaddr*)&a, sizeof(a));
    if (type == SOCK_STREAM) {
        listen(fd, 4);
    }
    return fd;
}

inline int tcpConnect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool waitReadable(int fd, int timeoutMs = 5000)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// Waits until the socket holds at least n bytes (TCP) without taking them.
inline bool waitBytes(int fd, int n, int timeoutMs = 5000)
{
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        int have = 0;
        ioctl(fd, FIONREAD, &have);
        if (have >= n) {
            return true;
        }
        usleep(5000);
    }
    return false;
}

inline std::vector<uint8_t> bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

inline std::vector<uint8_t> readAll(int fd, size_t n, int timeoutMs = 5000)
{
    std::vector<uint8_t> out;
    while (out.size() < n && waitReadable(fd, timeoutMs)) {
        uint8_t buf[4096];
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

}  // namespace nettest
