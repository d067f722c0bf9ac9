/*
 * Names the board's pins and declares the calls that open the hardware, exchange SPI bytes and
 * close it.
 */
#pragma once
#include <cstdint>

// GPIO pins of the device.
enum GpioPin {
    PIN_ATN_RUVO = 23,
    PIN_ATN_TILKA = 24,
    PIN_RESET_RUVO = 27,
    PIN_RESET_TILKA = 22,
    PIN_BEEPER = 12,
    PIN_BUTTON = 13,
};

bool gpio_open();
void spi_init();
void spi_tx_rx(int chip, int count, const uint8_t* tx, uint8_t* rx);
bool spi_atn(int pin);
void gpio_close();
