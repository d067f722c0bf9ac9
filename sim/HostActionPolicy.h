#pragma once
#include <string>
#include <vector>

struct ShellSimpleCommand;

// Decides for quorvane-sim which host commands may really run: those that only
// read, and those that only change files inside the path root. Everything else
// (reboot, mounts, network restarts, the clock, other processes, scripts whose
// content nobody checked) is simulated. When in doubt, a command is simulated.
class HostActionPolicy {
public:
    // root: the path root ("" for /).
    explicit HostActionPolicy(const std::string& root);

    bool commandLineMayRun(const std::string& line) const;
    bool programMayRun(const std::vector<std::string>& argv) const;
    // An absolute path that lies in the root, also once its links are followed.
    bool insideRoot(const std::string& path) const;
    // Where a program's output may be written: in the root, or nowhere.
    bool outputMayGoTo(const std::string& path) const;

private:
    bool simpleCommandMayRun(const ShellSimpleCommand& command) const;
    bool argumentsMayRun(const std::vector<std::string>& argv, const std::vector<size_t>& globAt) const;

    std::string root;       // as given
    std::string realRoot;   // links resolved
};
