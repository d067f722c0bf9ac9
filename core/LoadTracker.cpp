/*
 * Measures how much of a cycle was busy: clear starts a cycle, busyStart and busyEnd pairs add to
 * it, and calculate derives the results.
 */
#include "core/LoadTracker.h"

#include "core/Utils.h"

namespace {
const uint32_t kSuspiciousCycleMs = 1100;
const int kSuspiciousLoad = 90;
}

void LoadTracker::clear()
{
    loadPercent = 0;
    cycleTime = 0;
    suspicious = false;
    busyTime = 0;
    cycleStart = Utils::getCurrentMs();
}

void LoadTracker::busyStart()
{
    busyStartTime = Utils::getCurrentMs();
}

void LoadTracker::busyEnd()
{
    busyTime += Utils::getCurrentMs() - busyStartTime;
}

void LoadTracker::calculate()
{
    cycleTime = Utils::getCurrentMs() - cycleStart;
    // Widened to 64 bits because busyTime * 100 overflows 32 bits above 42949672 ms; 905 ms of
    // 1000 gives 90, not yet suspicious.
    loadPercent = cycleTime == 0 ? 0 : (int)((uint64_t)busyTime * 100 / cycleTime);
    suspicious = cycleTime > kSuspiciousCycleMs || loadPercent > kSuspiciousLoad;
}
