#include "core/HostSystem.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
RealHostSystem g_real;
std::atomic<IHostSystem*> g_default{&g_real};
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
    g_current.store(replacement ? replacement : g_default.load());
}

void HostSystem::setDefault(IHostSystem* host)
{
    IHostSystem* previous = g_default.exchange(host ? host : &g_real);
    // Whoever still used the old default now uses the new one; a replacement stays.
    g_current.compare_exchange_strong(previous, g_default.load());
}

IHostSystem& HostSystem::getDefault()
{
    return *g_default.load();
}

namespace {

// In a child, between fork and exec, so async-signal-safe calls only. The
// libraries we use (HTTP client, web server) may hold descriptors without
// close-on-exec; a started program must hold none of them.
void closeDescriptorsFrom(int first)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, (unsigned)first, ~0u, 0u) == 0) {
        return;
    }
#endif
    struct rlimit limit;
    rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    if (end == RLIM_INFINITY || end > 1048576) {
        end = 1048576;
    }
    for (int fd = first; fd < (int)end; fd++) {
        close(fd);
    }
}

void placeDescriptor(int fd, int target)
{
    if (fd < 0) {
        return;
    }
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);
    } else {
        dup2(fd, target);
    }
}

int waitForChild(pid_t pid)
{
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return exitCodeOf(status);
}

// Starts argv[0] (searched in PATH) with only 0, 1 and 2: each given descriptor
// (-1 keeps the program's own) in its place, no other. The program's signal mask
// and its ignored SIGPIPE are not passed on. Returns the child, -1 when it could not start.
pid_t startChild(const std::vector<std::string>& argv, int inFd, int outFd, int errFd)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return -1;
    }

    pid_t pid = fork();
    if (pid == 0) {
        // The report pipe goes to 3 once 0, 1 and 2 are in place; everything above is closed.
        int reportFd = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
        placeDescriptor(inFd, STDIN_FILENO);
        placeDescriptor(outFd, STDOUT_FILENO);
        placeDescriptor(errFd, STDERR_FILENO);
        if (reportFd != 3) {
            dup3(reportFd, 3, O_CLOEXEC);
        }
        closeDescriptorsFrom(4);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execvp(args[0], args.data());
        int err = errno;
        ssize_t ignored = write(3, &err, sizeof(err));
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    if (pid < 0) {
        int err = errno;
        close(report[0]);
        errno = err;
        return -1;
    }
    int execError = 0;
    ssize_t n;
    while ((n = read(report[0], &execError, sizeof(execError))) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == (ssize_t)sizeof(execError)) {
        waitForChild(pid);
        errno = execError;
        return -1;
    }
    return pid;
}

}  // namespace

void HostSystem::closeInheritedDescriptors()
{
    closeDescriptorsFrom(3);
}

int RealHostSystem::shell(const std::string& command)
{
    return waitForChild(startChild({"/bin/sh", "-c", command}, -1, -1, -1));
}

int RealHostSystem::run(const std::vector<std::string>& argv, bool quiet)
{
    int devNull = quiet ? open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
    int res = waitForChild(startChild(argv, -1, devNull, devNull));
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
    int res = waitForChild(startChild(argv, -1, outFd, errFd));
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
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t child = startChild(argv, devNull, fds[1], -1);
    int err = errno;
    if (devNull >= 0) {
        close(devNull);
    }
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        errno = err;
        return nullptr;
    }
    FILE* stream = fdopen(fds[0], "r");
    if (!stream) {
        err = errno;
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
