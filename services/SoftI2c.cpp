/*
 * Transfers bytes over I2C by switching two pins between input and output. The register calls open
 * with sendHeader, move data through writeByte and readByte, and those work bit by bit through
 * writeBit and readBit. A bit normally ends with SCL held low, the only phase in which SDA may
 * change without signalling a start or stop. The started flag carries over between calls and tells
 * start() whether to form a repeated start.
 */
#include "services/SoftI2c.h"

#include "platform/Hardware.h"

void SoftI2c::releaseScl() { hw::pinMode(kPinScl, hw::PIN_INPUT); }
void SoftI2c::releaseSda() { hw::pinMode(kPinSda, hw::PIN_INPUT); }

// The output latch is set to 0 before the pin becomes an output, so the line never sees a high pulse.
void SoftI2c::pullSclLow()
{
    hw::pinWrite(kPinScl, false);
    hw::pinMode(kPinScl, hw::PIN_OUTPUT);
}

void SoftI2c::pullSdaLow()
{
    hw::pinWrite(kPinSda, false);
    hw::pinMode(kPinSda, hw::PIN_OUTPUT);
}

bool SoftI2c::readScl()
{
    // A pin still driving 0 would read back its own level, so the line is released before
    // sampling.
    releaseScl();
    return hw::pinRead(kPinScl);
}

bool SoftI2c::readSda()
{
    releaseSda();
    return hw::pinRead(kPinSda);
}

void SoftI2c::delay() { hw::delayUs(kDelayUs); }

// A slave may stretch the clock for as long as it needs.
void SoftI2c::waitForScl()
{
    // readScl releases the line, so this loop is also what raises the clock.
    while (!readScl()) {
        delay();
    }
}

void SoftI2c::start()
{
    // Inside a running transfer SCL is low, so SDA goes high first and then SCL, which avoids
    // forming a stop.
    if (started) {
        releaseSda();
        waitForScl();
        delay();
    }
    if (!readSda()) {
        return;   // another master holds the bus
    }
    pullSdaLow();
    delay();
    pullSclLow();
    started = true;
}

void SoftI2c::stop()
{
    // A stop is SDA rising while SCL is high, so SDA has to be low before the clock rises.
    pullSdaLow();
    waitForScl();
    delay();
    releaseSda();
    if (!readSda()) {
        return;
    }
    delay();
    started = false;
}

void SoftI2c::writeBit(bool bit)
{
    if (bit) {
        releaseSda();
    } else {
        pullSdaLow();
    }
    waitForScl();
    if (bit && !readSda()) {
        return;   // lost arbitration
    }
    delay();
    pullSclLow();
}

bool SoftI2c::readBit()
{
    releaseSda();
    waitForScl();
    bool bit = readSda();
    delay();
    pullSclLow();
    return bit;
}

bool SoftI2c::writeByte(bool sendStart, bool sendStop, uint8_t byte)
{
    if (sendStart) {
        start();
    }
    // Most significant bit first: 0x78 goes out as 0,1,1,1,1,0,0,0.
    for (int i = 7; i >= 0; i--) {
        writeBit((byte >> i) & 1);
    }
    bool nack = readBit();
    if (sendStop) {
        stop();
    }
    return nack;
}

uint8_t SoftI2c::readByte(bool nack, bool sendStop)
{
    uint8_t byte = 0;
    for (int i = 0; i < 8; i++) {
        byte = (uint8_t)((byte << 1) | (readBit() ? 1 : 0));
    }
    // The master answers here: 0 asks the slave for another byte, 1 ends the read.
    writeBit(nack);
    if (sendStop) {
        stop();
    }
    return byte;
}

bool SoftI2c::sendHeader(uint8_t address, uint8_t reg)
{
    // Address 0x3C becomes 0x78, with the low bit 0 for writing. If it is refused, the register
    // byte is not sent.
    if (writeByte(true, false, (uint8_t)(address << 1)) || writeByte(false, false, reg)) {
        stop();
        return false;
    }
    return true;
}

int SoftI2c::writeRegister(uint8_t address, uint8_t reg, uint8_t value)
{
    if (!sendHeader(address, reg)) {
        return -1;
    }
    return writeByte(false, true, value) ? -1 : 0;
}

int SoftI2c::writeBlock(uint8_t address, uint8_t reg, int count, const uint8_t* bytes)
{
    if (!sendHeader(address, reg)) {
        return -1;
    }
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        ok = !writeByte(false, false, bytes[i]);
    }
    stop();
    return ok ? 0 : -1;
}

int SoftI2c::readRegister(uint8_t address, uint8_t reg)
{
    if (!sendHeader(address, reg)) {
        return -1;
    }
    // The repeated start turns the bus round without a stop; 0x3C becomes 0x79, low bit 1 for
    // reading.
    if (writeByte(true, false, (uint8_t)((address << 1) | 1))) {
        stop();
        return -1;
    }
    return readByte(true, true);
}

int SoftI2c::readBlock(uint8_t address, uint8_t reg, int count, uint8_t* buffer)
{
    if (!sendHeader(address, reg)) {
        return -1;
    }
    if (writeByte(true, false, (uint8_t)((address << 1) | 1))) {
        stop();
        return -1;
    }
    for (int i = 0; i < count; i++) {
        bool last = (i == count - 1);
        buffer[i] = readByte(last, last);
    }
    // With no bytes to read, no readByte call has sent the stop, so it is sent here.
    if (count <= 0) {
        stop();
        return 0;
    }
    return count;
}
