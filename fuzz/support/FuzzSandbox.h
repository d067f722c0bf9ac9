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
struct Dirs {
    std::vector<std::string> writable;
    std::vector<std::string> readable;   // stay visible where the private folders would hide them
};
void enter(const Dirs& dirs);

// The folders libFuzzer uses, from its command line: it writes to the working
// folder, the corpus folders, the artifact prefix's folder and TMPDIR, and reads
// the inputs named as files.
Dirs fuzzerDirs(int argc, char** argv);
}
