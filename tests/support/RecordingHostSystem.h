#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "core/HostSystem.h"

// Stands in for the host while a test runs: every command is recorded. With
// passThrough set, commands are also handed to the default host (for peers like
// unzip that a test wants to really run inside its scratch root); where the
// simulated chips are linked, that host still simulates what would change the machine.
class RecordingHostSystem : public IHostSystem {
public:
    explicit RecordingHostSystem(bool passThrough = false);
    ~RecordingHostSystem() override;

    int shell(const std::string& command) override;
    int run(const std::vector<std::string>& argv, bool quiet) override;
    int runWithOutput(const std::vector<std::string>& argv, const std::string& stdoutPath,
                      const std::string& stderrPath) override;
    int mount(const std::string& source, const std::string& target, const std::string& fsType, unsigned long flags,
              const std::string& data) override;
    int umount(const std::string& target, int flags) override;
    int setClock(const struct timeval& tv) override;
    // Recorded like run(); without passThrough nothing starts (null).
    FILE* openReadPipe(const std::vector<std::string>& argv, int& pid) override;
    int closeReadPipe(FILE* pipe, int pid) override;

    std::vector<std::string> commands() const;   // shell lines and run argv joined by blanks
    bool ran(const std::string& prefix) const;    // some command starts with prefix
    void clear();

    bool passThrough;
    int result = 0;   // what recorded-only calls return

private:
    mutable std::mutex mtx;
    std::vector<std::string> log;
};
