#include "sim/FrontDisplayReport.h"

#include <cstdio>
#include <vector>

#include "core/FrontDisplayShown.h"
#include "core/Utils.h"
#include "sim/SimFrontPanel.h"

namespace {

// Every byte outside printable ASCII is escaped: a row may end inside a multi-byte
// character, and the font draws byte codes, so each byte stands for itself.
std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string FrontDisplayReport::json()
{
    FrontDisplayShown::Picture picture = frontDisplayShown.get();
    std::vector<uint8_t> ram = SimFrontPanel::get().ram();

    std::string out = "{\"screen\":" + std::to_string(picture.screen) + ",\"lines\":[";
    for (size_t i = 0; i < picture.rows.size(); i++) {
        out += (i ? "," : "") + jsonText(picture.rows[i]);
    }
    out += "],\"bitmap\":[";
    const int height = SimFrontPanel::kPages * 8;
    for (int y = 0; y < height; y++) {
        uint8_t row[SimFrontPanel::kWidth / 8] = {};
        for (int x = 0; x < SimFrontPanel::kWidth; x++) {
            // The controller's RAM: one byte per column of 8 rows, bit 0 the top.
            bool lit = (ram[(size_t)(x + (y / 8) * SimFrontPanel::kWidth)] >> (y % 8)) & 1;
            row[x / 8] = (uint8_t)(row[x / 8] | (lit ? 0x80 >> (x % 8) : 0));
        }
        out += (y ? ",\"" : "\"") + Utils::toHex(row, sizeof(row)) + "\"";
    }
    return out + "]}";
}
