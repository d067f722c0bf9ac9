#include "fuzz/support/FuzzEnvironment.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/CommandLineFlags.h"
#include "core/ProgramEntry.h"
#include "core/Debug.h"
#include "core/SharedObjects.h"
#include "fuzz/support/FuzzSandbox.h"

namespace {
FuzzEnvironment* g_environment = nullptr;
}

FuzzEnvironment::FuzzEnvironment(bool runHostCommands) : recorder(runHostCommands)
{
    // Every log line is still formatted (a bad format argument is a finding) but
    // lands nowhere: millions of inputs would fill the disk.
    for (const char* log : {"/var/log/qv.log", "/var/log/ikbdlog.txt", "/var/log/qv_conf.log"}) {
        unlink(tempRoot.at(log).c_str());
        if (symlink("/dev/null", tempRoot.at(log).c_str()) != 0) {
            perror("FuzzEnvironment: log link");
            abort();
        }
    }
}

FuzzEnvironment& FuzzEnvironment::start(int* argc, char*** argv, bool runHostCommands)
{
    if (g_environment) {
        return *g_environment;
    }
    FuzzSandbox::enter(FuzzSandbox::fuzzerDirs(*argc, *argv));
    initSharedObjectMutexes();
    initializeFlags();
    // In the sandbox's private /tmp: a memory file system, fast to sync, gone with the process.
    std::string tmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", "/tmp", 1);
    g_environment = new FuzzEnvironment(runHostCommands);   // sets QV_ROOT before anything reads it
    if (tmpdir.empty()) {
        unsetenv("TMPDIR");
    } else {
        setenv("TMPDIR", tmpdir.c_str(), 1);
    }
    Debug::setDefaultLogFile();
    flags.logLevel = LOG_DEBUG;
    return *g_environment;
}

FuzzEnvironment& FuzzEnvironment::get()
{
    if (!g_environment) {
        fprintf(stderr, "FuzzEnvironment::get before start\n");
        abort();
    }
    return *g_environment;
}
