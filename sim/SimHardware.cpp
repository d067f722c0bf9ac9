#include "platform/Hardware.h"

#include <unistd.h>

#include "core/PathRoot.h"
#include "sim/ControlSocket.h"
#include "sim/SimChips.h"

// The simulated chips behind the hardware seam (quorvane-sim and the tests).
namespace hw {

bool init()
{
    SimChips::get().start();
    ControlSocket::get().start(PathRoot::apply("/tmp/qv_sim.sock"));
    return true;
}

void close()
{
    SimChips::get().stop();   // wakes requests still waiting for the host
    ControlSocket::get().stop();
}

void pinMode(int pin, PinMode mode) { SimChips::get().pinMode(pin, mode == PIN_OUTPUT); }
void pinWrite(int pin, bool high) { SimChips::get().pinWrite(pin, high); }
bool pinRead(int pin) { return SimChips::get().pinRead(pin); }
void spiBegin() { SimChips::get().spiBegin(); }
void spiEnd() { SimChips::get().spiEnd(); }
void spiChipSelect(int chipSelect) { SimChips::get().chipSelect(chipSelect); }
void spiTransfer(const uint8_t* tx, uint8_t* rx, uint32_t count) { SimChips::get().spiTransfer(tx, rx, count); }
void delayMs(unsigned ms) { usleep(ms * 1000); }
// The simulated bus devices react to edges, not to time.
void delayUs(unsigned) {}

}  // namespace hw
