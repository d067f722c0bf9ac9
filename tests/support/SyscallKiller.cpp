/*
 * Runs strace as a child attached to a program that is already running, and turns its output into
 * a list of calls. The constructor removes old output and forks the tracer, attached() waits for
 * the notice on its error channel, and finish() reaps it and parses the trace. A recorded name and
 * occurrence can serve as killAt in a later run. The tracer pid is -1 once reaped, so a second
 * finish(), such as the destructor's, does not wait again and only reads the trace.
 */
#include "tests/support/SyscallKiller.h"

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The calls that change a file or tell a peer something; reads change nothing.
const char* const kCalls =
    "openat,creat,write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,sync_file_range,close,rename,renameat,"
    "renameat2,unlink,unlinkat,ftruncate,truncate,fchmod,fchmodat,chmod,mkdir,mkdirat,link,linkat,symlink,"
    "symlinkat,fallocate,copy_file_range,sendto,sendmsg";

std::string readAll(const std::string& path)
{
    // A file that does not exist yet reads as "", so attached() can poll before strace has created
    // it.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

bool SyscallKiller::available()
{
    // Shows only that strace can be found and started, not that the system lets it attach to a
    // process.
    return system("strace -V >/dev/null 2>&1") == 0;
}

SyscallKiller::SyscallKiller(pid_t program, const std::vector<std::string>& paths, const SyscallPoint* killAt,
                             const std::string& workDir)
    : tracePath(workDir + "/strace.out"), errorPath(workDir + "/strace.err")
{
    // No -q: attached() waits for the attach notice.
    // -y names the file behind every descriptor, so the calls can be told apart.
    std::vector<std::string> args = {"strace", "-f", "-y", "-s", "40", "-o", tracePath, "-e",
                                     std::string("trace=") + kCalls};
    for (const std::string& p : paths) {
        args.push_back("-P");
        args.push_back(p);
    }
    if (killAt) {
        args.push_back("-e");
        // The third write, for instance, becomes inject=write:signal=KILL:when=3.
        args.push_back("inject=" + killAt->name + ":signal=KILL:when=" + std::to_string(killAt->occurrence));
    }
    args.push_back("-p");
    args.push_back(std::to_string(program));
    // Must happen before the fork: an attach notice left by an earlier run would make attached()
    // return true too soon.
    unlink(tracePath.c_str());
    unlink(errorPath.c_str());

    tracer = fork();
    if (tracer == 0) {
        // A test that dies takes its tracer with it, so no program stays stopped under it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = ::open("/dev/null", O_RDONLY);
        int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in >= 0) {
            dup2(in, 0);
            dup2(in, 1);
        }
        if (err >= 0) {
            dup2(err, 2);
        }
        std::vector<char*> argv;
        // argv points into the strings of args, so args must stay unchanged until the exec.
        for (std::string& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        execvp("strace", argv.data());
        _exit(127);
    }
}

SyscallKiller::~SyscallKiller()
{
    finish();
}

bool SyscallKiller::attached(int ms)
{
    for (int waited = 0; tracer > 0 && waited <= ms; waited += 5) {
        // The notice is checked before the tracer's state, so a tracer that attached and has
        // already ended still counts as attached.
        if (readAll(errorPath).find(" attached") != std::string::npos) {
            return true;
        }
        int status;
        if (waitpid(tracer, &status, WNOHANG) == tracer) {
            tracer = -1;
            return false;
        }
        usleep(5000);
    }
    return false;
}

std::vector<SyscallPoint> SyscallKiller::finish()
{
    if (tracer > 0) {
        // It ends with the program; SIGINT detaches from one still running.
        bool ended = false;
        // Waits in stages: 10 s for an end by itself, 5 s more after SIGINT, then SIGKILL.
        for (int waited = 0; !ended && waited < 10000; waited += 5) {
            ended = waitpid(tracer, nullptr, WNOHANG) == tracer;
            if (!ended) {
                usleep(5000);
            }
        }
        if (!ended) {
            kill(tracer, SIGINT);
            for (int waited = 0; !ended && waited < 5000; waited += 5) {
                ended = waitpid(tracer, nullptr, WNOHANG) == tracer;
                if (!ended) {
                    usleep(5000);
                }
            }
        }
        if (!ended) {
            kill(tracer, SIGKILL);
            waitpid(tracer, nullptr, 0);
        }
        tracer = -1;
    }
    std::vector<SyscallPoint> calls;
    std::map<std::pair<int, std::string>, int> counts;
    std::istringstream lines(readAll(tracePath));
    for (std::string line; std::getline(lines, line);) {
        // "<tid> <name>(<args>) = <result>"; resumed calls, signals and exits are not entries.
        size_t digits = 0;
        while (digits < line.size() && isdigit((unsigned char)line[digits])) {
            digits++;
        }
        size_t name = line.find_first_not_of(' ', digits);
        if (digits == 0 || name == std::string::npos || !islower((unsigned char)line[name])) {
            continue;
        }
        size_t paren = line.find('(', name);
        if (paren == std::string::npos) {
            continue;
        }
        SyscallPoint p;
        p.thread = std::stoi(line.substr(0, digits));
        p.name = line.substr(name, paren - name);
        // Numbered from 1 for each thread and name: writes by threads 7, 8 and 7 get 1, 1 and 2.
        // strace keeps its when= count per thread as well, so the number fits killAt.
        p.occurrence = ++counts[{p.thread, p.name}];
        p.text = line.substr(name);
        calls.push_back(p);
    }
    return calls;
}

std::string SyscallKiller::diagnostics() const
{
    return readAll(errorPath);
}
