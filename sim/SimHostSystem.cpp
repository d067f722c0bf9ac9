/*
 * Stands between the program and the host's commands: the overrides for commands and pipes ask a
 * HostActionPolicy first and then either call RealHostSystem or hand a text form to simulate.
 * Mounts, unmounts and clock changes go straight to simulate. The recorded texts collect in a list
 * under the mutex until takeActions or takeActionsJson empties it.
 */
#include "sim/SimHostSystem.h"

#include <cstdio>

#include "core/Debug.h"
#include "core/PathRoot.h"
#include "core/Utils.h"
#include "sim/HostActionPolicy.h"

namespace {

// Kept for the control socket; a simulator nobody asks keeps only the latest.
const size_t kMaxActions = 1000;

std::string commandText(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& a : argv) {
        line += (line.empty() ? "" : " ") + PathRoot::shellWord(a);
    }
    return line;
}

HostActionPolicy policy()
{
    return HostActionPolicy(PathRoot::get());   // tests switch roots between cases
}

// From before main on, also for commands that run ahead of the chips.
struct InstallAsDefault {
    // Calling get() builds the instance on first use, so it exists here whatever order the static
    // objects are initialised in.
    InstallAsDefault() { HostSystem::setDefault(&SimHostSystem::get()); }
} installAsDefault;

}  // namespace

SimHostSystem& SimHostSystem::get()
{
    static SimHostSystem instance;
    return instance;
}

// Returns 0 so that callers carry on as if the command had worked. One entry is added and at most
// one dropped, so the list never holds more than kMaxActions.
int SimHostSystem::simulate(const std::string& action)
{
    Debug::out(LOG_INFO, "simulated: %s", action.c_str());
    std::lock_guard<std::mutex> lock(mtx);
    actions.push_back(action);
    if (actions.size() > kMaxActions) {
        actions.pop_front();
    }
    return 0;
}

int SimHostSystem::shell(const std::string& command)
{
    if (!policy().commandLineMayRun(command)) {
        return simulate(command);
    }
    return RealHostSystem::shell(command);
}

int SimHostSystem::run(const std::vector<std::string>& argv, bool quiet)
{
    if (!policy().programMayRun(argv)) {
        return simulate(commandText(argv));
    }
    return RealHostSystem::run(argv, quiet);
}

int SimHostSystem::runWithOutput(const std::vector<std::string>& argv, const std::string& stdoutPath,
                                 const std::string& stderrPath)
{
    // One policy serves all three checks, and all must pass: a permitted program with a refused
    // output path isn't run at all. The record then holds the command only, without its output
    // paths.
    HostActionPolicy p = policy();
    if (!p.programMayRun(argv) || !p.outputMayGoTo(stdoutPath) || !p.outputMayGoTo(stderrPath)) {
        return simulate(commandText(argv));
    }
    return RealHostSystem::runWithOutput(argv, stdoutPath, stderrPath);
}

int SimHostSystem::mount(const std::string& source, const std::string& target, const std::string& fsType,
                         unsigned long, const std::string&)
{
    // The options stay out of the record: they can hold a share's password.
    return simulate(commandText({"mount", "-t", fsType, source, target}));
}

int SimHostSystem::umount(const std::string& target, int)
{
    return simulate(commandText({"umount", target}));
}

int SimHostSystem::setClock(const struct timeval& tv)
{
    // Only whole seconds are recorded; tv_usec is dropped.
    return simulate("date -s @" + std::to_string((long long)tv.tv_sec));
}

FILE* SimHostSystem::openReadPipe(const std::vector<std::string>& argv, int& pid)
{
    if (!policy().programMayRun(argv)) {
        simulate(commandText(argv));
        // No child process exists, hence -1. Reading /dev/null ends at once, so a caller's read
        // loop sees a program that printed nothing; "e" keeps the descriptor from passing to
        // programs started later.
        pid = -1;
        return fopen("/dev/null", "re");
    }
    return RealHostSystem::openReadPipe(argv, pid);
}

std::vector<std::string> SimHostSystem::takeActions()
{
    // Copying and clearing under one lock means an action recorded by another thread lands either
    // in this result or in the next, never in both or neither.
    std::lock_guard<std::mutex> lock(mtx);
    std::vector<std::string> taken(actions.begin(), actions.end());
    actions.clear();
    return taken;
}

std::string SimHostSystem::takeActionsJson()
{
    // Empties the list just as takeActions does, and the lock is already released while the text
    // is built. With no actions the result is "[]".
    std::vector<std::string> taken = takeActions();
    std::string out = "[";
    for (size_t i = 0; i < taken.size(); i++) {
        out += std::string(i ? "," : "") + "\"" + Utils::jsonEscape(taken[i]) + "\"";
    }
    return out + "]";
}
