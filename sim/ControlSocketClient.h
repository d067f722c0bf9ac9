#pragma once
#include <string>

// One connection to a running simulator's control socket: a request line out,
// its reply line back.
class ControlSocketClient {
public:
    ControlSocketClient() = default;
    ~ControlSocketClient();
    ControlSocketClient(const ControlSocketClient&) = delete;
    ControlSocketClient& operator=(const ControlSocketClient&) = delete;

    bool connect(const std::string& socketPath);
    bool connected() const { return fd >= 0; }
    void close();

    // Sends the line and its newline; the reply comes without its newline, "" when the link broke.
    std::string request(const std::string& line) { return requestRaw(line + "\n"); }
    // Sends the bytes as they are; a send cut short by the far end still reads what it answered.
    std::string requestRaw(const std::string& bytes);

private:
    int fd = -1;
    std::string pending;   // what came after the last reply's newline
    std::string buf;
};
