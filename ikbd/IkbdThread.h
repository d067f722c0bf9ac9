#pragma once
#include <atomic>

// The "qv ikbd" thread: the IKBD emulation on the UART and the input devices.
// Ends on quitRequested plus SIGINT sent to the thread.
void* ikbdThreadCode(void* arg);

// Set by the IKBD settings screen after saving; the thread reloads and clears it.
extern std::atomic<bool> ikbdReloadRequested;
