#pragma once
#include <cstdint>

#include "services/SoftI2c.h"

// The 128x32 OLED controller on the software I2C bus, with its framebuffer in
// the controller's horizontal addressing order: byte x + (y / 8) * 128, bit y % 8.
class Ssd1306 {
public:
    static const int kWidth = 128;
    static const int kHeight = 32;
    static const int kBufferSize = kWidth * kHeight / 8;
    static const uint8_t kAddress = 0x3C;
    static const uint8_t kControlCommand = 0x00;
    static const uint8_t kControlData = 0x40;
    static const int kFlushChunk = 16;
    enum Vcc : uint8_t { VCC_EXTERNAL = 1, VCC_SWITCHCAP = 2 };
    enum Colour { COLOUR_BLACK = 0, COLOUR_WHITE = 1, COLOUR_INVERSE = 2 };

    Ssd1306();
    ~Ssd1306();
    Ssd1306(const Ssd1306&) = delete;
    Ssd1306& operator=(const Ssd1306&) = delete;

    // False when the controller does not acknowledge the first command.
    bool init(uint8_t vccMode);
    bool command(uint8_t byte);

    void setPixel(int x, int y, int colour);
    void clear();
    void flush();
    const uint8_t* buffer() const { return framebuffer; }

    void setInverted(bool on);
    void setDimmed(bool on);
    void scrollRight(uint8_t startPage, uint8_t stopPage);
    void scrollLeft(uint8_t startPage, uint8_t stopPage);
    void scrollDiagonalRight(uint8_t startPage, uint8_t stopPage);
    void scrollDiagonalLeft(uint8_t startPage, uint8_t stopPage);
    void stopScroll();

private:
    void commands(const uint8_t* bytes, int count);
    void scroll(uint8_t direction, uint8_t startPage, uint8_t stopPage);
    void scrollDiagonal(uint8_t direction, uint8_t startPage, uint8_t stopPage);

    uint8_t* framebuffer;
    SoftI2c* bus;
    uint8_t vcc = VCC_SWITCHCAP;
};
