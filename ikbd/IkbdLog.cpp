/*
 * Appends one line per call to the log file, stamped with the time in milliseconds and the gap
 * since the last logged line, or prints to stdout when the file can't be opened.
 */
#include "ikbd/IkbdLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "core/CommandLineFlags.h"
#include "core/PathRoot.h"
#include "core/Utils.h"

namespace {
std::atomic<uint32_t> g_prevIkbdLogTime{0};
}

void ikbdLog(const char* format, ...)
{
    if (!flags.ikbdLogs.load()) {
        return;
    }

    uint32_t now = Utils::getCurrentMs();
    va_list args;
    va_start(args, format);

    FILE* f = fopen(PathRoot::apply("/var/log/ikbdlog.txt").c_str(), "a+te");
    if (!f) {
        printf("%08d: ", (int)now);
        vprintf(format, args);
        printf("\n");
        va_end(args);
        return;
    }

    // exchange reads and replaces the time in one step, so concurrent callers never share a
    // predecessor.
    uint32_t delta = now - g_prevIkbdLogTime.exchange(now);
    fprintf(f, "%08d\t%08d\t ", (int)now, (int)delta);
    vfprintf(f, format, args);
    fprintf(f, "\n");
    fclose(f);
    va_end(args);
}
