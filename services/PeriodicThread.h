#pragma once
#include <string>

#include "core/Utils.h"

class ConfigStream;
class IfaceWatcher;

// The "periodic" thread: USB device changes, interface changes, the config FIFOs
// of the terminal tool and the web terminal, time sync and the update deadline.
void* periodicThreadCode(void* arg);
// The thread body; a test hands in a watcher fed from a socket pair, null makes the real one.
void periodicThreadLoop(IfaceWatcher* watcher);

// Serves one request of a config FIFO pair ({request, reply} descriptors); the
// stream pointer is one of the shared ones and is read under the config-stream lock.
// False when no whole request was waiting.
bool confStream(ConfigStream* const& stream, const int* fifo);

// Front display lines 5 and 6: the LAN and WLAN addresses.
void showNetworkAddressesOnDisplay();
void networkAddressLines(const IfaceAddresses& addresses, std::string& lan, std::string& wlan);
// Where the display lines go (the front display's line table); dropped while none is plugged in.
void periodicSetDisplayLineSink(void (*setLine)(int line, const char* text));

const int PERIODIC_DISPLAY_LINE_LAN = 5;
const int PERIODIC_DISPLAY_LINE_WLAN = 6;
