/*
 * Opens the hardware backend, gives the pins their directions and start levels, and passes SPI
 * transfers and attention-pin reads on to it. gpio_open has to succeed before the other calls, and
 * it starts SPI as its last step.
 */
#include "core/Gpio.h"

#include "core/Debug.h"
#include "core/Flavour.h"
#include "platform/Hardware.h"

bool gpio_open()
{
    // The backend refuses (and says why) when it cannot run: the real one without
    // root or off a Raspberry Pi.
    if (!hw::init()) {
        return false;
    }

    hw::pinMode(3, hw::PIN_OUTPUT);
    hw::pinMode(17, hw::PIN_OUTPUT);
    hw::pinMode(4, hw::PIN_OUTPUT);
    hw::pinMode(2, hw::PIN_INPUT);
    hw::pinWrite(3, false);
    hw::pinWrite(17, false);
    hw::pinWrite(4, false);

    hw::pinMode(PIN_RESET_RUVO, hw::PIN_OUTPUT);
    hw::pinMode(PIN_RESET_TILKA, hw::PIN_OUTPUT);
    hw::pinMode(18, hw::PIN_OUTPUT);
    hw::pinMode(25, hw::PIN_OUTPUT);
    hw::pinWrite(18, true);
    hw::pinWrite(25, false);
    // Both reset lines are left driven high once the other outputs have their levels.
    hw::pinWrite(PIN_RESET_RUVO, true);
    hw::pinWrite(PIN_RESET_TILKA, true);

    if (flavour::toggleGpio0AtSetup) {
        hw::pinMode(0, hw::PIN_OUTPUT);
        hw::pinMode(0, hw::PIN_INPUT);
    }

    hw::pinMode(PIN_ATN_RUVO, hw::PIN_INPUT);
    hw::pinMode(PIN_ATN_TILKA, hw::PIN_INPUT);
    spi_init();
    return true;
}

void spi_init()
{
    hw::spiBegin();
}

void spi_tx_rx(int chip, int count, const uint8_t* tx, uint8_t* rx)
{
    hw::spiChipSelect(chip);
    // A negative count would turn into a huge length here: -1 becomes 4294967295.
    hw::spiTransfer(tx, rx, (uint32_t)count);
}

bool spi_atn(int pin)
{
    return hw::pinRead(pin);
}

void gpio_close()
{
    // The pins are released while the backend is still open, so hw::close() has to stay last.
    hw::pinMode(PIN_RESET_RUVO, hw::PIN_INPUT);
    hw::pinMode(PIN_RESET_TILKA, hw::PIN_INPUT);
    hw::spiEnd();
    hw::close();
}
