#pragma once
#include <string>

// HTTP in tests goes to loopback servers only: no proxy of the machine's may stand
// between the program and them.
void bypassProxiesForLoopback();

// A loopback port whose connections the kernel completes and nobody ever answers.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return boundPort; }   // 0 when it could not listen
    std::string url(const std::string& path) const;

private:
    int fd = -1;
    int boundPort = 0;
};
