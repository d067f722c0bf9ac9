#pragma once
#include <string>
#include <vector>

// Walls a fuzzing process in before it runs the program's code on random input:
// its own network namespace (only a loopback device, so nothing it opens leaves
// the process), its own mount namespace in which every mount is read-only and
// nodev except the given folders, and a /dev that holds only null, zero, full,
// random and urandom. Random bytes can then change nothing on the machine, even
// where they would name a host path (settings values, ST paths) or an address.
// Call it while the process has one thread. Aborts when it cannot wall the
// process in: a harness never runs unwalled.
namespace FuzzSandbox {
void enter(const std::vector<std::string>& writableDirs);

// The folders libFuzzer writes to, taken from its command line: the corpus
// folders, the artifact prefix's folder and the working folder.
std::vector<std::string> fuzzerOutputDirs(int argc, char** argv);
}
