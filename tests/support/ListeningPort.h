#pragma once
#include <sys/types.h>
#include <vector>

// The TCP ports a process listens on at 127.0.0.1, read from the kernel's socket
// tables. A program told to listen on port 0 gets a port nobody else holds, but
// says nowhere which: this is how a test learns it.
std::vector<int> loopbackListeningPorts(pid_t pid);

// The one loopback port the process listens on, once it does (up to timeoutMs); 0 if
// it never listens on exactly one.
int waitForLoopbackListeningPort(pid_t pid, int timeoutMs);
