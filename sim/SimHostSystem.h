#pragma once
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/HostSystem.h"

// The host seam of quorvane-sim and the tests: what acts only inside the path
// root (unpacking, copies and deletes, decoding) runs for real; what would
// change the machine (reboot, mounts, network restarts, the clock, unknown
// commands and scripts) is recorded, logged as "simulated: <command>" and
// answered as success. Linking the simulated chips makes it the program's host
// from its first command on.
class SimHostSystem : public RealHostSystem {
public:
    static SimHostSystem& get();

    int shell(const std::string& command) override;
    int run(const std::vector<std::string>& argv, bool quiet) override;
    int runWithOutput(const std::vector<std::string>& argv, const std::string& stdoutPath,
                      const std::string& stderrPath) override;
    int mount(const std::string& source, const std::string& target, const std::string& fsType,
              unsigned long flags, const std::string& data) override;
    int umount(const std::string& target, int flags) override;
    int setClock(const struct timeval& tv) override;
    // A simulated program gives an empty output.
    FILE* openReadPipe(const std::vector<std::string>& argv, int& pid) override;

    // The simulated actions since the last call, oldest first.
    std::vector<std::string> takeActions();
    // The same as a JSON array of strings (the control socket's "host" request).
    std::string takeActionsJson();

private:
    SimHostSystem() = default;
    int simulate(const std::string& action);

    std::mutex mtx;
    std::deque<std::string> actions;
};
