/*
 * Formats log messages, neutralises their control characters and appends them to a log file, or
 * prints them to the console. A message must pass the level check, then goes through the formatter
 * before its line is written with the time since the previous one. The path is guarded by a mutex,
 * while the console switch and last-line time are atomics. Hex dumps skip the formatter and go to
 * the file only.
 */
#include "core/Debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>

#include "core/PathRoot.h"
#include "core/Utils.h"

namespace {
std::mutex g_pathMutex;
char g_logFilePath[128] = "/var/log/qv.log";
std::atomic<bool> g_toConsole{false};
std::atomic<uint32_t> g_prevLineTime{0};
AcsiTiming g_timing;   // core thread only

// Returns a copy, so the file is opened after the lock is released. The path root is applied at
// each call, not when the path is set.
std::string currentLogPath()
{
    std::lock_guard<std::mutex> lock(g_pathMutex);
    return PathRoot::apply(g_logFilePath);
}

const char* levelName(int level)
{
    switch (level) {
    case LOG_OFF: return "OFF";
    case LOG_INFO: return "INFO";
    case LOG_ERROR: return "ERROR";
    case LOG_DEBUG: return "DEBUG";
    default: return "unknown!";
    }
}

// Texts from outside (paths, names, headers) reach the log through the arguments:
// a line break they carry must not start a line that reads like an entry of its own,
// nor may a control character rewrite what a terminal shows.
std::string formatForLog(const char* format, va_list args)
{
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    char small[512];
    int n = vsnprintf(small, sizeof(small), format, args);
    std::string text;
    if (n < 0) {
        text = format;
    } else if ((size_t)n < sizeof(small)) {
        text.assign(small, (size_t)n);
    } else {
        // n excludes the terminator: a 512-character text already lands here, and the extra byte
        // given to vsnprintf is dropped by the next resize.
        text.resize((size_t)n + 1);
        vsnprintf(&text[0], text.size(), format, again);
        text.resize((size_t)n);
    }
    va_end(again);

    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\n') {
            // The tab marks a continuation line: "a\nb" becomes "a\n\tb". A newline at the end or
            // before another newline gets none.
            out += i + 1 < text.size() && text[i + 1] != '\n' ? "\n\t" : "\n";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        } else {
            out += (char)c;
        }
    }
    return out;
}
}

void Debug::out(int level, const char* format, ...)
{
    // Higher numbers are more verbose: at LOG_ERROR (2), info and error lines pass and debug (3)
    // is dropped.
    if (level > flags.logLevel.load()) {
        return;
    }

    FILE* f = nullptr;
    if (!g_toConsole.load()) {
        f = fopen(currentLogPath().c_str(), "a+te");
    }

    va_list args;
    va_start(args, format);

    std::string text = formatForLog(format, args);
    va_end(args);
    // Also reached when the log file can't be opened, so the message still appears somewhere.
    if (!f) {
        printf("%08d: %s\n", (int)Utils::getCurrentMs(), text.c_str());
        return;
    }

    uint32_t now = Utils::getCurrentMs();
    // The exchange is one step, so two threads never measure from the same previous line; unsigned
    // subtraction survives a counter wrap.
    uint32_t delta = now - g_prevLineTime.exchange(now);

    struct timeval tv {};
    if (gettimeofday(&tv, nullptr) != 0) {
        tv = timeval{};
    }
    struct tm tmLocal {};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tmLocal);
    char timeText[64];
    snprintf(timeText, sizeof(timeText), "%04d-%02d-%02d %02d:%02d:%02d.%06ld", tmLocal.tm_year + 1900,
             tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec,
             (long)tv.tv_usec);

    if (level == LOG_ERROR && g_timing.enabled) {
        fprintf(f, "%08d %08d (%s)\n", (int)now, (int)delta, timeText);
        fprintf(f, "     LOG_ERROR occurred\n");
        fprintf(f, "     Time since beginning of ACSI command handling: %d\n", (int)(now - g_timing.curCmdStart));
        fprintf(f, "     Time between this and previous ACSI command  : %d\n",
                (int)(g_timing.curCmdStart - g_timing.prevCmdStart));
    }

    fprintf(f, "%08d %08d (%s)\t%s\n", (int)now, (int)delta, timeText, text.c_str());
    fclose(f);
}

void Debug::setDefaultLogFile()
{
    setLogFile("/var/log/qv.log");
}

void Debug::setLogFile(const char* path)
{
    std::lock_guard<std::mutex> lock(g_pathMutex);
    strncpy(g_logFilePath, path, sizeof(g_logFilePath) - 1);
    // strncpy writes no terminator when the path fills the buffer; longer paths are cut to 127
    // characters.
    g_logFilePath[sizeof(g_logFilePath) - 1] = 0;
}

const char* Debug::logFilePath()
{
    return g_logFilePath;
}

void Debug::printDebugLevel()
{
    printf("\nLog level: %s\n\n", levelName(flags.logLevel.load()));
}

void Debug::setOutputToConsole()
{
    g_toConsole = true;
}

void Debug::outBfr(const uint8_t* buffer, int count)
{
    if (flags.logLevel.load() <= 2) {
        return;
    }
    FILE* f = fopen(currentLogPath().c_str(), "a+te");
    if (!f) {
        return;
    }
    fprintf(f, "%08d: outBfr - %d bytes\n", (int)Utils::getCurrentMs(), count);
    // Rounds up: 20 bytes give 2 rows, the second padded so its text column stays aligned; 0 bytes
    // give only the header.
    int rows = count / 16 + ((count % 16) ? 1 : 0);
    for (int row = 0; row < rows; row++) {
        fprintf(f, "        ");
        for (int i = 0; i < 16; i++) {
            int idx = row * 16 + i;
            if (idx < count) {
                fprintf(f, "%02x ", buffer[idx]);
            } else {
                fprintf(f, "   ");
            }
        }
        fprintf(f, "| ");
        for (int i = 0; i < 16; i++) {
            int idx = row * 16 + i;
            if (idx < count) {
                uint8_t c = buffer[idx];
                fputc((c >= 0x20 && c <= 0x7E) ? c : '.', f);
            } else {
                fputc(' ', f);
            }
        }
        fprintf(f, "\n");
    }
    fclose(f);
}

void Debug::acsiTimingEnable(bool enable)
{
    g_timing.enabled = enable;
}

void Debug::acsiTimingCommandStart()
{
    // Shift before overwriting: starts at 1000 and 1250 ms make an error line report 250 between
    // commands.
    g_timing.prevCmdStart = g_timing.curCmdStart;
    g_timing.curCmdStart = Utils::getCurrentMs();
}
