#pragma once
#include <cstdint>

// Bit-banged I2C master on two GPIO lines with pull-ups: a line is released by
// making its pin an input and pulled low by driving 0. Only the display thread
// (and main's display mode) uses it.
class SoftI2c {
public:
    static const int kPinScl = 5;
    static const int kPinSda = 6;
    static const unsigned kDelayUs = 5;

    // 0 when every byte was acknowledged, -1 otherwise.
    int writeRegister(uint8_t address, uint8_t reg, uint8_t value);
    int writeBlock(uint8_t address, uint8_t reg, int count, const uint8_t* bytes);
    // The byte read, or -1 when the header was not acknowledged.
    int readRegister(uint8_t address, uint8_t reg);
    // count, or -1 when the header was not acknowledged.
    int readBlock(uint8_t address, uint8_t reg, int count, uint8_t* buffer);

    bool isStarted() const { return started; }

    // Bus conditions and bytes; writeByte returns the acknowledge bit (1 = NACK).
    void start();
    void stop();
    bool writeByte(bool sendStart, bool sendStop, uint8_t byte);
    uint8_t readByte(bool nack, bool sendStop);

private:
    static void releaseScl();
    static void releaseSda();
    static void pullSclLow();
    static void pullSdaLow();
    static bool readScl();
    static bool readSda();
    static void delay();
    static void waitForScl();
    void writeBit(bool bit);
    bool readBit();
    // Sends the header (start, address for writing, register); false after a stop when not acknowledged.
    bool sendHeader(uint8_t address, uint8_t reg);

    bool started = false;
};
