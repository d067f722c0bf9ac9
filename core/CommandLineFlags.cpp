/*
 * Defines the process-wide switches and state; the build fails if atomic<int> needs locks.
 */
#include "core/CommandLineFlags.h"

CommandLineFlags flags;
std::atomic<int> quitRequested{0};
std::atomic<int> shellChildPid{0};
std::atomic<int> linuxConsole_fdMaster{-1};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");
