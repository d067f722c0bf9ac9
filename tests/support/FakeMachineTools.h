#pragma once
#include <string>
#include <vector>

class TempRoot;

// Stand-ins for the tools that change a machine (reboot, network, mounts, the
// clock, killall), first in PATH while the object lives, so that a command the
// simulator should have simulated ends up here and never on the real machine.
// Each call is logged as its name and arguments.
class FakeMachineTools {
public:
    explicit FakeMachineTools(const TempRoot& root);
    ~FakeMachineTools();
    FakeMachineTools(const FakeMachineTools&) = delete;
    FakeMachineTools& operator=(const FakeMachineTools&) = delete;

    // The calls that reached a stand-in, one line each.
    std::vector<std::string> calls() const;

private:
    std::string dir;
    std::string log;
    std::string oldPath;
    bool hadPath = false;
};
