#include "core/HostSystem.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
RealHostSystem g_real;
std::atomic<IHostSystem*> g_current{&g_real};

int exitCodeOf(int status)
{
    if (status == -1) {
        return -1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return -1;
}
}

IHostSystem& HostSystem::get()
{
    return *g_current.load();
}

void HostSystem::set(IHostSystem* replacement)
{
    g_current.store(replacement ? replacement : &g_real);
}

int RealHostSystem::shell(const std::string& command)
{
    return exitCodeOf(system(command.c_str()));
}

namespace {

// Forks and execs argv; the child points stdout/stderr at the given
// descriptors first (-1 keeps them).
int forkExec(const std::vector<std::string>& argv, int outFd, int errFd)
{
    if (argv.empty()) {
        return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        if (outFd >= 0) {
            dup2(outFd, STDOUT_FILENO);
        }
        if (errFd >= 0) {
            dup2(errFd, STDERR_FILENO);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return exitCodeOf(status);
}

}  // namespace

int RealHostSystem::run(const std::vector<std::string>& argv, bool quiet)
{
    int devNull = quiet ? open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
    int res = forkExec(argv, devNull, devNull);
    if (devNull >= 0) {
        close(devNull);
    }
    return res;
}

int RealHostSystem::runWithOutput(const std::vector<std::string>& argv, const std::string& stdoutPath,
                                  const std::string& stderrPath)
{
    int outFd = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int errFd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int res = forkExec(argv, outFd, errFd);
    if (outFd >= 0) {
        close(outFd);
    }
    if (errFd >= 0) {
        close(errFd);
    }
    return res;
}

int RealHostSystem::mount(const std::string& source, const std::string& target, const std::string& fsType,
                          unsigned long flags, const std::string& data)
{
    return ::mount(source.c_str(), target.c_str(), fsType.c_str(), flags, data.empty() ? nullptr : data.c_str());
}

int RealHostSystem::umount(const std::string& target, int flags)
{
    return ::umount2(target.c_str(), flags);
}

int RealHostSystem::setClock(const struct timeval& tv)
{
    return settimeofday(&tv, nullptr);
}
