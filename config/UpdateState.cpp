/*
 * Defines the shared update state, starting with no check recorded and no update starting.
 */
#include "config/UpdateState.h"

std::atomic<uint32_t> lastUpdateCheckTime{0};
std::atomic<bool> isUpdateStartingFlag{false};
