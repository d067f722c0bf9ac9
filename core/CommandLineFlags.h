#pragma once
#include <atomic>

enum LogLevel { LOG_OFF = 0, LOG_INFO = 1, LOG_ERROR = 2, LOG_DEBUG = 3 };

// Command-line switches and the log level. Written by the option parser before
// any thread starts; the level and the two firmware flags change at run time, so
// they (and every other field shared between threads) are atomics.
struct CommandLineFlags {
    std::atomic<bool> justShowHelp{false};
    std::atomic<int> logLevel{LOG_ERROR};   // web config resource changes it at run time
    std::atomic<bool> justDoReset{false};
    std::atomic<bool> noReset{false};
    std::atomic<bool> test{false};
    std::atomic<bool> terminalToolMode{false};
    std::atomic<bool> getHwInfo{false};
    std::atomic<bool> noTilka{false};
    std::atomic<bool> ikbdLogs{false};
    std::atomic<bool> fakeOldAppVersion{false};
    std::atomic<bool> displayMode{false};
    std::atomic<bool> gotRuvoFwVersion{false};   // core thread
    std::atomic<bool> gotTilkaFwVersion{false};  // core thread
};

extern CommandLineFlags flags;

// Set on the way to an orderly stop; polled by every loop. The signal handler
// writes it, so it must stay a lock-free atomic.
extern std::atomic<int> quitRequested;

// Pid of the interactive shell child on the pseudo-terminal, 0 when none.
extern std::atomic<int> shellChildPid;
// Master side of that pseudo-terminal, -1 when none.
extern std::atomic<int> linuxConsole_fdMaster;
