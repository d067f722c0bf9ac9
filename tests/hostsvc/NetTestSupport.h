#pragma once
// Loopback sockets for the network tests: nothing here leaves 127.0.0.1.
#include <arpa/inet.h>
#include <cstdlib>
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

#include <csignal>
#include <sys/wait.h>

namespace nettest {

// A python3 program as the far end; it prints the port it listens on as its first line.
class PythonPeer {
public:
    explicit PythonPeer(const std::string& script)
    {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execlp("python3", "python3", "-c", script.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (waitReadable(out[0]) && read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        port = (uint16_t)atoi(line.c_str());
    }
    ~PythonPeer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    uint16_t port = 0;

private:
    pid_t pid = -1;
};

// Echoes every byte of one TCP connection back, upper-cased so the echo is told apart.
const char kTcpEchoScript[] =
    "import socket\n"
    "s = socket.socket()\n"
    "s.bind(('127.0.0.1', 0))\n"
    "s.listen(1)\n"
    "print(s.getsockname()[1], flush=True)\n"
    "c, _ = s.accept()\n"
    "while True:\n"
    "    d = c.recv(65536)\n"
    "    if not d:\n"
    "        break\n"
    "    c.sendall(d.upper())\n";

// Answers every UDP datagram with the same bytes reversed.
const char kUdpEchoScript[] =
    "import socket\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind(('127.0.0.1', 0))\n"
    "print(s.getsockname()[1], flush=True)\n"
    "while True:\n"
    "    d, a = s.recvfrom(65536)\n"
    "    s.sendto(d[::-1], a)\n";

}  // namespace nettest
