#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "sim/ControlSocketClient.h"

class TempRoot;

std::string toHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> fromHex(const std::string& hex);

// One ST command's answer through the control socket.
struct SimReply {
    bool ok = false;
    uint8_t status = 0xFF;   // no status seen
    std::vector<uint8_t> xfer;
    std::vector<uint8_t> in;
};

// The real quorvane-sim executable run as its own process in a test's scratch
// root, driven through its control socket, stopped by SIGINT.
class SimProgram {
public:
    // shell: what the program forks as its interactive shell child (none by default).
    explicit SimProgram(const TempRoot& root, const std::vector<std::string>& args = {},
                        const std::string& outputFile = "/dev/null", const std::string& shell = "/bin/true");
    ~SimProgram();
    SimProgram(const SimProgram&) = delete;
    SimProgram& operator=(const SimProgram&) = delete;

    // The executable built next to the test programs.
    static std::string executable();

    bool started() const { return pid > 0; }
    pid_t processId() const { return pid; }

    // Connects to the control socket once it exists (up to 10 s).
    bool connect();
    // Connects, then repeats `ready` until the core loop answers it (up to 5 s more).
    bool connectWhenReady(const std::vector<uint8_t>& ready);

    // One request line, one reply line (without its newline); "" when the link broke.
    std::string request(const std::string& line);
    SimReply st(const std::vector<uint8_t>& command, const std::vector<uint8_t>& out = {});

    // SIGINT and wait; true when the program ended by itself with code 0.
    bool quit();
    // True when the program ended on its own within ms (exit code 0 when exitCode is given).
    bool exitedWithin(int ms, int* exitCode = nullptr);

private:
    std::string socketPath;
    pid_t pid = -1;
    ControlSocketClient client;
};
