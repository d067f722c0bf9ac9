/*
 * Draws into a RAM framebuffer and sends it to the display controller over I2C. Pixel calls and
 * clear() change only memory, so nothing shows until flush() writes the whole buffer out. Settings
 * and scrolling bypass the buffer and go straight out as command bytes. init() must run before the
 * picture can appear, and the supply mode it stores later decides the contrast that setDimmed()
 * restores.
 */
#include "services/Ssd1306.h"

#include <cstring>

namespace {
enum Ssd1306Command : uint8_t {
    CMD_SET_LOW_COLUMN = 0x00,
    CMD_MEMORY_MODE = 0x20,
    CMD_COLUMN_ADDR = 0x21,
    CMD_PAGE_ADDR = 0x22,
    CMD_SCROLL_RIGHT = 0x26,
    CMD_SCROLL_LEFT = 0x27,
    CMD_SCROLL_DIAG_RIGHT = 0x29,
    CMD_SCROLL_DIAG_LEFT = 0x2A,
    CMD_SCROLL_OFF = 0x2E,
    CMD_SCROLL_ON = 0x2F,
    CMD_START_LINE = 0x40,
    CMD_CONTRAST = 0x81,
    CMD_CHARGE_PUMP = 0x8D,
    CMD_SEGMENT_REMAP = 0xA1,
    CMD_VERTICAL_SCROLL_AREA = 0xA3,
    CMD_DISPLAY_ALL_ON_RESUME = 0xA4,
    CMD_NORMAL = 0xA6,
    CMD_INVERT = 0xA7,
    CMD_MULTIPLEX = 0xA8,
    CMD_DISPLAY_OFF = 0xAE,
    CMD_DISPLAY_ON = 0xAF,
    CMD_COM_SCAN_DEC = 0xC8,
    CMD_DISPLAY_OFFSET = 0xD3,
    CMD_CLOCK_DIV = 0xD5,
    CMD_PRECHARGE = 0xD9,
    CMD_COM_PINS = 0xDA,
    CMD_VCOM_DETECT = 0xDB,
};
}

// The trailing parentheses zero the buffer, so a flush before any drawing sends a black picture.
Ssd1306::Ssd1306() : framebuffer(new uint8_t[kBufferSize]()), bus(new SoftI2c()) {}

Ssd1306::~Ssd1306()
{
    delete[] framebuffer;
    delete bus;
}

bool Ssd1306::command(uint8_t byte)
{
    // Each command byte is a transfer of its own, with the control byte in the place of a register
    // number.
    return bus->writeRegister(kAddress, kControlCommand, byte) == 0;
}

void Ssd1306::commands(const uint8_t* bytes, int count)
{
    for (int i = 0; i < count; i++) {
        command(bytes[i]);
    }
}

bool Ssd1306::init(uint8_t vccMode)
{
    vcc = vccMode;
    // The first command doubles as a presence test: without an acknowledge the rest of the
    // sequence is not sent.
    if (!command(CMD_DISPLAY_OFF)) {
        return false;
    }
    bool external = (vcc == VCC_EXTERNAL);
    // Commands and their arguments share one byte stream, so an argument must directly follow its
    // command. The multiplex value is rows minus one, 31 here, and the charge pump is switched on
    // (0x14) unless the supply is external.
    const uint8_t sequence[] = {
        CMD_CLOCK_DIV, 0x80,
        CMD_MULTIPLEX, kHeight - 1,
        CMD_DISPLAY_OFFSET, 0x00,
        CMD_START_LINE | 0x00,
        CMD_CHARGE_PUMP, (uint8_t)(external ? 0x10 : 0x14),
        CMD_MEMORY_MODE, 0x00,
        CMD_SEGMENT_REMAP,
        CMD_COM_SCAN_DEC,
        CMD_COM_PINS, 0x02,
        CMD_CONTRAST, 0x8F,
        CMD_PRECHARGE, (uint8_t)(external ? 0x22 : 0xF1),
        CMD_VCOM_DETECT, 0x40,
        CMD_DISPLAY_ALL_ON_RESUME,
        CMD_NORMAL,
        CMD_SCROLL_OFF,
        CMD_DISPLAY_ON,
    };
    commands(sequence, (int)sizeof(sequence));
    return true;
}

