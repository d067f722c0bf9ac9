#include "platform/Hardware.h"

#include <cstring>
#include <unistd.h>

// Placeholder backend: no chip ever raises its attention line.
namespace hw {
bool init() { return true; }
void close() {}
void pinMode(int, PinMode) {}
void pinWrite(int, bool) {}
bool pinRead(int) { return false; }
void spiBegin() {}
void spiEnd() {}
void spiChipSelect(int) {}
void spiTransfer(const uint8_t*, uint8_t* rx, uint32_t count) { memset(rx, 0, count); }
void delayMs(unsigned ms) { usleep(ms * 1000); }
}  // namespace hw
