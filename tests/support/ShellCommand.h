#pragma once
#include <string>

// Peers the tests run through /bin/sh (python3, mtools, ffmpeg, the program itself).

// The command line's standard output; exitCode (when given) receives its exit code,
// -1 when it could not start or did not exit by itself.
std::string commandOutput(const std::string& commandLine, int* exitCode = nullptr);

// s as one single-quoted shell word.
std::string shellQuote(const std::string& s);
