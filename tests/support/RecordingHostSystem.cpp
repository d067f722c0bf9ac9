/*
 * Takes the host's place through HostSystem::set for as long as the object lives and writes down
 * the commands it is asked to run. Recording calls append one line to the log under the mutex, so
 * threads may issue commands while a test reads them. Shell, run and pipe calls then go to the
 * default host or get a canned outcome, while mounts, unmounts and clock changes are not handed on
 * even with passThrough set.
 */
#include "tests/support/RecordingHostSystem.h"

RecordingHostSystem::RecordingHostSystem(bool pass) : passThrough(pass)
{
    HostSystem::set(this);
}

RecordingHostSystem::~RecordingHostSystem()
{
    HostSystem::set(nullptr);
}

int RecordingHostSystem::shell(const std::string& command)
{
    {
        // The lock ends before the command runs, so a slow one does not block other threads or
        // commands().
        std::lock_guard<std::mutex> lock(mtx);
        log.push_back(command);
    }
    return passThrough ? HostSystem::getDefault().shell(command) : result;
}

namespace {
std::string joined(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& a : argv) {
        // Blanks inside an argument are not marked: {"a b"} and {"a", "b"} give the same log line.
        line += (line.empty() ? "" : " ") + a;
    }
    return line;
}
}

int RecordingHostSystem::run(const std::vector<std::string>& argv, bool quiet)
{
    {
        std::lock_guard<std::mutex> lock(mtx);
        log.push_back(joined(argv));
    }
    return passThrough ? HostSystem::getDefault().run(argv, quiet) : result;
}

FILE* RecordingHostSystem::openReadPipe(const std::vector<std::string>& argv, int& pid)
{
    {
        std::lock_guard<std::mutex> lock(mtx);
        log.push_back(joined(argv));
    }
    if (passThrough) {
        return HostSystem::getDefault().openReadPipe(argv, pid);
    }
    pid = -1;
    // Looks to the caller like a program that was not found, with no child to wait for.
    errno = ENOENT;
    return nullptr;
}

int RecordingHostSystem::closeReadPipe(FILE* pipe, int pid)
{
    return HostSystem::getDefault().closeReadPipe(pipe, pid);
}

int RecordingHostSystem::runWithOutput(const std::vector<std::string>& argv, const std::string& stdoutPath,
                                       const std::string& stderrPath)
{
    {
        std::lock_guard<std::mutex> lock(mtx);
        log.push_back(joined(argv));
    }
    return passThrough ? HostSystem::getDefault().runWithOutput(argv, stdoutPath, stderrPath) : result;
}

int RecordingHostSystem::mount(const std::string& source, const std::string& target, const std::string& fsType,
                               unsigned long, const std::string&)
{
    std::lock_guard<std::mutex> lock(mtx);
    log.push_back("mount " + fsType + " " + source + " " + target);
    return result;
}

int RecordingHostSystem::umount(const std::string& target, int)
{
    std::lock_guard<std::mutex> lock(mtx);
    log.push_back("umount " + target);
    return result;
}

int RecordingHostSystem::setClock(const struct timeval& tv)
{
    std::lock_guard<std::mutex> lock(mtx);
    log.push_back("setclock " + std::to_string(tv.tv_sec));
    return result;
}

std::vector<std::string> RecordingHostSystem::commands() const
{
    std::lock_guard<std::mutex> lock(mtx);
    return log;
}

bool RecordingHostSystem::ran(const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(mtx);
    for (const std::string& c : log) {
        // A command shorter than prefix cannot match; an empty prefix matches as soon as anything
        // was logged.
        if (c.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

void RecordingHostSystem::clear()
{
    std::lock_guard<std::mutex> lock(mtx);
    log.clear();
}
