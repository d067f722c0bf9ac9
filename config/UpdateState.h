#pragma once
#include <atomic>
#include <cstdint>

// Process-wide state of a software update as the configuration tool sees it.
// Single words written once by the update actions, read by other threads.
extern std::atomic<uint32_t> lastUpdateCheckTime;   // monotonic ms of the last update check start, 0 = none
extern std::atomic<bool> isUpdateStartingFlag;      // reported to the ST by CFG_CMD_UPDATING_QUERY

// A running update check counts as failed when it wrote no status within this time.
const uint32_t kUpdateCheckSilentMs = 29999;
