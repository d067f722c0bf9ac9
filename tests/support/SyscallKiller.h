#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// One system call of a traced program: the occurrence-th call of `name` made by one
// of its threads (counted from the moment the tracer attached).
struct SyscallPoint {
    int thread = 0;
    std::string name;
    int occurrence = 0;
    std::string text;   // the call as the tracer printed it, descriptors with their files
};

// strace attached to every thread of a running program. It records the calls that
// can change files (and the writes to sockets), or sends SIGKILL to the program at
// the entry of one chosen call: a file can only change at such a call, so killing
// at a random one of them reaches every state a crash at a random moment can leave.
class SyscallKiller {
public:
    // paths: when not empty, only calls on these paths count. killAt: null to record only.
    SyscallKiller(pid_t program, const std::vector<std::string>& paths, const SyscallPoint* killAt,
                  const std::string& workDir);
    ~SyscallKiller();
    SyscallKiller(const SyscallKiller&) = delete;
    SyscallKiller& operator=(const SyscallKiller&) = delete;

    static bool available();

    // Waits until every thread is attached (up to ms); false when the tracer failed.
    bool attached(int ms);
    // Waits for the tracer to end with the program (kill it first: detaching from a
    // dying program can hang strace), and returns the calls it saw, in order.
    std::vector<SyscallPoint> finish();
    // What the tracer said on its error channel (for messages).
    std::string diagnostics() const;

private:
    pid_t tracer = -1;
    std::string tracePath;
    std::string errorPath;
};
