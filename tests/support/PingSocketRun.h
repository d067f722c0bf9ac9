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

// Call first thing in the test body.
PingSocketRun runWherePingSocketsAreAllowed();
