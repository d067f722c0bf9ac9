#pragma once
#include <cstdint>

// What the program takes from the GPIO/SPI library, behind one interface. Two
// backends implement it: the real bcm2835 one (platform/) linked into
// quorvane, and the simulated chips (sim/) linked into quorvane-sim and tests.
namespace hw {

enum PinMode { PIN_INPUT = 0, PIN_OUTPUT = 1 };

// Starts the backend; false (after a log line saying why) when it cannot.
bool init();
void close();

void pinMode(int pin, PinMode mode);
void pinWrite(int pin, bool high);
bool pinRead(int pin);

// SPI0, MSB first, mode 0, clock divider 16, CS0 and CS1 active low.
void spiBegin();
void spiEnd();
void spiChipSelect(int chipSelect);
void spiTransfer(const uint8_t* tx, uint8_t* rx, uint32_t count);

void delayMs(unsigned ms);
void delayUs(unsigned us);

}  // namespace hw
