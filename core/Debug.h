#pragma once
#include <cstdint>

#include "core/CommandLineFlags.h"

// Timing of the ACSI command being handled; error lines written meanwhile show it.
struct AcsiTiming {
    bool enabled = false;
    uint32_t prevCmdStart = 0;
    uint32_t curCmdStart = 0;
};

class Debug {
public:
    static void out(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void setDefaultLogFile();
    static void setLogFile(const char* path);   // absolute path, placed under the path root when opened
    static void printDebugLevel();
    static void setOutputToConsole();
    static void outBfr(const uint8_t* buffer, int count);

    // Set by the core loop around each ACSI command.
    static void acsiTimingEnable(bool enable);
    static void acsiTimingCommandStart();

    static const char* logFilePath();
};
