#pragma once
#include <cstdint>

class Ssd1306;

// 5x7 text (in 6x8 cells) and simple lines on the OLED framebuffer.
class GfxText {
public:
    static const int kGlyphWidth = 5;
    static const int kGlyphHeight = 8;
    static const int kCellWidth = 6;
    static const int kGlyphCount = 256;

    GfxText(int width, int height, Ssd1306* display);

    void drawChar(int x, int y, unsigned char c);
    void drawString(int x, int y, const char* text);
    void drawRect(int x, int y, int w, int h);

    void setCursor(int x, int y)
    {
        cursorX = x;
        cursorY = y;
    }
    int getCursorX() const { return cursorX; }
    int getCursorY() const { return cursorY; }
    int width() const { return widthPx; }
    int height() const { return heightPx; }
    void write(unsigned char c);

    // 5 column bytes per glyph, bit 0 the top row.
    static const uint8_t* glyph(unsigned char c);

private:
    int rawWidth;
    int rawHeight;
    int widthPx;
    int heightPx;
    int cursorX = 0;
    int cursorY = 0;
    uint8_t textSize = 1;
    bool wrap = true;
    Ssd1306* display;
};
