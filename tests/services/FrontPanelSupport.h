#pragma once
#include <string>
#include <vector>

#include "services/GfxText.h"

namespace frontpaneltest {

// Reads back the text drawn at (x, y) from display RAM (x + page * 128, bit y % 8),
// one 6-pixel cell a character; '?' for a cell that matches no glyph.
inline std::string readText(const std::vector<uint8_t>& ram, int x, int y, int chars)
{
    std::string out;
    for (int n = 0; n < chars; n++) {
        uint8_t cols[GfxText::kGlyphWidth];
        for (int i = 0; i < GfxText::kGlyphWidth; i++) {
            int px = x + n * GfxText::kCellWidth + i;
            uint8_t col = 0;
            for (int j = 0; j < 8; j++) {
                int py = y + j;
                if (px >= 0 && px < 128 && py >= 0 && py < 32 && ((ram[px + (py / 8) * 128] >> (py % 8)) & 1)) {
                    col |= (uint8_t)(1 << j);
                }
            }
            cols[i] = col;
        }
        char found = '?';
        for (int c = 32; c < 127; c++) {
            bool same = true;
            for (int i = 0; i < GfxText::kGlyphWidth && same; i++) {
                same = GfxText::glyph((unsigned char)c)[i] == cols[i];
            }
            if (same) {
                found = (char)c;
                break;
            }
        }
        out += found;
    }
    return out;
}

inline std::string trimRight(std::string s)
{
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

}  // namespace frontpaneltest
