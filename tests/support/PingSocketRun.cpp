/*
 * Runs the current test where ICMP datagram sockets can be opened. When they are refused here, the
 * parent prepares every string, forks, and the child enters a new network namespace, sets it up
 * and executes the same test program filtered to this one test. The parent collects the output
 * through a pipe until it ends or a deadline passes, then turns exit code and text into an
 * outcome. A marker in the child's environment keeps the second run from starting a third.
 */
#include "tests/support/PingSocketRun.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/Utils.h"
#include "tests/support/ProgramCommand.h"

extern char** environ;

namespace {

const char kMarker[] = "QV_TEST_PRIVATE_NETWORK=1";
// These codes report a child that stopped before the test program took over: 77 becomes
// NO_NAMESPACE, 78 ends as FAILED like other nonzero codes.
const int kNoNamespaceExit = 77;
const int kSetupFailedExit = 78;
const uint32_t kChildLimitMs = 300000;

bool pingSocketsAllowed()
{
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// The child between fork and exec: only system calls, nothing that allocates.
void say(const char* text)
{
    ssize_t n = write(2, text, strlen(text));
    (void)n;
}

bool writeFile(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return ok;
}

// Filled before the fork, so the child need not allocate. argv and envp hold bare pointers into
// the caller's words, marker and environ, which must stay alive and unchanged until the exec.
struct ChildPlan {
    char uidMap[64];
    char gidMap[64];
    char groupRange[64];       // as root in the namespace
    char mappedRange[64];      // as the mapped root of a user namespace
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// Leaves only through execve() or _exit(), so the forked copy never returns into the parent's code
// or runs its exit handlers.
[[noreturn]] void childRun(const ChildPlan& plan)
{
    const char* range = plan.groupRange;
    if (unshare(CLONE_NEWNET) != 0) {
        // Not privileged: a user namespace of our own owns the network namespace.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            say("network namespaces are refused here too: ");
            say(strerror(errno));
            say("\n");
            _exit(kNoNamespaceExit);
        }
        // Without privileges the kernel accepts gid_map only after setgroups is denied, so that
        // write comes first.
        if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", plan.uidMap) ||
            !writeFile("/proc/self/gid_map", plan.gidMap)) {
            say("could not map the user namespace\n");
            _exit(kSetupFailedExit);
        }
        // The process's group is 0 in here now, so the range has to name 0 instead of the outer
        // id.
        range = plan.mappedRange;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    // The set call replaces all flags, so IFF_UP is added to those just read.
    ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (!up) {
        say("could not bring up the namespace's loopback\n");
        _exit(kSetupFailedExit);
    }
    // The namespace's own copy of the setting, not the machine's.
    if (!writeFile("/proc/sys/net/ipv4/ping_group_range", range)) {
        say("could not allow ping sockets in the namespace\n");
        _exit(kSetupFailedExit);
    }
    execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    say("could not start the test program again\n");
    _exit(kSetupFailedExit);
}

}  // namespace

PingSocketRun runWherePingSocketsAreAllowed()
{
    PingSocketRun run;
    if (pingSocketsAllowed()) {
        run.outcome = PingSocketRun::HERE;
        return run;
    }
    if (getenv("QV_TEST_PRIVATE_NETWORK")) {
        run.outcome = PingSocketRun::FAILED;
        run.output = "ping sockets are refused inside the private network namespace too";
        return run;
    }

    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[PATH_MAX] = {0};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        run.outcome = PingSocketRun::FAILED;
        run.output = std::string("readlink /proc/self/exe: ") + strerror(errno);
        return run;
    }
    // Under an emulator the test program is started through it again.
    std::vector<std::string> words = programCommand(self);
    words.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    ChildPlan plan;
    // The ids are read before the child unshares, as an unmapped user namespace no longer shows
    // them. User 1000 gives "0 1000 1": one id, 0 inside, 1000 outside.
    snprintf(plan.uidMap, sizeof(plan.uidMap), "0 %u 1", (unsigned)getuid());
    snprintf(plan.gidMap, sizeof(plan.gidMap), "0 %u 1", (unsigned)getgid());
    snprintf(plan.groupRange, sizeof(plan.groupRange), "%u %u", (unsigned)getgid(), (unsigned)getgid());
    snprintf(plan.mappedRange, sizeof(plan.mappedRange), "0 0");
    for (std::string& w : words) {
        plan.argv.push_back(&w[0]);
    }
    plan.argv.push_back(nullptr);
    std::string marker = kMarker;
    for (char** e = environ; *e; e++) {
        plan.envp.push_back(*e);
    }
    plan.envp.push_back(&marker[0]);
    plan.envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        run.outcome = PingSocketRun::FAILED;
        run.output = std::string("pipe: ") + strerror(errno);
        return run;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Copies made by dup2() lack close-on-exec, so 1 and 2 survive the exec while both pipe
        // ends close.
        dup2(out[1], 1);
        dup2(out[1], 2);
        childRun(plan);
    }
    // While the parent held this write end, read() would never report the end of the output.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        run.outcome = PingSocketRun::FAILED;
        run.output = std::string("fork: ") + strerror(errno);
        return run;
    }
    uint32_t deadline = Utils::getEndTime(kChildLimitMs);
    bool timedOut = false;
    for (;;) {
        struct pollfd p = {out[0], POLLIN, 0};
        // The one-second limit lets the deadline be checked even when the child prints nothing.
        if (poll(&p, 1, 1000) > 0) {
            char buf[4096];
            ssize_t n = read(out[0], buf, sizeof(buf));
            if (n <= 0) {
                break;
            }
            run.output.append(buf, (size_t)n);
        }
        if (Utils::isPast(deadline)) {
            timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal, such as the SIGKILL above, has no exit code and gets -1.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == kNoNamespaceExit) {
        run.outcome = PingSocketRun::NO_NAMESPACE;
    } else if (!timedOut && code == 0 && run.output.find("[  PASSED  ] 1 test.") != std::string::npos &&
               run.output.find("[  SKIPPED ]") == std::string::npos) {
        run.outcome = PingSocketRun::PASSED;
    } else {
        run.outcome = PingSocketRun::FAILED;
        if (timedOut) {
            run.output += "\n(stopped: no end after " + std::to_string(kChildLimitMs / 1000) + " s)";
        }
    }
    return run;
}
