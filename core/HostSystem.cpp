#include "core/HostSystem.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

FILE* RealHostSystem::openReadPipe(const std::vector<std::string>& argv, int& pid)
{
    pid = -1;
    if (argv.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    // posix_spawn reports a program it could not start only where the C library's
    // spawn shares the parent's memory (not on older C libraries, nor under
    // qemu-user); elsewhere the child just exits 127. Ask first.
    if (argv[0].find('/') != std::string::npos && access(argv[0].c_str(), X_OK) != 0) {
        return nullptr;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    // Both ends close on exec, so no other child keeps the pipe alive.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The program ignores SIGPIPE otherwise: the child must end when its reader goes away.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t child = -1;
    int res = posix_spawnp(&child, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (res != 0) {
        close(fds[0]);
        errno = res;
        return nullptr;
    }
    FILE* stream = fdopen(fds[0], "r");
    if (!stream) {
        int err = errno;
        close(fds[0]);
        closeReadPipe(nullptr, child);
        errno = err;
        return nullptr;
    }
    pid = child;
    return stream;
}

int RealHostSystem::closeReadPipe(FILE* pipe, int pid)
{
    if (pipe) {
        fclose(pipe);
    }
    if (pid <= 0) {
        return -1;
    }
    // A child stuck on a stalled source would never notice the closed pipe.
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return exitCodeOf(status);
}
