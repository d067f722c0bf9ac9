#pragma once
#include <cstdint>
#include <vector>

// Encodes a sector as the ST's floppy controller writes it, in the pulse-code
// form Tilka hands to the host: four codes per byte (first in bits 7-6), each
// code the distance to the next flux transition (1 = two half cells, 2 = three,
// 3 = four). Stream: 12 x 0x00, three A1 sync marks, 0xFB, 512 data bytes, the
// CRC-16 (0x1021, preset 0xFFFF, over the marks and the data), 0x4E gap.
class MfmSectorWriter {
public:
    static std::vector<uint8_t> encode(const uint8_t* data512);
    static uint16_t crc16(uint16_t crc, uint8_t byte);

private:
    void appendByte(uint8_t byte);
    void appendA1();
    void appendCode(uint8_t code);
    void flush();

    std::vector<uint8_t> out;
    uint8_t history = 1;
    uint8_t acc = 0;
    int codes = 0;
};
