/*
 * Writes one small shell script per tool name into the root's /fakebin and keeps that directory at
 * the front of PATH for as long as the object lives. Each script appends a line to calls.log,
 * which calls() reads back.
 */
#include "tests/support/FakeMachineTools.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "core/PathRoot.h"
#include "tests/support/TempRoot.h"

namespace {
const char* const kTools[] = {"reboot", "shutdown", "halt",    "poweroff", "init",      "ifconfig", "ifup",
                              "ifdown", "ip",       "wpa_cli", "dhcpcd",   "systemctl", "service",  "date",
                              "hwclock", "timedatectl", "killall", "kill",   "mount",     "umount",
                              "wpa_supplicant"};
}

FakeMachineTools::FakeMachineTools(const TempRoot& root) : dir(root.at("/fakebin")), log(root.at("/fakebin/calls.log"))
{
    root.mkdirs("/fakebin");
    for (const char* tool : kTools) {
        std::string path = dir + "/" + tool;
        std::ofstream script(path);
        script << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " << PathRoot::shellWord(log) << "\n";
        script.close();
        chmod(path.c_str(), 0755);
    }
    // An unset PATH is told apart from an empty one, so the destructor can remove the variable
    // again.
    const char* path = getenv("PATH");
    hadPath = path != nullptr;
    oldPath = path ? path : "";
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
}

FakeMachineTools::~FakeMachineTools()
{
    if (hadPath) {
        setenv("PATH", oldPath.c_str(), 1);
    } else {
        unsetenv("PATH");
    }
}

std::vector<std::string> FakeMachineTools::calls() const
{
    // Before the first call there is no log; the open fails and the list stays empty.
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}
