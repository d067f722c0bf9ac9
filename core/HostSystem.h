#pragma once
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/time.h>
#include <vector>

// The one seam through which the program changes the host: shell commands,
// programs run without a shell, mounts, the clock and reboots. The real host is
// the default only in quorvane: linking the simulated chips installs a host that
// simulates whatever would change the machine. Tests may install a recorder.
class IHostSystem {
public:
    virtual ~IHostSystem() = default;

    // Runs the command through /bin/sh; returns the exit code, -1 when it could not run.
    virtual int shell(const std::string& command) = 0;

    // Runs argv[0] (searched in PATH) with the arguments as separate strings, no
    // shell involved. quiet sends its stdout and stderr to /dev/null. Returns the
    // exit code, -1 when it could not run.
    virtual int run(const std::vector<std::string>& argv, bool quiet) = 0;

    // Like run, with stdout and stderr appended to the two files. The default
    // (for recorders that do not care about the output) just runs it.
    virtual int runWithOutput(const std::vector<std::string>& argv, const std::string& stdoutPath,
                              const std::string& stderrPath)
    {
        (void)stdoutPath;
        (void)stderrPath;
        return run(argv, false);
    }

    virtual int mount(const std::string& source, const std::string& target, const std::string& fsType,
                      unsigned long flags, const std::string& data) = 0;
    virtual int umount(const std::string& target, int flags) = 0;
    virtual int setClock(const struct timeval& tv) = 0;

    // Starts argv[0] (searched in PATH) without a shell, stdin from /dev/null and its
    // stdout as a pipe for the caller to read. Returns the read end, null when it could
    // not start (errno tells why); pid receives the child. A replacement that does not
    // provide this starts nothing.
    virtual FILE* openReadPipe(const std::vector<std::string>& argv, int& pid)
    {
        (void)argv;
        pid = -1;
        errno = ENOSYS;
        return nullptr;
    }
    // Closes the read end and ends the program, whose output nobody reads any more,
    // then reaps it. Returns its exit code, -1 when it did not exit by itself.
    virtual int closeReadPipe(FILE* pipe, int pid)
    {
        (void)pid;
        if (pipe) {
            fclose(pipe);
        }
        return -1;
    }
};

class HostSystem {
public:
    static IHostSystem& get();
    // Installs a replacement (tests); null restores the default. Not owned.
    static void set(IHostSystem* replacement);
    // The default host, also what set(nullptr) returns to. Not owned.
    static void setDefault(IHostSystem* host);
    static IHostSystem& getDefault();
    // For a child forked outside the seam (the shell on the pseudo-terminal), just
    // before exec: closes every descriptor above 2. Async-signal-safe.
    static void closeInheritedDescriptors();
};

// The real implementation, also usable by a recorder that passes commands on.
class RealHostSystem : public IHostSystem {
public:
    int shell(const std::string& command) override;
    int run(const std::vector<std::string>& argv, bool quiet) override;
    int runWithOutput(const std::vector<std::string>& argv, const std::string& stdoutPath,
                      const std::string& stderrPath) override;
    int mount(const std::string& source, const std::string& target, const std::string& fsType,
              unsigned long flags, const std::string& data) override;
    int umount(const std::string& target, int flags) override;
    int setClock(const struct timeval& tv) override;
    FILE* openReadPipe(const std::vector<std::string>& argv, int& pid) override;
    int closeReadPipe(FILE* pipe, int pid) override;
};
