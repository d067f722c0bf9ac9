/*
 * Implements the hw functions on top of the bcm2835 library, mostly as thin conversions of pins,
 * levels and chip selects. init must succeed before the others are used, since it maps the
 * registers they work on, and spiBegin must come before SPI transfers. Without root or on another
 * board, init gives up before the library touches the hardware.
 */
#include "platform/Hardware.h"

#include <bcm2835.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/Debug.h"

namespace {
// bcm2835_init maps the SoC's physical registers; on anything but a Raspberry Pi
// that would scribble over unrelated memory, so look at the device tree first.
bool runningOnRaspberryPi()
{
    FILE* f = fopen("/proc/device-tree/model", "rbe");
    if (!f) {
        return false;
    }
    char model[128] = {0};
    // One byte is kept back for the terminator, so strstr gets a proper string even if the model
    // text fills the buffer.
    size_t n = fread(model, 1, sizeof(model) - 1, f);
    fclose(f);
    model[n] = 0;
    return strstr(model, "Raspberry Pi") != nullptr;
}
}

namespace hw {

bool init()
{
    if (geteuid() != 0) {
        Debug::out(LOG_ERROR, "The bcm2835 library requires to be run as root, try again...");
        return false;
    }
    if (!runningOnRaspberryPi()) {
        Debug::out(LOG_ERROR, "gpio_open - this is not a Raspberry Pi (no /proc/device-tree/model), not touching GPIO.");
        printf("This is not a Raspberry Pi, GPIO and SPI are not available. Use quorvane-sim on a PC.\n");
        return false;
    }
    if (!bcm2835_init()) {
        Debug::out(LOG_ERROR, "bcm2835_init failed, can't use GPIO.");
        return false;
    }
    return true;
}

void close()
{
    bcm2835_close();
}

void pinMode(int pin, PinMode mode)
{
    bcm2835_gpio_fsel((uint8_t)pin, mode == PIN_OUTPUT ? BCM2835_GPIO_FSEL_OUTP : BCM2835_GPIO_FSEL_INPT);
}

void pinWrite(int pin, bool high)
{
    bcm2835_gpio_write((uint8_t)pin, high ? HIGH : LOW);
}

bool pinRead(int pin)
{
    return bcm2835_gpio_lev((uint8_t)pin) == HIGH;
}

void spiBegin()
{
    bcm2835_spi_begin();
    bcm2835_spi_setBitOrder(BCM2835_SPI_BIT_ORDER_MSBFIRST);
    bcm2835_spi_setDataMode(BCM2835_SPI_MODE0);
    bcm2835_spi_setClockDivider(BCM2835_SPI_CLOCK_DIVIDER_16);
    bcm2835_spi_setChipSelectPolarity(BCM2835_SPI_CS0, LOW);
    bcm2835_spi_setChipSelectPolarity(BCM2835_SPI_CS1, LOW);
    bcm2835_spi_chipSelect(BCM2835_SPI_CS0);
}

void spiEnd()
{
    bcm2835_spi_end();
}

void spiChipSelect(int chipSelect)
{
    // Any value other than 0 selects CS1.
    bcm2835_spi_chipSelect(chipSelect == 0 ? BCM2835_SPI_CS0 : BCM2835_SPI_CS1);
}

void spiTransfer(const uint8_t* tx, uint8_t* rx, uint32_t count)
{
    // Full duplex: count bytes go out of tx while as many come into rx, so both buffers must hold
    // count bytes. The library's parameter is not const, hence the cast; it only reads tx.
    bcm2835_spi_transfernb(reinterpret_cast<char*>(const_cast<uint8_t*>(tx)), reinterpret_cast<char*>(rx), count);
}

void delayMs(unsigned ms)
{
    bcm2835_delay(ms);
}

void delayUs(unsigned us)
{
    bcm2835_delayMicroseconds(us);
}

}  // namespace hw