void Ssd1306::setPixel(int x, int y, int colour)
{
    // The unsigned cast lets one comparison reject small negatives too: -1 becomes 65535.
    uint16_t ux = (uint16_t)x, uy = (uint16_t)y;
    if (ux >= kWidth || uy >= kHeight) {
        return;
    }
    // Pixel (10, 13) lies in byte 10 + 1 * 128 = 138, bit 5, mask 0x20.
    uint8_t& byte = framebuffer[ux + (uy / 8) * kWidth];
    uint8_t mask = (uint8_t)(1 << (uy % 8));
    switch (colour) {
        case COLOUR_BLACK: byte &= (uint8_t)~mask; break;
        case COLOUR_WHITE: byte |= mask; break;
        case COLOUR_INVERSE: byte ^= mask; break;
        default: break;
    }
}

void Ssd1306::clear()
{
    memset(framebuffer, 0, kBufferSize);
}

void Ssd1306::flush()
{
    // Setting columns 0 to 127 and pages 0 to 3 also returns the controller's write position to
    // the top left corner.
    const uint8_t window[] = {CMD_COLUMN_ADDR, 0x00, kWidth - 1, CMD_PAGE_ADDR, 0x00, kHeight / 8 - 1};
    commands(window, (int)sizeof(window));
    // The 512 bytes go out as 32 blocks of 16; the buffer size must stay a multiple of the chunk,
    // or the last block would read past its end.
    for (int i = 0; i < kBufferSize; i += kFlushChunk) {
        bus->writeBlock(kAddress, kControlData, kFlushChunk, framebuffer + i);
    }
}

void Ssd1306::setInverted(bool on)
{
    command(on ? CMD_INVERT : CMD_NORMAL);
}

void Ssd1306::setDimmed(bool on)
{
    uint8_t contrast = on ? 0x00 : (vcc == VCC_EXTERNAL ? 0x9F : 0xCF);
    const uint8_t bytes[] = {CMD_CONTRAST, contrast};
    commands(bytes, 2);
}

void Ssd1306::scroll(uint8_t direction, uint8_t startPage, uint8_t stopPage)
{
    // The zero bytes and the 0xFF are fixed arguments of the scroll command, and scrolling starts
    // only with the final byte.
    const uint8_t bytes[] = {direction, 0x00, startPage, 0x00, stopPage, 0x00, 0xFF, CMD_SCROLL_ON};
    commands(bytes, (int)sizeof(bytes));
}

void Ssd1306::scrollDiagonal(uint8_t direction, uint8_t startPage, uint8_t stopPage)
{
    // The scroll area has no fixed rows at the top and covers all 32 rows; the 0x01 moves the
    // picture one row per step.
    const uint8_t bytes[] = {CMD_VERTICAL_SCROLL_AREA, 0x00, kHeight, direction, 0x00, startPage,
                             0x00, stopPage, 0x01, CMD_SCROLL_ON};
    commands(bytes, (int)sizeof(bytes));
}

void Ssd1306::scrollRight(uint8_t startPage, uint8_t stopPage) { scroll(CMD_SCROLL_RIGHT, startPage, stopPage); }
void Ssd1306::scrollLeft(uint8_t startPage, uint8_t stopPage) { scroll(CMD_SCROLL_LEFT, startPage, stopPage); }
void Ssd1306::scrollDiagonalRight(uint8_t startPage, uint8_t stopPage)
{
    scrollDiagonal(CMD_SCROLL_DIAG_RIGHT, startPage, stopPage);
}
void Ssd1306::scrollDiagonalLeft(uint8_t startPage, uint8_t stopPage)
{
    scrollDiagonal(CMD_SCROLL_DIAG_LEFT, startPage, stopPage);
}
void Ssd1306::stopScroll() { command(CMD_SCROLL_OFF); }
