#pragma once
#include <string>
#include <vector>

// How a test starts one of the program's own executables. A cross build runs its
// tests under an emulator (ctest puts its words, blank separated and the first one a
// full path, into QV_TEST_EMULATOR, e.g. "/usr/bin/qemu-arm -L /"); the executables
// the tests start must go through the same emulator, since the build machine cannot
// run them directly.
std::vector<std::string> programCommand(const std::string& executable);

// True when the tests run under an emulator (QV_TEST_EMULATOR is set).
bool underEmulator();

// programCommand as one shell command line, each word in single quotes.
std::string programShellCommand(const std::string& executable);

// execv of programCommand(executable) followed by args; returns only when that failed.
void execProgram(const std::string& executable, const std::vector<std::string>& args = {});

// The executable `name` at the top of the build tree (build/tests/<folder>/<test program> -> build/name).
std::string builtProgram(const std::string& name);
