#pragma once
#include <string>

// ICMP echo needs ping sockets, which the kernel gives only to the groups in
// net.ipv4.ping_group_range; many machines allow none. A test that needs them runs
// where it is when they are allowed; otherwise the running test program is started
// once more for just this test, inside a private network namespace (its own
// loopback, brought up, and ping sockets allowed for its group there). Nothing of
// the machine's own network changes; the namespace ends with the child.
struct PingSocketRun {
    enum Outcome {
        HERE,           // allowed here: run the test body now
        PASSED,         // ran in a private namespace and passed there
        FAILED,         // ran in a private namespace and failed there (see output)
        NO_NAMESPACE,   // refused here, and namespaces are refused too
    };
    Outcome outcome = HERE;
    std::string output;   // the child's output, or why it could not run
};

// Call first thing in the test body (or use the macro below).
PingSocketRun runWherePingSocketsAreAllowed();

// First thing in a test body: the rest runs here when ping sockets are allowed;
// otherwise the test's result is that of its run in a private namespace, and it
// skips only where namespaces are refused too.
#define QV_RUN_WHERE_PING_SOCKETS_ARE_ALLOWED()                                   \
    do {                                                                           \
        PingSocketRun pingRun_ = runWherePingSocketsAreAllowed();                  \
        if (pingRun_.outcome == PingSocketRun::NO_NAMESPACE) {                     \
            GTEST_SKIP() << pingRun_.output;                                       \
        }                                                                          \
        if (pingRun_.outcome != PingSocketRun::HERE) {                             \
            EXPECT_EQ(pingRun_.outcome, PingSocketRun::PASSED) << pingRun_.output; \
            return;                                                                \
        }                                                                          \
    } while (0)
