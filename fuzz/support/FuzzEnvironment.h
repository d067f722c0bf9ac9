#pragma once
#include <string>

#include "tests/support/RecordingHostSystem.h"
#include "tests/support/TempRoot.h"

// What every harness starts in, set up from LLVMFuzzerInitialize before any of
// the program's code runs: the sandbox (FuzzSandbox) around the whole process, a
// scratch root in its private /tmp exported as QV_ROOT, a recorder in place of
// the host seam (commands carried out only with runHostCommands, for peers like
// unzip), and the log formatted in full but thrown away.
class FuzzEnvironment {
public:
    static FuzzEnvironment& start(int* argc, char*** argv, bool runHostCommands = false);
    static FuzzEnvironment& get();

    TempRoot& root() { return tempRoot; }
    // Cleared by every harness for each input, so the record never grows.
    RecordingHostSystem& host() { return recorder; }

private:
    explicit FuzzEnvironment(bool runHostCommands);

    TempRoot tempRoot;
    RecordingHostSystem recorder;
};
